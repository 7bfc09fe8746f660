// The device output and system-wide runners: one tap excluding the product's own
// processes, one private aggregate device around it, one IO procedure. Each listens to its
// tap's format and builds the tap afresh (a new READY line) when the rate it runs at
// changes, 300 ms after the first notification, on its serial control queue.
#include <cmath>

#include "tap/Discovery.h"
#include "tap/Runners.h"
#include "tap/Support.h"

namespace tiralo::tap {

using audio::AudioBufferList;
using audio::ObjectID;
using audio::Status;

namespace {

// Format notifications that arrive within this delay of the first one lead to a single rebuild.
// scheduleRebuild sets rebuildPending and ignores further calls until rebuild clears it.
constexpr auto kRebuildDelay = std::chrono::milliseconds(300);

// The format listener, IO procedure, aggregate device, then tap: the reverse of creation.
void teardown(audio::ProcessTapSystem& sys, ObjectID& tapID, ObjectID& aggregateDeviceID,
              audio::IOProcID& ioProcID, TapFormatWatch& watch, SerialQueue& queue) {
  // Unwatching first stops format notifications for a tap that is about to be destroyed.
  watch.unwatch(sys, queue);
  // The IO procedure belongs to the aggregate device, so it is stopped and destroyed only while
  // that device exists. Each ID is zeroed once released, so a second teardown, such as a stop
  // after a failed rebuild, does nothing.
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
    if (sys.processTapsSupported()) sys.destroyProcessTap(tapID);
    tapID = 0;
  }
}

audio::AggregateDeviceDescription aggregateFor(const std::string& name, const char* kind,
                                               const std::string& mainUID,
                                               const std::string& tapUID) {
  audio::AggregateDeviceDescription d;
  d.name = name;
  // reverseDNS(), the kind and a new UUID string give each build its own device identifier, so a
  // rebuild does not take over the identifier of the device it replaces.
  d.uid = std::string(reverseDNS()) + kind + newUuidString();
  // The output device is both the clock master and the only subdevice, and the tap is attached by
  // its UID.
  d.master = mainUID;
  d.subdevices = {mainUID};
  d.taps = {{1, tapUID}};
  d.isPrivate = 1;
  return d;
}

}  // namespace

CoreAudioDeviceOutputTapRunner::CoreAudioDeviceOutputTapRunner(TapPlatform& platform,
                                                               const std::string& deviceUID,
                                                               const std::string& channelRoute)
    : platform(platform),
      deviceUID(resolveRealDeviceUID(platform.audio, deviceUID)),
      controlQueue(
          std::make_unique<SerialQueue>(std::string(reverseDNS()) + ".devicetap.control")) {
  // buildTap compares these with tapChannels using "<", and the messages print each one plus 1, so
  // both count from 0.
  const auto [left, right] = parseChannelRoute(channelRoute);
  leftChannel = left;
  rightChannel = right;
}

// stop runs the teardown on the control queue, so destruction waits for any rebuild already
// running there.
CoreAudioDeviceOutputTapRunner::~CoreAudioDeviceOutputTapRunner() { stop(); }

bool CoreAudioDeviceOutputTapRunner::start() {
  if (!platform.audio.processTapsSupported()) {
    emitUnsupportedOSSignal(kDeviceTapFeature);
    return false;
  }
  // The excluded list is read once here and reused by every later rebuild.
  excluded = getExcludedAudioObjectIDs(platform);
  statusLine("INFO: Multichannel Device Output Tap on " + oneLine(deviceUID) + " [Channels L:" +
             std::to_string(leftChannel + 1) + " R:" + std::to_string(rightChannel + 1) +
             "] excluding " + std::to_string(excluded.size()) + " Tiralo objects.\n");
  // On the control queue, as a rebuild, so that an early format notification never sees a
  // half-built runner.
  bool ok = false;
  controlQueue->sync([&] {
    if (stopped || !buildTap()) return;
    announceReady();
    ok = true;
  });
  return ok;
}

// On success, tapID, aggregateDeviceID and ioProcID are all set and the IO procedure is running.
// On any failure, each object made so far is destroyed, newest first, and its ID is zeroed,
// leaving the runner with nothing built.
bool CoreAudioDeviceOutputTapRunner::buildTap() {
  audio::ProcessTapSystem& sys = platform.audio;
  audio::TapDescription description;
  description.kind = audio::TapKind::ExcludingProcessesOnDeviceStream;
  description.processes = excluded;
  description.deviceUID = deviceUID;
  // Taps stream 0 of deviceUID, leaving out the excluded processes.
  description.stream = 0;
  ObjectID tap = 0;
  Status status = sys.createProcessTap(description, tap);
  if (status != 0 || tap == 0) {
    statusLine("WARN: AudioHardwareCreateProcessTap failed with code " + std::to_string(status) +
               ".\n");
    return false;
  }
  tapID = tap;
  // Listening before the format is read, so that no rate change slips in between.
  formatWatch.watch(sys, tapID, *controlQueue, [this] { scheduleRebuild(); });
  audio::TapFormat format;
  // Reset so that a failed format read counts as zero channels and makes the pair unaddressable;
  // sampleRate then keeps its previous value.
  tapChannels = 0;
  if (sys.getTapFormat(tapID, format) == 0) {
    tapChannels = int(format.channelsPerFrame);
    usableRate(format.sampleRate, sampleRate);
  }
  // Example: on a 2-channel tap, route 3-4 (indices 2 and 3) is not addressable. The capture still
  // starts, and the warning below says it will be silent.
  const bool addressable =
      tapChannels > 0 && leftChannel < tapChannels && rightChannel < tapChannels;
  statusLine("TAPINFO: channels=" + std::to_string(tapChannels) + " left=" +
             std::to_string(leftChannel + 1) + " right=" + std::to_string(rightChannel + 1) +
             " addressable=" + (addressable ? "1" : "0") + "\n");
  if (!addressable)
    statusLine("WARN: Output pair " + std::to_string(leftChannel + 1) + "/" +
               std::to_string(rightChannel + 1) + " is not present on this tap (it carries " +
               std::to_string(tapChannels) + " channel(s)); the capture will be silent.\n");
  std::string tapUID;
  // A failed UID read gives the aggregate an empty tap UID rather than ending the build.
  if (sys.getTapUID(tapID, tapUID) != 0) tapUID.clear();
  ObjectID device = 0;
  status = sys.createAggregateDevice(
      aggregateFor("Tiralo Device Output Tap", ".devicetap.", deviceUID, tapUID), device);
  if (status != 0 || device == 0) {
    statusLine("WARN: CreateAggregateDevice failed with code " + std::to_string(status) + ".\n");
    formatWatch.unwatch(sys, *controlQueue);
    sys.destroyProcessTap(tapID);
    tapID = 0;
    return false;
  }
  aggregateDeviceID = device;
  audio::IOProcID proc = 0;
  status = sys.createIOProcID(aggregateDeviceID, deviceTapIOProc, this, proc);
  if (status != 0 || proc == 0) {
    statusLine("WARN: CreateIOProcID failed with code " + std::to_string(status) + ".\n");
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

void CoreAudioDeviceOutputTapRunner::announceReady() {
  statusLine("READY: Multichannel Device Output Tap active on " + oneLine(deviceUID) +
             " [Channels L:" + std::to_string(leftChannel + 1) + " R:" +
             std::to_string(rightChannel + 1) + "] at " + std::to_string(sampleRate) + " Hz\n");
}

void CoreAudioDeviceOutputTapRunner::scheduleRebuild() {
  // Called by the format watch; while a rebuild is pending, further notifications are absorbed.
  if (stopped || rebuildPending) return;
  rebuildPending = true;
  controlQueue->asyncAfter(kRebuildDelay, [this] { rebuild(); });
}

void CoreAudioDeviceOutputTapRunner::rebuild() {
  // Cleared first, so a notification that arrives during this rebuild schedules another one. If
  // the tap still runs at sampleRate, nothing is rebuilt.
  rebuildPending = false;
  if (stopped || !tapRateChanged(platform.audio, tapID, sampleRate)) return;
  // sampleRate changes in buildTap, between the old IO procedure's end and the new one's
  // start, so the IO thread never sees it change under it.
  teardown(platform.audio, tapID, aggregateDeviceID, ioProcID, formatWatch, *controlQueue);
  // A failed build leaves the runner with nothing built and no format watch, so no later
  // notification retries it. The process keeps running without capture.
  if (buildTap()) {
    statusLine("INFO: Device output capture rebuilt after a sample rate change.\n");
    announceReady();
    return;
  }
  statusLine("ERROR: Device output capture could not be rebuilt after a sample rate change.\n");
}

void CoreAudioDeviceOutputTapRunner::stop() {
  // Runs synchronously on the control queue, so it waits for a rebuild in progress. Setting
  // stopped makes a rebuild already queued by asyncAfter return at once.
  controlQueue->sync([&] {
    stopped = true;
    teardown(platform.audio, tapID, aggregateDeviceID, ioProcID, formatWatch, *controlQueue);
  });
}

Status CoreAudioDeviceOutputTapRunner::deviceTapIOProc(ObjectID, const AudioBufferList* inInputData,
                                                       void* clientData) {
  // clientData is the runner passed to createIOProcID. The procedure returns 0 whatever the
  // buffers hold.
  if (clientData) static_cast<CoreAudioDeviceOutputTapRunner*>(clientData)->handleIO(inInputData);
  return 0;
}

void CoreAudioDeviceOutputTapRunner::handleIO(const AudioBufferList* inInputData) {
  // Runs on the IO thread and reads sampleRate, which buildTap changes only while no IO procedure
  // is running.
  tiraloEnqueueChannelPair(inInputData, leftChannel, rightChannel, sampleRate);
}

// With no target UID, start resolves the default output device at that moment, and every rebuild
// keeps using that device.
CoreAudioGlobalTapRunner::CoreAudioGlobalTapRunner(TapPlatform& platform,
                                                   std::optional<std::string> targetDeviceUID)
    : platform(platform),
      targetDeviceUID(std::move(targetDeviceUID)),
      controlQueue(std::make_unique<SerialQueue>(std::string(reverseDNS()) + ".gtap.control")) {}

CoreAudioGlobalTapRunner::~CoreAudioGlobalTapRunner() { stop(); }

bool CoreAudioGlobalTapRunner::start() {
  audio::ProcessTapSystem& sys = platform.audio;
  if (!sys.processTapsSupported()) {
    emitUnsupportedOSSignal(kGlobalTapFeature);
    return false;
  }
  std::optional<std::string> mainUID =
      targetDeviceUID ? targetDeviceUID : getDefaultOutputDeviceUID(sys);
  if (!mainUID) {
    statusLine("WARN: Could not resolve output device UID for global tap.\n");
    return false;
  }
  // Resolved once and kept for all later builds; a later change of the default output does not
  // move the tap.
  mainDeviceUID = *mainUID;
  excluded = getExcludedAudioObjectIDs(platform);
  statusLine("INFO: CoreAudio Global Tap excluding " + std::to_string(excluded.size()) +
             " Tiralo/Electron process audio objects to prevent feedback.\n");
  bool ok = false;
  // As in the device runner, the build runs on the control queue so that an early format
  // notification waits for it.
  controlQueue->sync([&] {
    if (stopped || !buildTap()) return;
    announceReady();
    ok = true;
  });
  return ok;
}

// The same build as the device runner without the channel check: a stereo tap on all output except
// the excluded processes, with mainDeviceUID as master and sole subdevice.
bool CoreAudioGlobalTapRunner::buildTap() {
  audio::ProcessTapSystem& sys = platform.audio;
  audio::TapDescription description;
  description.kind = audio::TapKind::StereoGlobalExcludingProcesses;
  description.processes = excluded;
  ObjectID tap = 0;
  Status status = sys.createProcessTap(description, tap);
  if (status != 0 || tap == 0) {
    statusLine("WARN: Global AudioHardwareCreateProcessTap failed with code " +
               std::to_string(status) + ".\n");
    return false;
  }
  tapID = tap;
  formatWatch.watch(sys, tapID, *controlQueue, [this] { scheduleRebuild(); });
  audio::TapFormat format;
  // A failed format read leaves sampleRate at its previous value.
  if (sys.getTapFormat(tapID, format) == 0) usableRate(format.sampleRate, sampleRate);
  std::string tapUID;
  if (sys.getTapUID(tapID, tapUID) != 0) tapUID.clear();
  ObjectID device = 0;
  status = sys.createAggregateDevice(
      aggregateFor("Tiralo Global Tap", ".gtap.", mainDeviceUID, tapUID), device);
  if (status != 0 || device == 0) {
    statusLine("WARN: Global AudioHardwareCreateAggregateDevice failed with code " +
               std::to_string(status) + ".\n");
    formatWatch.unwatch(sys, *controlQueue);
    sys.destroyProcessTap(tapID);
    tapID = 0;
    return false;
  }
  aggregateDeviceID = device;
  audio::IOProcID proc = 0;
  status = sys.createIOProcID(aggregateDeviceID, globalTapIOProc, this, proc);
  // Each failure path undoes what was built, newest first, and zeroes the IDs.
  if (status != 0 || proc == 0) {
    statusLine("WARN: Global AudioDeviceCreateIOProcID failed with code " + std::to_string(status) +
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
    statusLine("WARN: Global AudioDeviceStart failed with code " + std::to_string(status) + ".\n");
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

void CoreAudioGlobalTapRunner::announceReady() {
  statusLine("READY: CoreAudio Global Tap active on " + oneLine(mainDeviceUID) + " at " +
             std::to_string(sampleRate) + " Hz Stereo Float32 (Excluding Tiralo)\n");
}

void CoreAudioGlobalTapRunner::scheduleRebuild() {
  if (stopped || rebuildPending) return;
  rebuildPending = true;
  controlQueue->asyncAfter(kRebuildDelay, [this] { rebuild(); });
}

void CoreAudioGlobalTapRunner::rebuild() {
  rebuildPending = false;
  // Follows the same rules as the device runner: rebuildPending is cleared first, a rebuild
  // happens only on a changed rate, and a failed build is not retried.
  if (stopped || !tapRateChanged(platform.audio, tapID, sampleRate)) return;
  // As for the device runner: sampleRate changes only while no IO procedure runs.
  teardown(platform.audio, tapID, aggregateDeviceID, ioProcID, formatWatch, *controlQueue);
  if (buildTap()) {
    statusLine("INFO: Global capture rebuilt after a sample rate change.\n");
    announceReady();
    return;
  }
  statusLine("ERROR: Global capture could not be rebuilt after a sample rate change.\n");
}

void CoreAudioGlobalTapRunner::stop() {
  // stopped is set inside the queued block, so a delayed rebuild that runs afterwards returns at
  // once.
  controlQueue->sync([&] {
    stopped = true;
    teardown(platform.audio, tapID, aggregateDeviceID, ioProcID, formatWatch, *controlQueue);
  });
}

Status CoreAudioGlobalTapRunner::globalTapIOProc(ObjectID, const AudioBufferList* inInputData,
                                                 void* clientData) {
  // clientData is this runner, passed to createIOProcID in buildTap.
  if (clientData) static_cast<CoreAudioGlobalTapRunner*>(clientData)->handleIO(inInputData);
  return 0;
}

void CoreAudioGlobalTapRunner::handleIO(const AudioBufferList* inInputData) {
  // The tap is stereo, so its buffers go to the queue without channel selection, stamped with the
  // rate of the current build.
  enqueueStereoBuffers(inInputData, sampleRate);
}

}  // namespace tiralo::tap
