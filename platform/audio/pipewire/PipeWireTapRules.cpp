/*
 * Decides which stream output ports a tap links to its capture node and on which channel, and
 * compares version strings. stream_selected() picks a stream by whether its pid is in the tap's
 * list, inverted for the excluding kinds. plan_tap_links() then maps each selected port. Device
 * kinds follow existing graph links to the device's input ports. Stereo kinds use mixdown_side().
 */
#include "platform/audio/pipewire/PipeWireTapRules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tiralo::audio::pw {

int mixdown_side(const std::string& channel) {
  if (channel.rfind("LFE", 0) == 0) return 2;
  if (channel.rfind("AUX", 0) == 0) {
    // AUX positions alternate by number: AUX0 left, AUX1 right, AUX3 right. A missing number
    // parses as 0, so it goes left.
    const unsigned long n = std::strtoul(channel.c_str() + 3, nullptr, 10);
    return int(n % 2);
  }
  // The last L or R names the side: RL is rear left, FRC front right of centre.
  for (size_t i = channel.size(); i-- > 0;) {
    if (channel[i] == 'L') return 0;
    if (channel[i] == 'R') return 1;
  }
  return 2;
}

bool stream_selected(const PlanTap& tap, const PlanStream& stream) {
  if (!stream.ownerKnown) return false;
  // A pid of 0 is never listed, so the excluding kinds select streams whose process is unknown.
  const bool listed =
      stream.pid > 0 && std::find(tap.pids.begin(), tap.pids.end(), stream.pid) != tap.pids.end();
  switch (tap.kind) {
    case TapKind::ProcessesOnDeviceStream:
    case TapKind::StereoMixdownOfProcesses:
      return listed;
    case TapKind::ExcludingProcessesOnDeviceStream:
    case TapKind::StereoGlobalExcludingProcesses:
      return !listed;
  }
  return false;
}

std::vector<PlannedLink> plan_tap_links(const PlanTap& tap, const std::vector<PlanStream>& streams,
                                        const std::vector<PlanLink>& graphLinks) {
  std::vector<PlannedLink> out;
  const bool onDevice = tap.kind == TapKind::ProcessesOnDeviceStream ||
                        tap.kind == TapKind::ExcludingProcessesOnDeviceStream;
  for (const PlanStream& s : streams) {
    if (!stream_selected(tap, s)) continue;
    for (const PlanPort& p : s.outputs) {
      if (onDevice) {
        for (const PlanLink& l : graphLinks) {
          if (l.outPort != p.id) continue;
          // The tap channel is the index of the device input; a port feeding the device's second
          // input goes to channel 1.
          for (uint32_t c = 0; c < tap.deviceInPorts.size(); ++c)
            if (tap.deviceInPorts[c] == l.inPort) out.push_back({p.id, c});
        }
      } else {
        const int side = mixdown_side(p.channel);
        // Side 2 yields both links, so "FC" goes to channels 0 and 1.
        if (side != 1) out.push_back({p.id, 0});
        if (side != 0) out.push_back({p.id, 1});
      }
    }
  }
  std::sort(out.begin(), out.end());
  // Several graph links from one port to the same device input would otherwise repeat a planned
  // link.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool version_at_least(const std::string& version, int major, int minor, int micro) {
  int a = 0, b = 0, c = 0;
  // Fewer than two numbers fail; "1.2" leaves micro at 0, so it passes for (1, 2, 0).
  if (std::sscanf(version.c_str(), "%d.%d.%d", &a, &b, &c) < 2) return false;
  if (a != major) return a > major;
  if (b != minor) return b > minor;
  return c >= micro;
}

}  // namespace tiralo::audio::pw
