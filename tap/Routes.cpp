/*
 * Works out which output devices a set of process objects play into, reduces them to one capture
 * route (a channel pair of a single device, or a stereo mixdown), and turns captured buffer lists
 * into stereo packets for the audio output queue. Every ProcessTapSystem query treats a nonzero
 * status as no answer and falls back instead of failing. tiraloAppOutputDevices feeds
 * tiraloAppTapRoute, and the summaries print the same records. resolveRealDeviceUID and
 * parseChannelRoute turn typed text into a device UID and a zero-based pair. The two enqueue
 * functions at the end only read the buffer list they are given.
 */
#include "tap/Routes.h"

#include <algorithm>
#include <set>

#include "tap/AudioOutput.h"
#include "tap/Text.h"

namespace tiralo::tap {

using audio::AudioBuffer;
using audio::AudioBufferList;
using audio::ObjectID;
using audio::ProcessTapSystem;

std::string tiraloDeviceSummary(const TiraloAppOutputDevice& d) {
  // Channels are stored zero-based and printed one-based, so stereoLeft 2 and stereoRight 3 print
  // as "stereo=3-4".
  return d.uid + " ch=" + std::to_string(d.totalChannels) +
         " stream0=" + std::to_string(d.stream0Channels) +
         " stereo=" + std::to_string(d.stereoLeft + 1) + "-" + std::to_string(d.stereoRight + 1);
}

std::string tiraloDeviceSummaries(const std::vector<TiraloAppOutputDevice>& devices) {
  std::string out;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i) out += "; ";
    out += tiraloDeviceSummary(devices[i]);
  }
  return out;
}

// A process whose device query fails or returns nothing adds no devices. If any process reports
// running output, only the devices of running processes are kept; otherwise all reported devices
// are. Devices without a UID or without output streams are dropped, so the result can be empty.
std::vector<TiraloAppOutputDevice> tiraloAppOutputDevices(
    ProcessTapSystem& sys, const std::vector<ObjectID>& processObjects) {
  std::set<ObjectID> all, running;
  for (ObjectID process : processObjects) {
    std::vector<ObjectID> ids;
    if (sys.getProcessOutputDevices(process, ids) != 0 || ids.empty()) continue;
    std::vector<ObjectID> nonZero;
    for (ObjectID id : ids)
      if (id != 0) nonZero.push_back(id);
    all.insert(nonZero.begin(), nonZero.end());
    uint32_t isRunning = 0;
    if (sys.getProcessIsRunningOutput(process, isRunning) == 0 && isRunning != 0)
      running.insert(nonZero.begin(), nonZero.end());
  }
  // std::set iterates in ascending ID order, so the result order does not depend on the order of
  // processObjects.
  const std::set<ObjectID>& chosen = running.empty() ? all : running;  // ascending
  std::vector<TiraloAppOutputDevice> out;
  for (ObjectID id : chosen) {
    auto uid = tiraloDeviceUID(sys, id);
    if (!uid) continue;
    auto counts = tiraloOutputStreamChannelCounts(sys, id);
    if (counts.empty()) continue;
    auto [left, right] = tiraloPreferredStereoPair(sys, id);
    TiraloAppOutputDevice d;
    d.uid = *uid;
    // totalChannels sums every output stream, while later checks use only stream 0; counts {8, 2}
    // give total 10 and stream0Channels 8.
    for (int c : counts) d.totalChannels += c;
    d.stream0Channels = counts[0];
    d.stereoLeft = left;
    d.stereoRight = right;
    out.push_back(std::move(d));
  }
  return out;
}

// A device pair needs exactly one device with more than two channels and a pair inside stream 0.
// One device with counts {8} and pair 3-4 gives devicePair(uid, 2, 3); the same device with pair
// 9-10, a stereo-only device, or two devices all give mixdown.
TiraloAppTapRoute tiraloAppTapRoute(const std::vector<TiraloAppOutputDevice>& devices) {
  if (devices.size() != 1) return TiraloAppTapRoute::mixdown();
  const TiraloAppOutputDevice& d = devices[0];
  if (d.totalChannels > 2 && !d.uid.empty() && d.stereoLeft >= 0 &&
      d.stereoLeft < d.stream0Channels && d.stereoRight >= 0 && d.stereoRight < d.stream0Channels)
    return TiraloAppTapRoute::devicePair(d.uid, d.stereoLeft, d.stereoRight);
  return TiraloAppTapRoute::mixdown();
}

std::optional<std::string> tiraloDeviceUID(ProcessTapSystem& sys, ObjectID device) {
  std::string uid;
  // An empty UID counts as a failed query.
  if (sys.getDeviceUID(device, uid) != 0 || uid.empty()) return std::nullopt;
  return uid;
}

std::vector<int> tiraloOutputStreamChannelCounts(ProcessTapSystem& sys, ObjectID device) {
  std::vector<uint32_t> streams;
  // Each element is one stream's channel count; a failed query gives an empty vector, which
  // callers treat as a device with no output.
  if (sys.getOutputStreamConfiguration(device, streams) != 0) return {};
  return std::vector<int>(streams.begin(), streams.end());
}

// Falls back to zero-based 0 and 1 when the query fails or reports 0 for either side, because 0 is
// no valid one-based channel.
std::pair<int, int> tiraloPreferredStereoPair(ProcessTapSystem& sys, ObjectID device) {
  uint32_t pair[2] = {1, 2};
  // A driver may report any 32-bit number. Those past the int range are on no stream either
  // way; held at the top of the range they stay out of every route instead of wrapping.
  auto zeroBased = [](uint32_t oneBased) {
    // 3 becomes 2; 4294967295 is held at INT32_MAX and becomes 2147483646.
    return int(std::min<uint32_t>(oneBased, INT32_MAX)) - 1;
  };
  if (sys.getPreferredStereoChannels(device, pair) == 0 && pair[0] != 0 && pair[1] != 0)
    return {zeroBased(pair[0]), zeroBased(pair[1])};
  return {0, 1};
}

// Unlike tiraloDeviceUID, an empty UID is returned as is; resolveRealDeviceUID checks for it.
std::optional<std::string> getDefaultOutputDeviceUID(ProcessTapSystem& sys) {
  ObjectID device = 0;
  if (sys.getDefaultOutputDevice(device) != 0 || device == 0) return std::nullopt;
  std::string uid;
  if (sys.getDeviceUID(device, uid) != 0) return std::nullopt;
  return uid;
}

// Blank text or "default" gives the default device's UID. Otherwise the trimmed text is tried as
// an exact UID, then as a case-insensitive name match. Anything unmatched also gives the default
// device. Without a default, the first case returns the input untrimmed and the last returns it
// trimmed.
std::string resolveRealDeviceUID(ProcessTapSystem& sys, const std::string& inputUID) {
  const std::string t(trimSpacesTabs(inputUID));
  auto defaultOr = [&](const std::string& fallback) {
    auto uid = getDefaultOutputDeviceUID(sys);
    return uid && !uid->empty() ? *uid : fallback;
  };
  if (t.empty() || t == "default") return defaultOr(inputUID);
  std::vector<ObjectID> devices;
  // A failed device list is treated as empty, so resolution falls through to the default device.
  if (sys.getDevices(devices) != 0) devices.clear();
  for (ObjectID id : devices) {
    std::string uid;
    // The exact UID pass runs first so that a UID which also appears inside another device's name
    // still resolves to its own device.
    if (sys.getDeviceUID(id, uid) == 0 && uid == t) return t;
  }
  const std::string q = lowercased(t);
  for (ObjectID id : devices) {
    std::string name, uid;
    if (sys.getDeviceName(id, name) != 0) name.clear();
    if (sys.getDeviceUID(id, uid) != 0) continue;
    const std::string n = lowercased(name);
    // Matches when the name contains the query or the query contains the name, so "speakers"
    // matches a name "built-in speakers". A fixed pair of name fragments also matches. The first
    // matching device in list order wins.
    if (containsNonEmpty(n, q) || containsNonEmpty(q, n) ||
        (containsNonEmpty(q, "apollo") && containsNonEmpty(n, "universal")))
      return uid;
  }
  return defaultOr(t);
}

// "3-4" gives {2, 3} and "5" gives {4, 4}, the same channel for both sides. Empty pieces are
// dropped, so "3--4" and "-3-4" also give {2, 3}. Pieces past the second are ignored. Anything
// else, including zero or negative numbers, gives {0, 1}.
std::pair<int, int> parseChannelRoute(const std::string& route) {
  const std::string_view t = trimSpacesTabs(route);
  if (t.find('-') != std::string_view::npos) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // The loop runs while start <= size, so the piece after the last dash is still read; start
    // then passes the end and the loop stops.
    while (start <= t.size()) {
      size_t dash = t.find('-', start);
      if (dash == std::string_view::npos) dash = t.size();
      if (dash > start) pieces.push_back(t.substr(start, dash - start));
      start = dash + 1;
    }
    int32_t a = 0, b = 0;
    if (pieces.size() >= 2 && parseInt32(pieces[0], a) && parseInt32(pieces[1], b) && a > 0 &&
        b > 0)
      return {a - 1, b - 1};
  } else {
    int32_t n = 0;
    if (parseInt32(t, n) && n >= 1) return {n - 1, n - 1};
  }
  return {0, 1};
}

// Sizes planar Float32 buffers at 4 bytes a frame, and each side must be a one-channel buffer.
// With both sides the shorter wins: 1024 and 512 bytes give 128 frames. A present side with more
// than one channel gives 0. With neither side the count comes from silenceBytes.
int64_t tiraloPlanarFrameCount(std::optional<uint32_t> leftBytes,
                               std::optional<uint32_t> leftChannels,
                               std::optional<uint32_t> rightBytes,
                               std::optional<uint32_t> rightChannels,
                               std::optional<uint32_t> silenceBytes) {
  const bool left = leftBytes && leftChannels;
  const bool right = rightBytes && rightChannels;
  if (left) {
    if (*leftChannels != 1) return 0;
    const int64_t f = *leftBytes / 4;
    if (!right) return f;
    if (*rightChannels != 1) return 0;
    return std::min<int64_t>(f, *rightBytes / 4);
  }
  if (right) return *rightChannels != 1 ? 0 : int64_t(*rightBytes / 4);
  return silenceBytes ? int64_t(*silenceBytes / 4) : 0;
}

// With two or more buffers, each channel index selects a whole buffer, and an index out of range
// or a buffer with null data makes that side absent. With one buffer, the indices are passed on as
// channels within its interleaved data.
void tiraloEnqueueChannelPair(const AudioBufferList* list, int leftChannel, int rightChannel,
                              uint32_t sampleRate) {
  if (!list || list->numberBuffers == 0 || !list->buffers) return;
  const uint32_t count = list->numberBuffers;
  if (count >= 2) {
    auto side = [&](int channel) -> const AudioBuffer* {
      if (channel < 0 || uint32_t(channel) >= count) return nullptr;
      const AudioBuffer* b = &list->buffers[channel];
      return b->data ? b : nullptr;
    };
    const AudioBuffer* l = side(leftChannel);
    const AudioBuffer* r = side(rightChannel);
    // Buffer 0's byte size is the length used when both selected buffers are absent.
    const int64_t frames =
        tiraloPlanarFrameCount(l ? std::optional<uint32_t>(l->dataByteSize) : std::nullopt,
                               l ? std::optional<uint32_t>(l->numberChannels) : std::nullopt,
                               r ? std::optional<uint32_t>(r->dataByteSize) : std::nullopt,
                               r ? std::optional<uint32_t>(r->numberChannels) : std::nullopt,
                               list->buffers[0].dataByteSize);
    if (frames > 0)
      tiralo_audio_output_enqueue_planar(l ? static_cast<const float*>(l->data) : nullptr,
                                         r ? static_cast<const float*>(r->data) : nullptr,
                                         uint32_t(std::min<int64_t>(frames, UINT32_MAX)),
                                         sampleRate);
    return;
  }
  const AudioBuffer& b = list->buffers[0];
  const uint32_t c = b.numberChannels;
  // At least one whole frame is required: 8 channels need 32 bytes a frame, so 4096 bytes give 128
  // frames.
  if (b.data && c > 0 && uint64_t(b.dataByteSize) >= 4ull * c)
    tiralo_audio_output_enqueue_interleaved(static_cast<const float*>(b.data),
                                            uint32_t(b.dataByteSize / (4ull * c)), c, leftChannel,
                                            rightChannel, sampleRate);
}

// Accepts two one-channel buffers (planar) or a single buffer of one or two interleaved channels.
// A mono buffer is sent with channel 0 as both sides. Any other shape is ignored.
void enqueueStereoBuffers(const AudioBufferList* list, uint32_t sampleRate) {
  if (!list || !list->buffers) return;
  if (list->numberBuffers == 2) {
    const AudioBuffer& l = list->buffers[0];
    const AudioBuffer& r = list->buffers[1];
    if (!l.data || !r.data || l.numberChannels != 1 || r.numberChannels != 1) return;
    // The shorter buffer sets the length: 4096 and 4000 bytes give 1000 frames.
    const uint32_t frames = std::min(l.dataByteSize, r.dataByteSize) / 4;
    if (frames > 0)
      tiralo_audio_output_enqueue_planar(static_cast<const float*>(l.data),
                                         static_cast<const float*>(r.data), frames, sampleRate);
    return;
  }
  if (list->numberBuffers != 1) return;
  const AudioBuffer& b = list->buffers[0];
  if (!b.data) return;
  if (b.numberChannels == 1 && b.dataByteSize >= 4)
    tiralo_audio_output_enqueue_interleaved(static_cast<const float*>(b.data), b.dataByteSize / 4,
                                            1, 0, 0, sampleRate);
  else if (b.numberChannels == 2 && b.dataByteSize >= 8)
    tiralo_audio_output_enqueue_interleaved(static_cast<const float*>(b.data), b.dataByteSize / 8,
                                            2, 0, 1, sampleRate);
}

}  // namespace tiralo::tap
