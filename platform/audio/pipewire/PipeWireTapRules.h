// Pure rules of the PipeWire process taps, with no daemon and no PipeWire types: which
// stream output ports a tap's capture node is linked to, and onto which of its channels.
// Table-tested on their own.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/ProcessTaps.h"

namespace tiralo::audio::pw {

struct PlanPort {
  uint32_t id = 0;      // global id
  std::string channel;  // audio.channel, e.g. "FL"
};

// An output stream node of the graph (media.class Stream/Output/Audio).
struct PlanStream {
  uint32_t node = 0;
  // Whether the client's properties (and so its process ID) are known yet: a stream whose
  // owner is not known is never linked, so that an excluded process is not heard even once.
  bool ownerKnown = false;
  int32_t pid = 0;  // application.process.id of its client; 0 when it has none
  std::vector<PlanPort> outputs;
};

// A link of the graph, by port global ids.
struct PlanLink {
  uint32_t outPort = 0;
  uint32_t inPort = 0;
};

struct PlanTap {
  TapKind kind = TapKind::StereoMixdownOfProcesses;
  std::vector<int32_t> pids;  // tapped (or, for the excluding kinds, excluded) processes
  // Device kinds: the device's input port global ids, by tap channel (its channel order).
  std::vector<uint32_t> deviceInPorts;
};

// One wanted link: a stream output port onto a tap channel (0-based).
struct PlannedLink {
  uint32_t outPort = 0;
  uint32_t channel = 0;
  bool operator==(const PlannedLink&) const = default;
  bool operator<(const PlannedLink& o) const {
    return outPort != o.outPort ? outPort < o.outPort : channel < o.channel;
  }
};

// Which side of a stereo mixdown a channel position feeds: 0 left, 1 right, 2 both
// (centre, LFE, mono and positions with no side).
int mixdown_side(const std::string& channel);

// Whether a stream's process is taken by the tap (owner known, then in or out of pids).
bool stream_selected(const PlanTap& tap, const PlanStream& stream);

// The links the tap wants, sorted, each at most once. Device kinds: each selected stream
// port that feeds one of the device's input ports goes to the tap channel of that port.
// Stereo kinds: every port of a selected stream by its position onto channels 0 and 1.
std::vector<PlannedLink> plan_tap_links(const PlanTap& tap, const std::vector<PlanStream>& streams,
                                        const std::vector<PlanLink>& graphLinks);

// "1.2.3" style version at least the minimum.
bool version_at_least(const std::string& version, int major, int minor, int micro);

}  // namespace tiralo::audio::pw
