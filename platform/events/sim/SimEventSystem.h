// The stand-in event system: records every posted event as a line of text, answers the
// permission query from a script, and runs on a clock the test sets (or the real wall
// clock). Scenario files (JSON) configure the stand-in build of the program:
//   {"trusted": true | false | [answers in query order, the last one repeats],
//    "eventLog": "path of a file that receives each event line as it is posted"}
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/events/EventSystem.h"

namespace tiralo::events::sim {

class SimEventSystem : public EventSystem {
 public:
  SimEventSystem() = default;
  ~SimEventSystem() override;

  // Permission answers in query order; the last one repeats.
  void setTrustAnswers(std::vector<bool> answers);
  void setTrusted(bool trusted) { setTrustAnswers({trusted}); }
  int trustQueries() const { return trustQueries_; }
  // Fixes the clock at t (seconds since 1970); advance() moves it on.
  void setNow(double t) { now_ = t; }
  void advance(double seconds) { now_ = now_.value_or(0) + seconds; }
  // Appends every event line to this file as it is posted (one write per line).
  bool openLog(const std::string& path);

  // Event lines posted so far, e.g. "left-down n=0 click=1 100,100 flags=0x0".
  std::vector<std::string> events() const;
  void clearEvents();

  bool isTrusted() override;
  double now() override;
  bool pointerMove(Point p, std::optional<ButtonKind> dragged, int64_t dragNumber,
                   uint64_t flags) override;
  bool mouseButton(ButtonKind kind, int64_t number, bool down, int64_t clickState, Point p,
                   uint64_t flags) override;
  bool scrollPixels(int32_t wheel1, int32_t wheel2, uint64_t flags) override;
  bool key(uint16_t keyCode, bool down, uint64_t flags) override;
  std::optional<Point> pointerPosition() override { return pointer_; }
  void sync() override { ++syncs_; }
  int syncs() const { return syncs_; }

 private:
  void record(std::string line);
  std::vector<bool> answers_{false};
  size_t nextAnswer_ = 0;
  int trustQueries_ = 0;
  int syncs_ = 0;
  std::optional<double> now_;
  Point pointer_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  int logFd_ = -1;
};

// Applies a scenario file; returns what is wrong with it, or nothing when it applied.
std::optional<std::string> loadScenario(SimEventSystem& system, const std::string& path);

}  // namespace tiralo::events::sim
