// The bytes behind a VST 3 state text: "TV31", the component state and the controller state,
// each after its little-endian 32-bit length.
#pragma once
#include <cstdint>
#include <vector>

namespace tiralo::vst3 {

constexpr uint32_t kStateMagic = 0x31335654;  // "TV31"

std::vector<uint8_t> buildStateContainer(const std::vector<uint8_t>& component,
                                         const std::vector<uint8_t>& controller);

enum class StateParse {
  Ok,
  Unreadable,  // under 12 bytes
  Foreign,     // wrong magic, or the component length runs past the data
  Truncated,   // the controller length runs past the data
};

struct StateParts {
  const uint8_t* component = nullptr;
  uint32_t componentSize = 0;
  const uint8_t* controller = nullptr;
  uint32_t controllerSize = 0;
};

// Splits a container; surplus bytes after the controller state are ignored.
StateParse parseStateContainer(const std::vector<uint8_t>& bytes, StateParts& parts);

}  // namespace tiralo::vst3
