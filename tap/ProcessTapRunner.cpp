/*
 * Captures one application's audio through a CoreAudio process tap and keeps the capture going as
 * its outputs change. start finds the application's process objects and picks a route: one channel
 * pair of a device, or the stereo mixdown. It then builds a tap, a private aggregate device and an
 * IOProc, and installs listeners. Start, rebuilds and stop all run on one serial control queue,
 * which orders access to the runner's state. Listener callbacks hold weak pointers and coalesce
 * into one delayed rebuild, which rebuilds the tap when the route or the tap's rate has changed.
 */
#include <cmath>

#include "tap/Discovery.h"
#include "tap/Runners.h"
#include "tap/Support.h"

namespace tiralo::tap {

using audio::AudioBufferList;
using audio::ObjectID;
using audio::Status;

// kAppTapFeature is the name this runner passes to emitUnsupportedOSSignal when process taps are
// unavailable.
const char* const kAppTapFeature = "Strict per-app audio isolation (CoreAudio Process Tap)";
const char* const kDeviceTapFeature = "Audio interface output capture (CoreAudio Process Tap)";
const char* const kGlobalTapFeature = "System-wide computer audio capture (CoreAudio Process Tap)";

namespace {

// Notifications arriving within this window after the first are folded into a single rebuild.
constexpr auto kRebuildDelay = std::chrono::milliseconds(300);

}  // namespace

// Returns a shared_ptr because the listeners use weak_from_this. For an object not owned by a
// shared_ptr, that yields an empty pointer, and the callbacks would never reach the runner.
std::shared_ptr<CoreAudioProcessTapRunner> CoreAudioProcessTapRunner::create(TapPlatform& platform,
                                                                             int32_t targetPID,
                                                                             std::string appName) {
  return std::shared_ptr<CoreAudioProcessTapRunner>(
      new CoreAudioProcessTapRunner(platform, targetPID, std::move(appName)));
}

CoreAudioProcessTapRunner::CoreAudioProcessTapRunner(TapPlatform& platform, int32_t targetPID,
                                                     std::string appName)
    : platform(platform),
      targetPID(targetPID),
      appName(std::move(appName)),
      controlQueue(std::make_unique<SerialQueue>(std::string(reverseDNS()) + ".apptap.control")) {}

// Stopping here removes the listeners and destroys the IOProc, aggregate device and tap before the
// members go.
CoreAudioProcessTapRunner::~CoreAudioProcessTapRunner() { stop(); }

bool CoreAudioProcessTapRunner::start() {
  if (!platform.audio.processTapsSupported()) {
    emitUnsupportedOSSignal(kAppTapFeature);
    return false;
  }
  // Process objects are found once, here; rebuilds and listeners reuse this list.
  processObjects = getAppAudioObjectIDs(platform, targetPID);
  if (processObjects.empty()) {
    statusLine("WARN: No CoreAudio process objects found for " + oneLine(appName) + " (PID " +
               std::to_string(targetPID) + "). Will fallback to ScreenCaptureKit.\n");
    return false;
  }
  // The same steps a rebuild takes, on the control queue, so that a listener firing early
  // never sees a half-built runner.
  bool ok = false;
  // ok stays false when a failed route was already the mixdown, or when the mixdown fallback also
  // fails. Listeners are installed only after a successful build.
  controlQueue->sync([&] {
    const TiraloAppTapRoute chosen = chooseRoute();
    if (!buildTap(chosen)) {
      if (!chosen.isDevicePair()) return;
      statusLine("WARN: Device-pair app capture failed; using the stereo mixdown instead.\n");
      if (!buildTap(TiraloAppTapRoute::mixdown())) return;
    }
    announceReady();
    installDeviceListeners();
    ok = true;
  });
  return ok;
}

void CoreAudioProcessTapRunner::stop() {
  controlQueue->sync([&] {
    // Setting stopped first makes any rebuild already queued by asyncAfter return without doing
    // anything.
    stopped = true;
    for (const auto& l : deviceListeners)
      platform.audio.removePropertyListenerBlock(l.object, l.address, *controlQueue, l.token);
    deviceListeners.clear();
    teardownTap();
  });
}

// Logs the chosen route with 1-based channel numbers; for example, left 2 and right 3 are reported
// as channels 3-4.
TiraloAppTapRoute CoreAudioProcessTapRunner::chooseRoute() {
  const auto devices = tiraloAppOutputDevices(platform.audio, processObjects);
  const TiraloAppTapRoute chosen = tiraloAppTapRoute(devices);
  const std::string summaries = oneLine(tiraloDeviceSummaries(devices));
  if (chosen.isDevicePair())
    statusLine("INFO: App capture takes channels " + std::to_string(chosen.left + 1) + "-" +
               std::to_string(chosen.right + 1) + " of " + oneLine(chosen.uid) +
               ", so sends to other outputs are not captured (output devices: " + summaries +
               ").\n");
  else
    statusLine("INFO: App capture uses the stereo mixdown (output devices: " +
               (devices.empty() ? std::string("none readable") : summaries) + ").\n");
  return chosen;
}

bool CoreAudioProcessTapRunner::buildTap(const TiraloAppTapRoute& wanted) {
  audio::ProcessTapSystem& sys = platform.audio;
  audio::TapDescription description;
  std::string mainUID;
  int left = 0, right = 1;
  // A device pair taps stream 0 of that device and makes the device the aggregate's main device.
  // The mixdown taps the processes' combined output, with the default output device as main
  // device.
  if (wanted.isDevicePair()) {
    description.kind = audio::TapKind::ProcessesOnDeviceStream;
    description.deviceUID = wanted.uid;
    description.stream = 0;
    mainUID = wanted.uid;
    left = wanted.left;
    right = wanted.right;
  } else {
    auto uid = getDefaultOutputDeviceUID(sys);
    if (!uid) {
      statusLine("WARN: Could not get default CoreAudio output device UID.\n");
      return false;
    }
    mainUID = *uid;
    description.kind = audio::TapKind::StereoMixdownOfProcesses;
  }
  description.processes = processObjects;

  ObjectID tap = 0;
  Status status = sys.createProcessTap(description, tap);
  if (status != 0 || tap == 0) {
    statusLine("WARN: AudioHardwareCreateProcessTap failed with code " + std::to_string(status) +
               ".\n");
    return false;
  }
  tapID = tap;
  // Listening before the format is read, so that no rate change slips in between.
  watchTapFormat();
  audio::TapFormat format;
  int channels = 0;
  if (sys.getTapFormat(tapID, format) == 0) {
    usableRate(format.sampleRate, sampleRate);
    channels = int(format.channelsPerFrame);
  }
  // A device-pair tap must carry both chosen channels, and the indices are 0-based. A 2-channel
  // tap with left 2 therefore fails. An unreadable format leaves channels at 0 and also fails
  // here; the mixdown is not checked.
  if (wanted.isDevicePair() && !(channels > 0 && left < channels && right < channels)) {
    statusLine("WARN: The device-pair tap carries " + std::to_string(channels) +
               " channel(s), not " + std::to_string(left + 1) + "-" + std::to_string(right + 1) +
               ".\n");
    formatWatch.unwatch(sys, *controlQueue);
    sys.destroyProcessTap(tapID);
    tapID = 0;
    return false;
  }

  std::string tapUID;
  // An unreadable tap UID is left empty in the aggregate's tap list.
  if (sys.getTapUID(tapID, tapUID) != 0) tapUID.clear();
  audio::AggregateDeviceDescription aggregate;
  aggregate.name = "Tiralo Process Tap (" + appName + ")";
  aggregate.uid = std::string(reverseDNS()) + ".apptap." + newUuidString();
  aggregate.master = mainUID;
  aggregate.subdevices = {mainUID};
  aggregate.taps = {{1, tapUID}};
  aggregate.isPrivate = 1;
  ObjectID device = 0;
  status = sys.createAggregateDevice(aggregate, device);
  // Each failure path undoes what was created so far, in reverse order, and zeroes the matching
  // ids so teardownTap later finds nothing left.
  if (status != 0 || device == 0) {
    statusLine("WARN: AudioHardwareCreateAggregateDevice failed with code " +
               std::to_string(status) + ".\n");
    formatWatch.unwatch(sys, *controlQueue);
    sys.destroyProcessTap(tapID);
    tapID = 0;
    return false;
  }
  // The route fields are set before the IOProc is created and started because handleIO reads
  // routedPair, routeLeft and routeRight on every buffer.
  aggregateDeviceID = device;
  route = wanted;
  routedPair = wanted.isDevicePair();
  routeLeft = left;
  routeRight = right;

  audio::IOProcID proc = 0;
  // The runner is passed as raw client data. teardownTap stops the device and destroys the IOProc,
  // and stop (also run by the destructor) calls it.
  status = sys.createIOProcID(aggregateDeviceID, processTapIOProc, this, proc);
  if (status != 0 || proc == 0) {
    statusLine("WARN: AudioDeviceCreateIOProcID failed with code " + std::to_string(status) +
               ".\n");
    sys.destroyAggregateDevice(aggregateDeviceID);
    formatWatch.unwatch(sys, *controlQueue);
    sys.destroyProcessTap(tapID);
    aggregateDeviceID = 0;
    tapID = 0;
    return false;
  }
  ioProcID = proc;
  status = sys.deviceStart(aggregateDeviceID, ioProcID);
  if (status != 0) {
    statusLine("WARN: AudioDeviceStart failed with code " + std::to_string(status) + ".\n");
    sys.destroyIOProcID(aggregateDeviceID, ioProcID);
    sys.destroyAggregateDevice(aggregateDeviceID);
    formatWatch.unwatch(sys, *controlQueue);
    sys.destroyProcessTap(tapID);
    ioProcID = 0;
    aggregateDeviceID = 0;
    tapID = 0;
    return false;
  }
  return true;
}

// Each resource is released only while its id is non-zero, and the id is then zeroed, so a second
// call does nothing. The tap is destroyed only while taps are still reported as supported.
void CoreAudioProcessTapRunner::teardownTap() {
  audio::ProcessTapSystem& sys = platform.audio;
  if (aggregateDeviceID != 0) {
    if (ioProcID != 0) {
      sys.deviceStop(aggregateDeviceID, ioProcID);
      sys.destroyIOProcID(aggregateDeviceID, ioProcID);
      ioProcID = 0;
    }
    sys.destroyAggregateDevice(aggregateDeviceID);
    aggregateDeviceID = 0;
  }
  if (tapID != 0) {
    formatWatch.unwatch(sys, *controlQueue);
    if (sys.processTapsSupported()) sys.destroyProcessTap(tapID);
    tapID = 0;
  }
}

// Channel numbers in the READY line are 1-based, as in chooseRoute.
void CoreAudioProcessTapRunner::announceReady() {
  const std::string routeText = routedPair ? "[Device " + oneLine(route.uid) +
                                                 " L:" + std::to_string(routeLeft + 1) +
                                                 " R:" + std::to_string(routeRight + 1) + "]"
                                           : std::string("[Stereo mixdown]");
  statusLine("READY: CoreAudio Process Tap active for " + oneLine(appName) + " (PID " +
             std::to_string(targetPID) + ") at " + std::to_string(sampleRate) +
             " Hz Stereo Float32 (Strict App Isolation) " + routeText + "\n");
}

// Each process object gets two listeners: one for its output-scope device list and one for whether
// it is running output. Any change schedules a rebuild. The listeners stay installed across
// rebuilds, and only stop removes them.
void CoreAudioProcessTapRunner::installDeviceListeners() {
  std::weak_ptr<CoreAudioProcessTapRunner> weak = weak_from_this();
  const audio::PropertyAddress addresses[] = {
      {audio::tapprop::kProcessDevices, audio::Scope::Output, 0},
      {audio::tapprop::kProcessIsRunningOutput, audio::Scope::Global, 0},
  };
  for (ObjectID object : processObjects)
    for (const auto& address : addresses) {
      audio::ListenerToken token = 0;
      const Status status = platform.audio.addPropertyListenerBlock(
          object, address, *controlQueue,
          [weak](uint32_t, const audio::PropertyAddress*) {
            if (auto self = weak.lock()) self->scheduleRebuild();
          },
          token);
      if (status == 0) deviceListeners.push_back({object, address, token});
    }
}

// Binds the watch to the current tapID. buildTap calls this right after the tap exists, and every
// failure and teardown path unwatches it.
void CoreAudioProcessTapRunner::watchTapFormat() {
  std::weak_ptr<CoreAudioProcessTapRunner> weak = weak_from_this();
  formatWatch.watch(platform.audio, tapID, *controlQueue, [weak] {
    if (auto self = weak.lock()) self->scheduleRebuild();
  });
}

// rebuildPending stays set until rebuild runs, so a burst of notifications yields one rebuild 300
// ms after the first. Callers run on the control queue, where the listeners deliver.
void CoreAudioProcessTapRunner::scheduleRebuild() {
  if (stopped || rebuildPending) return;
  rebuildPending = true;
  std::weak_ptr<CoreAudioProcessTapRunner> weak = weak_from_this();
  controlQueue->asyncAfter(kRebuildDelay, [weak] {
    if (auto self = weak.lock()) self->rebuild();
  });
}

void CoreAudioProcessTapRunner::rebuild() {
  // Cleared first, so a notification that arrives during this rebuild schedules another one.
  rebuildPending = false;
  if (stopped || !platform.audio.processTapsSupported()) return;
  const TiraloAppTapRoute newRoute = chooseRoute();
  // A route change takes priority; the rate check runs only when the route is unchanged.
  if (newRoute != route) {
    rebuildOnto(newRoute, {"a device change", "an output device change"});
    return;
  }
  // The same route on a graph that now runs at another rate: packets marked with the old
  // rate would carry audio at the new one, so the tap is built afresh and announced again.
  if (tapRateChanged()) rebuildOnto(route, {"a sample rate change", "a sample rate change"});
}

bool CoreAudioProcessTapRunner::tapRateChanged() {
  return tap::tapRateChanged(platform.audio, tapID, sampleRate);
}

// When the new route fails and is a device pair, the mixdown is tried. If everything fails, an
// ERROR line is written and the runner is left without a tap. Its device listeners stay installed
// and can still schedule a later rebuild.
void CoreAudioProcessTapRunner::rebuildOnto(const TiraloAppTapRoute& newRoute,
                                            const RebuildReason& reason) {
  const std::string rebuilt = std::string("INFO: App capture rebuilt after ") + reason.text + ".\n";
  teardownTap();
  if (buildTap(newRoute)) {
    statusLine(rebuilt);
    announceReady();
    return;
  }
  if (newRoute.isDevicePair()) {
    statusLine(std::string("WARN: Device-pair app capture failed after ") + reason.warnText +
               "; using the stereo mixdown instead.\n");
    if (buildTap(TiraloAppTapRoute::mixdown())) {
      statusLine(rebuilt);
      announceReady();
      return;
    }
  }
  statusLine(std::string("ERROR: App capture could not be rebuilt after ") + reason.text + ".\n");
}

// Static trampoline that CoreAudio calls for each IO cycle. The client data is the runner given to
// createIOProcID; a null pointer is ignored, and the result is 0 either way.
Status CoreAudioProcessTapRunner::processTapIOProc(ObjectID, const AudioBufferList* inInputData,
                                                   void* clientData) {
  if (clientData) static_cast<CoreAudioProcessTapRunner*>(clientData)->handleIO(inInputData);
  return 0;
}

// Dispatches each buffer list by the route fixed at build time, using the rate read from the tap
// format.
void CoreAudioProcessTapRunner::handleIO(const AudioBufferList* inInputData) {
  if (routedPair)
    tiraloEnqueueChannelPair(inInputData, routeLeft, routeRight, sampleRate);
  else
    enqueueStereoBuffers(inInputData, sampleRate);
}

}  // namespace tiralo::tap
