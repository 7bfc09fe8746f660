// The command protocol on top of the Injector: one decoded line at a time, the trust gate,
// the replies. No I/O of its own: replies go to a writer, so tests drive it line by line.
#pragma once
#include <functional>
#include <string_view>

#include "inject/Injector.h"

namespace tiralo::inject {

class CommandLoop {
 public:
  // Writes one reply line (without its line feed); false once the reader has gone away.
  using Writer = std::function<bool(std::string_view)>;
  enum class Next { Continue, End };

  CommandLoop(Injector& injector, Writer writer) : injector_(injector), write_(std::move(writer)) {}

  // Asks for the permission and writes the ready reply. End when the reply could not go out.
  Next start();
  // One line with its line end removed. End after "quit" or when a reply could not go out.
  Next handleLine(std::string_view line);

 private:
  Next reply(std::string_view text) { return write_(text) ? Next::Continue : Next::End; }
  Injector& injector_;
  Writer write_;
};

}  // namespace tiralo::inject
