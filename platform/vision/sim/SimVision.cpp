/*
 * Stands in for the vision service with masks copied out of the camera frame itself: one chosen
 * channel of each frame, resampled by nearest neighbour to a chosen size, becomes the person or
 * foreground mask. Per-service call counters number the frames of the run, so a scenario can name
 * frames where person segmentation fails with a message or yields no mask, and frames where
 * foreground segmentation fails. parse reads the scenario JSON and throws ScenarioError on any
 * unknown key or bad value; sim_vision_from_file turns that and JSON syntax errors into the error
 * string. Masks live in member buffers that the next call overwrites.
 */
#include "platform/vision/sim/SimVision.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tiralo::vision {

namespace {

// Channel c of the BGRA frame pixel (x, y), c counted in RGBA order.
uint8_t channelAt(const FrameView& f, uint32_t x, uint32_t y, int c) {
  // Maps an RGBA index to its byte in a BGRA pixel: red (0) is byte 2, alpha (3) stays byte 3.
  static constexpr int kBgraIndex[4] = {2, 1, 0, 3};
  return f.bgra[y * f.bytesPerRow + x * 4 + kBgraIndex[c]];
}

template <typename T, typename F>
void sample(const FrameView& f, uint32_t w, uint32_t h, int c, std::vector<T>& out, F convert) {
  out.resize(static_cast<size_t>(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    // Nearest source row, computed in 64 bits so y*height cannot overflow; e.g. h=2 over a 480-row
    // frame samples rows 0 and 240, and columns work the same way.
    const uint32_t sy = static_cast<uint32_t>(static_cast<uint64_t>(y) * f.height / h);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t sx = static_cast<uint32_t>(static_cast<uint64_t>(x) * f.width / w);
      out[static_cast<size_t>(y) * w + x] = convert(channelAt(f, sx, sy, c));
    }
  }
}

}  // namespace

PersonResult SimVision::segmentPerson(const FrameView& frame, Plane8& mask, std::string& error) {
  // Post-increment, so the first call is frame 0; the counter advances on failing frames too.
  const uint64_t index = personCalls_++;
  // Errors are checked before missing masks, so a frame listed in both fails.
  if (auto it = s_.personErrors.find(index); it != s_.personErrors.end()) {
    error = it->second;
    return PersonResult::failed;
  }
  if (s_.personMissing.count(index)) return PersonResult::noMask;
  // A size of 0 means the frame's own size.
  const uint32_t w = s_.personWidth ? s_.personWidth : frame.width;
  const uint32_t h = s_.personHeight ? s_.personHeight : frame.height;
  sample(frame, w, h, s_.personChannel, person_, [](uint8_t v) { return v; });
  // One byte per pixel with packed rows, so bytesPerRow equals w.
  mask = {person_.data(), w, h, w};
  return PersonResult::ok;
}

bool SimVision::segmentForeground(const FrameView& frame, PlaneF& mask) {
  const uint64_t index = subjectCalls_++;
  // Channel -1 ("none") turns foreground segmentation off for every frame.
  if (s_.subjectChannel < 0 || s_.subjectFailures.count(index)) return false;
  const uint32_t w = s_.subjectWidth ? s_.subjectWidth : frame.width;
  const uint32_t h = s_.subjectHeight ? s_.subjectHeight : frame.height;
  // Scales 0..255 to 0..1, e.g. 51 becomes 0.2.
  sample(frame, w, h, s_.subjectChannel, subject_, [](uint8_t v) { return v / 255.0f; });
  mask = {subject_.data(), w, h, w * sizeof(float)};
  return true;
}

namespace {

using json = nlohmann::json;

struct ScenarioError {
  std::string message;
};

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw ScenarioError{path + ": " + what};
}

uint64_t getUint(const json& j, const std::string& path, uint64_t max) {
  // Accepts only integers stored as unsigned, which rules out negative and fractional numbers.
  if (!j.is_number_unsigned()) fail(path, "expected a non-negative integer");
  uint64_t v = j.get<uint64_t>();
  if (v > max) fail(path, "out of range (at most " + std::to_string(max) + ")");
  return v;
}

int getChannel(const json& j, const std::string& path) {
  if (!j.is_string()) fail(path, "expected \"red\", \"green\", \"blue\" or \"alpha\"");
  const std::string s = j.get<std::string>();
  if (s == "red") return 0;
  if (s == "green") return 1;
  if (s == "blue") return 2;
  if (s == "alpha") return 3;
  // "none" is accepted only for the subject plane, giving -1.
  if (s == "none" && path == "subject.channel") return -1;
  fail(path, "unknown channel '" + s + "'");
}

void readPlane(const json& j, const std::string& path, int& channel, uint32_t& w, uint32_t& h) {
  if (!j.is_object()) fail(path, "expected an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string p = path + "." + it.key();
    if (it.key() == "channel") {
      channel = getChannel(*it, p);
    } else if (it.key() == "width") {
      // At most 65536 on a side; 0 keeps the frame's size.
      w = static_cast<uint32_t>(getUint(*it, p, 1u << 16));
    } else if (it.key() == "height") {
      h = static_cast<uint32_t>(getUint(*it, p, 1u << 16));
    } else {
      fail(path, "unknown key '" + it.key() + "'");
    }
  }
  // Width and height must both be set or both be 0.
  if ((w == 0) != (h == 0)) fail(path, "width and height go together");
}

template <typename Add>
void readIndexList(const json& j, const std::string& path, Add add) {
  if (!j.is_array()) fail(path, "expected an array of frame indices");
  for (size_t i = 0; i < j.size(); ++i)
    add(getUint(j[i], path + "[" + std::to_string(i) + "]", UINT64_MAX));
}

SimVisionScenario parse(const json& root) {
  SimVisionScenario s;
  if (!root.is_object()) fail("(root)", "expected an object");
  // The settings may sit under "vision" or be the root object itself.
  json vision = root;
  if (root.contains("vision")) vision = root["vision"];
  if (!vision.is_object()) fail("vision", "expected an object");
  for (auto it = vision.begin(); it != vision.end(); ++it) {
    const std::string& k = it.key();
    if (k == "supported") {
      if (!it->is_boolean()) fail(k, "expected true or false");
      s.supported = it->get<bool>();
    } else if (k == "person") {
      readPlane(*it, "person", s.personChannel, s.personWidth, s.personHeight);
    } else if (k == "subject") {
      // A subject object turns foreground segmentation on, with green (1) unless it names a
      // channel.
      s.subjectChannel = 1;
      readPlane(*it, "subject", s.subjectChannel, s.subjectWidth, s.subjectHeight);
    } else if (k == "personErrors") {
      if (!it->is_object()) fail(k, "expected an object of frame index -> description");
      for (auto e = it->begin(); e != it->end(); ++e) {
        uint64_t index = 0;
        try {
          size_t used = 0;
          // Object keys are strings, so indices are parsed from decimal text; the length check
          // rejects trailing characters, e.g. "3x".
          index = std::stoull(e.key(), &used);
          if (used != e.key().size()) throw std::invalid_argument("trailing");
        } catch (const std::exception&) {
          fail(k, "'" + e.key() + "' is not a frame index");
        }
        if (!e->is_string()) fail(k + "." + e.key(), "expected a string");
        s.personErrors[index] = e->get<std::string>();
      }
    } else if (k == "personMissing") {
      readIndexList(*it, k, [&](uint64_t i) { s.personMissing.insert(i); });
    } else if (k == "subjectFailures") {
      readIndexList(*it, k, [&](uint64_t i) { s.subjectFailures.insert(i); });
    } else if (k != "vision") {
      fail("(root)", "unknown key '" + k + "'");
    }
  }
  return s;
}

}  // namespace

std::unique_ptr<SimVision> sim_vision_from_file(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    // This parse throws json::exception on bad syntax, caught below together with the scenario
    // errors.
    return std::make_unique<SimVision>(parse(json::parse(text.str())));
  } catch (const json::exception& e) {
    error = path + ": " + e.what();
  } catch (const ScenarioError& e) {
    error = path + ": " + e.message;
  }
  return nullptr;
}

}  // namespace tiralo::vision
