#include "inject/CommandLoop.h"

#include "inject/Command.h"

namespace tiralo::inject {

CommandLoop::Next CommandLoop::start() { return reply(readyReply(injector_.queryTrust())); }

CommandLoop::Next CommandLoop::handleLine(std::string_view line) {
  if (line.empty()) return Next::Continue;
  const auto cmd = decodeCommand(line);
  if (!cmd) return reply(kMalformedReply);
  const std::string& c = cmd->c;
  if (c == "release") {
    injector_.releaseAll();
    return Next::Continue;
  }
  if (c == "quit") {
    injector_.releaseAll();
    return Next::End;
  }
  if (c == "trust") return reply(trustReply(injector_.queryTrust()));
  if (!injector_.trustGate()) return reply(kBlockedReply);

  if (c == "move") {
    if (!cmd->x || !cmd->y) return Next::Continue;
    injector_.move({*cmd->x, *cmd->y});
  } else if (c == "button") {
    if (!cmd->x || !cmd->y || !cmd->b || !cmd->d) return Next::Continue;
    injector_.button(*cmd->b, *cmd->d, {*cmd->x, *cmd->y});
  } else if (c == "scroll") {
    if (!cmd->x || !cmd->y) return Next::Continue;
    injector_.scroll({*cmd->x, *cmd->y}, cmd->dx.value_or(0), cmd->dy.value_or(0));
  } else if (c == "key") {
    if (!cmd->code || !cmd->d) return Next::Continue;
    if (!injector_.key(*cmd->code, *cmd->d)) return reply(kUnmappedKeyReply);
  } else {
    return reply(kUnknownCommandReply);
  }
  injector_.sync();
  return Next::Continue;
}

}  // namespace tiralo::inject
