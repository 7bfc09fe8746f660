// A private X server (Xvfb) for tests: it picks a free display itself, this process's
// DISPLAY points at it while the session lives, and the destructor stops it.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "tests/support/ChildProcess.h"

namespace tiralo::testing {

class XvfbSession {
 public:
  XvfbSession();
  ~XvfbSession();
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }  // ":N"

 private:
  ChildProcess server_;
  std::string display_;
  std::string error_;
  std::optional<std::string> previousDisplay_;
  bool ok_ = false;
};

}  // namespace tiralo::testing
