// The platform's effect plug-in service as tiralo-plugin-host uses it: the installed effects,
// and one loaded effect that processes stereo blocks, keeps parameter values and gives and
// takes its full state. On Linux the backend hosts LV2 plug-ins (lv2/).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tiralo::effects {

enum class EffectType {
  Effect,       // audio in, audio out
  MusicEffect,  // audio in, audio out and event (MIDI) input
};

struct EffectInfo {
  std::string id;  // the plug-in's own stable identifier (an LV2 URI)
  EffectType type = EffectType::Effect;
  std::string name;
  std::string manufacturer;
};

// One value of a full state: a number (a parameter) or opaque bytes (the plug-in's own data).
struct StateValue {
  bool isData = false;
  double number = 0;
  std::vector<uint8_t> data;
  bool operator==(const StateValue&) const = default;
};
using FullState = std::map<std::string, StateValue>;

struct Parameter {
  std::string key;  // stable identifier inside the state (an LV2 port symbol)
  std::string name;
  float minimum = 0, maximum = 1, value = 0;
};

// The plug-in's own view, embedded in an editor window. Main thread only.
class EffectView {
 public:
  virtual ~EffectView() = default;
  // On a timer: output values go to the view, and the view does its own idle work.
  virtual void idle() = 0;
};

class Effect {
 public:
  virtual ~Effect() = default;
  virtual uint32_t latencySamples() const = 0;
  // Audio thread: n (1..4096) frames of stereo, separate channel buffers; never allocates or
  // locks. False when the block could not be processed (the caller keeps the input).
  virtual bool process(const float* inL, const float* inR, float* outL, float* outR,
                       uint32_t n) = 0;
  // Main thread, while process() runs on the audio thread.
  virtual std::vector<Parameter> parameters() const = 0;
  virtual void setParameter(size_t index, float value) = 0;
  virtual FullState fullState() = 0;
  // Entries the effect does not know are ignored.
  virtual void setFullState(const FullState& state) = 0;
  // The plug-in's own view inside the native window parent, and the size it asks for; null
  // when it has none this host can show.
  virtual std::unique_ptr<EffectView> createView(uintptr_t parent, int& width, int& height) = 0;
};

// Why a load failed: the effect could not be found or loaded (exit 4) or refused the stereo
// float format (exit 5).
struct LoadError {
  enum Kind { NotLoadable, Refused } kind = NotLoadable;
  std::string message;
};

// Effects it loaded must be destroyed before the service.
class EffectService {
 public:
  virtual ~EffectService() = default;
  // All installed effects: Effect type first, then MusicEffect, each in the service's order.
  virtual std::vector<EffectInfo> effects() = 0;
  virtual std::unique_ptr<Effect> load(const EffectInfo& info, double sampleRate, uint32_t maxBlock,
                                       LoadError& error) = 0;
};

std::unique_ptr<EffectService> createEffectService();

}  // namespace tiralo::effects
