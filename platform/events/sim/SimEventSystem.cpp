#include "platform/events/sim/SimEventSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tiralo::events::sim {
namespace {

const char* kindName(ButtonKind kind) {
  switch (kind) {
    case ButtonKind::Center:
      return "center";
    case ButtonKind::Right:
      return "right";
    case ButtonKind::Left:
      break;
  }
  return "left";
}

std::string format(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

SimEventSystem::~SimEventSystem() {
  if (logFd_ >= 0) close(logFd_);
}

void SimEventSystem::setTrustAnswers(std::vector<bool> answers) {
  answers_ = answers.empty() ? std::vector<bool>{false} : std::move(answers);
  nextAnswer_ = 0;
}

bool SimEventSystem::openLog(const std::string& path) {
  logFd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return logFd_ >= 0;
}

std::vector<std::string> SimEventSystem::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void SimEventSystem::clearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void SimEventSystem::record(std::string line) {
  if (logFd_ >= 0) {
    const std::string out = line + "\n";
    [[maybe_unused]] const ssize_t n = write(logFd_, out.data(), out.size());
  }
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(line));
}

bool SimEventSystem::isTrusted() {
  ++trustQueries_;
  const bool answer = answers_[std::min(nextAnswer_, answers_.size() - 1)];
  if (nextAnswer_ < answers_.size()) ++nextAnswer_;
  return answer;
}

double SimEventSystem::now() {
  if (now_) return *now_;
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool SimEventSystem::pointerMove(Point p, std::optional<ButtonKind> dragged, int64_t dragNumber,
                                 uint64_t flags) {
  pointer_ = p;
  if (dragged)
    record(format("%s-drag n=%lld %g,%g flags=0x%llx", kindName(*dragged),
                  static_cast<long long>(dragNumber), p.x, p.y,
                  static_cast<unsigned long long>(flags)));
  else
    record(format("move %g,%g flags=0x%llx", p.x, p.y, static_cast<unsigned long long>(flags)));
  return true;
}

bool SimEventSystem::mouseButton(ButtonKind kind, int64_t number, bool down, int64_t clickState,
                                 Point p, uint64_t flags) {
  pointer_ = p;
  record(format("%s-%s n=%lld click=%lld %g,%g flags=0x%llx", kindName(kind), down ? "down" : "up",
                static_cast<long long>(number), static_cast<long long>(clickState), p.x, p.y,
                static_cast<unsigned long long>(flags)));
  return true;
}

bool SimEventSystem::scrollPixels(int32_t wheel1, int32_t wheel2, uint64_t flags) {
  record(format("scroll w1=%d w2=%d flags=0x%llx", wheel1, wheel2,
                static_cast<unsigned long long>(flags)));
  return true;
}

bool SimEventSystem::key(uint16_t keyCode, bool down, uint64_t flags) {
  record(format("key-%s %u flags=0x%llx", down ? "down" : "up", keyCode,
                static_cast<unsigned long long>(flags)));
  return true;
}

std::optional<std::string> loadScenario(SimEventSystem& system, const std::string& path) {
  std::ifstream in(path);
  if (!in) return "cannot open " + path;
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return "not a JSON object";
  for (const auto& [key, value] : doc.items()) {
    if (key == "trusted") {
      if (value.is_boolean()) {
        system.setTrusted(value.get<bool>());
      } else if (value.is_array()) {
        std::vector<bool> answers;
        for (const auto& a : value) {
          if (!a.is_boolean()) return "trusted: expected booleans";
          answers.push_back(a.get<bool>());
        }
        system.setTrustAnswers(std::move(answers));
      } else {
        return "trusted: expected a boolean or a list of booleans";
      }
    } else if (key == "eventLog") {
      if (!value.is_string()) return "eventLog: expected a string";
      if (!system.openLog(value.get<std::string>())) return "eventLog: cannot open";
    } else {
      return "unknown key " + key;
    }
  }
  return std::nullopt;
}

}  // namespace tiralo::events::sim
