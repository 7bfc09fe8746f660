/*
 * Simulates the process-tap system API over a scripted scenario held in one World, guarded by a
 * single mutex that the public calls take. Queries answer from the scenario's devices and
 * processes after consulting its property faults; create, start and listener calls first consult
 * its scripted failures, counting each call by kind. Taps, aggregates, IO procedures and listeners
 * live in maps keyed by IDs handed out from counters, and a started IO procedure gets its own
 * thread that calls it once per buffer period. A separate thread, started only when the scenario
 * has events, plays them at their offsets from construction and queues listener callbacks; the
 * destructor stops and joins all these threads.
 */
#include "platform/audio/sim/SimTapSystem.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace tiralo::audio {

namespace {

using Clock = std::chrono::steady_clock;

// One live tap: the description it was made from, the format it reports, and the UID that
// aggregate descriptions refer to it by.
struct TapState {
  TapDescription description;
  TapFormat format;
  std::string uid;
};

// One live aggregate; its format is what deviceStart hands an IO thread started on it.
struct AggregateState {
  AggregateDeviceDescription description;
  TapFormat format;  // the first tap's
};

// Owned through a unique_ptr in World::procs, so the pointer passed to io_main stays fixed while
// the map changes.
struct IOProcState {
  ObjectID device = 0;
  IOProc proc = nullptr;
  void* clientData = nullptr;
  std::thread thread;
  // Set to end the IO thread; atomic because io_main reads it without the world mutex.
  std::atomic<bool> stop{false};
  // Whether a thread was started and not yet stopped; read and written only under the world mutex.
  bool running = false;
};

// The queue is held as a raw pointer, so it must outlive the registration; the block is shared so
// a call already queued keeps it alive after removal.
struct Listener {
  ObjectID object = 0;
  PropertyAddress address{};
  SerialQueue* queue = nullptr;
  std::shared_ptr<ListenerBlock> block;
};

// Paced IO: one cycle per buffer period on absolute deadlines; every channel carries its
// own constant level, so a test can tell which channels arrived.
void io_main(IOProcState* s, TapFormat format, SimTapIO io) {
  // Clamped to at least one channel and one frame, so an empty format or a zero buffer size still
  // yields a usable buffer.
  const uint32_t channels = std::max<uint32_t>(format.channelsPerFrame, 1);
  const uint32_t frames = std::max<uint32_t>(io.bufferFrames, 1);
  std::vector<float> samples(size_t(channels) * frames);
  std::vector<AudioBuffer> buffers;
  for (uint32_t c = 0; c < channels; ++c) {
    // Channels beyond the scripted levels fall back to (c + 1) / 100: channel 0 gets 0.01, channel
    // 1 gets 0.02.
    const float level = c < io.levels.size() ? io.levels[c] : float(c + 1) / 100.0f;
    for (uint32_t f = 0; f < frames; ++f) {
      // Interleaved puts frame f of channel c at f * channels + c; planar gives each channel a
      // contiguous run of frames starting at c * frames.
      if (io.interleaved)
        samples[size_t(f) * channels + c] = level;
      else
        samples[size_t(c) * frames + f] = level;
    }
  }
  if (io.interleaved) {
    // Byte sizes count 4 bytes per float sample: 2 channels of 512 frames make one 4096-byte
    // buffer.
    buffers.push_back({channels, channels * frames * 4, samples.data()});
  } else {
    for (uint32_t c = 0; c < channels; ++c)
      buffers.push_back({1, frames * 4, samples.data() + size_t(c) * frames});
  }
  AudioBufferList list{uint32_t(buffers.size()), buffers.data()};
  const double rate = format.sampleRate > 0 ? format.sampleRate : 48000;
  // The period is frames over rate: 512 frames at 48000 Hz gives about 10.67 ms.
  const auto period = std::chrono::nanoseconds(int64_t(1e9 * frames / rate));
  // Deadlines advance from one start time rather than from each wake-up, so a late cycle does not
  // push later ones back.
  auto deadline = Clock::now();
  std::vector<AudioBuffer> pristine = buffers;
  while (!s->stop.load(std::memory_order_acquire)) {
    deadline += period;
    std::this_thread::sleep_until(deadline);
    // Checked again after the sleep so a stop during the wait skips the last callback.
    if (s->stop.load(std::memory_order_acquire)) break;
    buffers = pristine;  // a callee may not keep changes from one cycle to the next
    s->proc(s->device, &list, s->clientData);
  }
}

}  // namespace

// State shared by the public calls and the event thread, guarded by m.
struct SimTapSystem::World {
  std::mutex m;
  SimTapScenario sc;
  // Per-kind count of calls that consulted scripted failures, so a failure's nth can name one
  // specific call.
  std::map<std::string, uint32_t> calls;
  // Starts at 1000 and is raised by the constructor past every scenario ID, so taps and aggregates
  // never share an ID with a device or process.
  ObjectID nextObject = 1000;
  IOProcID nextProc = 1;
  ListenerToken nextToken = 1;
  std::map<ObjectID, TapState> taps;
  std::map<ObjectID, AggregateState> aggregates;
  std::map<IOProcID, std::unique_ptr<IOProcState>> procs;
  std::map<ListenerToken, Listener> listeners;
  // Successful creations only, kept after the objects are destroyed so census can report them.
  std::vector<TapDescription> tapHistory;
  std::vector<AggregateDeviceDescription> aggregateHistory;
  // The zero point for the events' atMs offsets.
  Clock::time_point created = Clock::now();
  std::condition_variable cv;
  // Set by the destructor to end the event thread's wait.
  bool closing = false;
  std::thread events;

  // Returns the first property fault matching the selector, where an absent object matches every
  // object; 0 when none applies, which callers take as go ahead.
  Status fault(uint32_t selector, ObjectID object) const {
    for (const auto& f : sc.propertyFaults)
      if (f.selector == selector && (!f.object || *f.object == object)) return f.status;
    return 0;
  }
  // The scripted result of this call of the kind: 0 to go ahead, else a status (or the
  // call yields no object when the scripted status is 0 and zeroObject is set).
  bool scripted(const std::string& call, Status& status) {
    // The count rises on every call, matching or not: a failure with nth 2 hits only the second
    // call of its kind, nth 0 hits every call, and the first matching entry in scenario order
    // wins.
    const uint32_t n = ++calls[call];
    for (const auto& f : sc.failures)
      if (f.call == call && (f.nth == 0 || f.nth == n)) {
        status = f.status;
        return true;
      }
    return false;
  }
  const SimTapDevice* device(ObjectID id) const {
    for (const auto& d : sc.devices)
      if (d.id == id) return &d;
    return nullptr;
  }
  const SimTapDevice* deviceByUID(const std::string& uid) const {
    for (const auto& d : sc.devices)
      if (d.uid == uid) return &d;
    return nullptr;
  }
  SimTapProcess* process(ObjectID id) {
    for (auto& p : sc.processes)
      if (p.id == id) return &p;
    return nullptr;
  }
  void notify(ObjectID object, PropertyAddress address) {
    // Only object and selector are compared, so a listener added for another scope or element
    // still fires; the block receives the notified address, not the registered one.
    for (auto& [token, l] : listeners)
      if (l.object == object && l.address.selector == address.selector) {
        // Copied so the queued call keeps the block alive if the listener is removed before the
        // queue runs it.
        auto block = l.block;
        l.queue->async([block, address] { (*block)(1, &address); });
      }
  }
  void play(const SimTapEvent& e) {
    switch (e.kind) {
      case SimTapEvent::Kind::SetProcessDevices:
        // An event naming an unknown process changes nothing but still notifies listeners on that
        // ID.
        if (auto* p = process(e.process)) p->devices = e.devices;
        notify(e.process, {tapprop::kProcessDevices, Scope::Output, 0});
        break;
      case SimTapEvent::Kind::SetProcessRunning:
        if (auto* p = process(e.process)) p->running = e.running;
        notify(e.process, {tapprop::kProcessIsRunningOutput, Scope::Global, 0});
        break;
      case SimTapEvent::Kind::SetDefaultOutput:
        // Not checked against the scenario devices.
        sc.defaultOutput = e.device;
        notify(kSystemObject, {tapprop::kDefaultOutputDevice, Scope::Global, 0});
        break;
      case SimTapEvent::Kind::Notify:
        notify(e.process, {e.selector, Scope::Global, 0});
        break;
      case SimTapEvent::Kind::SetTapRate:
        // The rate the whole graph runs at: taps made from now on report it too. Running IO
        // procedures keep their pacing.
        sc.io.sampleRate = e.rate;
        for (auto& [id, t] : taps) t.format.sampleRate = e.rate;
        for (const auto& [id, t] : taps) notify(id, {tapprop::kTapFormat, Scope::Global, 0});
        break;
    }
  }
  void eventsMain() {
    // Sorted copy; stable_sort keeps scenario order among events with the same atMs.
    std::vector<SimTapEvent> timeline = sc.events;
    std::stable_sort(timeline.begin(), timeline.end(),
                     [](const SimTapEvent& a, const SimTapEvent& b) { return a.atMs < b.atMs; });
    std::unique_lock<std::mutex> lock(m);
    for (const SimTapEvent& e : timeline) {
      const auto due = created + std::chrono::milliseconds(e.atMs);
      // wait_until releases the mutex while waiting and returns true only once closing is set,
      // ending the thread; otherwise it wakes at the due time with the mutex held and plays the
      // event, and an event already due plays at once.
      if (cv.wait_until(lock, due, [&] { return closing; })) return;
      play(e);
    }
  }
};

SimTapSystem::SimTapSystem(SimTapScenario scenario) : world_(std::make_unique<World>()) {
  world_->sc = std::move(scenario);
  // IDs handed out later start above the largest scenario device or process ID: with a process
  // 1500, the first tap becomes 1501.
  for (const auto& d : world_->sc.devices)
    world_->nextObject = std::max(world_->nextObject, d.id + 1);
  for (const auto& p : world_->sc.processes)
    world_->nextObject = std::max(world_->nextObject, p.id + 1);
  if (!world_->sc.events.empty())
    world_->events = std::thread([w = world_.get()] { w->eventsMain(); });
}

SimTapSystem::~SimTapSystem() {
  // The IO states are taken out under the lock and stopped and joined after it is released, so a
  // callback that calls into this object can take the mutex and return.
  std::vector<std::unique_ptr<IOProcState>> procs;
  {
    std::lock_guard<std::mutex> lock(world_->m);
    world_->closing = true;
    // Wakes the event thread so it returns instead of waiting for its next due time.
    world_->cv.notify_all();
    for (auto& [id, p] : world_->procs) procs.push_back(std::move(p));
    world_->procs.clear();
  }
  for (auto& p : procs) {
    p->stop.store(true);
    if (p->thread.joinable()) p->thread.join();
  }
  // Joined last; closing was set under the lock, so the event thread either sees it before waiting
  // or is woken by the notify.
  if (world_->events.joinable()) world_->events.join();
}

SimTapCensus SimTapSystem::census() {
  std::lock_guard<std::mutex> lock(world_->m);
  SimTapCensus c;
  // IDs come out in ascending order because the maps are ordered.
  for (const auto& [id, t] : world_->taps) c.taps.push_back(id);
  for (const auto& [id, a] : world_->aggregates) c.aggregates.push_back(id);
  c.ioProcs = world_->procs.size();
  for (const auto& [id, p] : world_->procs) c.runningIOProcs += p->running ? 1 : 0;
  c.listeners = world_->listeners.size();
  c.tapDescriptions = world_->tapHistory;
  c.aggregateDescriptions = world_->aggregateHistory;
  return c;
}

void SimTapSystem::apply(const SimTapEvent& event) {
  std::lock_guard<std::mutex> lock(world_->m);
  world_->play(event);
}

// Read without the lock; no event or call changes supported.
bool SimTapSystem::processTapsSupported() { return world_->sc.supported; }

Status SimTapSystem::getProcessObjectList(std::vector<ObjectID>& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  if (Status s = world_->fault(tapprop::kProcessObjectList, kSystemObject)) return s;
  std::vector<ObjectID> ids;
  // Processes with listed false are left out here but still answer queries by ID.
  for (const auto& p : world_->sc.processes)
    if (p.listed) ids.push_back(p.id);
  out = std::move(ids);
  return 0;
}

Status SimTapSystem::getProcessPID(ObjectID process, int32_t& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  if (Status s = world_->fault(tapprop::kProcessPID, process)) return s;
  const auto* p = world_->process(process);
  if (!p) return status::kBadObject;
  out = p->pid;
  return 0;
}

Status SimTapSystem::translatePIDToProcessObject(int32_t pid, ObjectID& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  if (Status s = world_->fault(tapprop::kTranslatePIDToProcess, kSystemObject)) return s;
  // No match is not an error: out becomes 0 with status 0. The first process in scenario order
  // with that PID and translates set wins.
  ObjectID found = 0;
  for (const auto& p : world_->sc.processes)
    if (p.pid == pid && p.translates) {
      found = p.id;
      break;
    }
  out = found;
  return 0;
}

Status SimTapSystem::getProcessOutputDevices(ObjectID process, std::vector<ObjectID>& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  if (Status s = world_->fault(tapprop::kProcessDevices, process)) return s;
  const auto* p = world_->process(process);
  if (!p) return status::kBadObject;
  out = p->devices;
  return 0;
}

Status SimTapSystem::getProcessIsRunningOutput(ObjectID process, uint32_t& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  if (Status s = world_->fault(tapprop::kProcessIsRunningOutput, process)) return s;
  const auto* p = world_->process(process);
  if (!p) return status::kBadObject;
  out = p->running ? 1 : 0;
  return 0;
}

Status SimTapSystem::getDevices(std::vector<ObjectID>& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  if (Status s = world_->fault(tapprop::kDevices, kSystemObject)) return s;
  std::vector<ObjectID> ids;
  for (const auto& d : world_->sc.devices) ids.push_back(d.id);
  out = std::move(ids);
  return 0;
}

Status SimTapSystem::getDefaultOutputDevice(ObjectID& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  if (Status s = world_->fault(tapprop::kDefaultOutputDevice, kSystemObject)) return s;
  out = world_->sc.defaultOutput;
  return 0;
}

Status SimTapSystem::getDeviceUID(ObjectID device, std::string& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  if (Status s = world_->fault(tapprop::kDeviceUID, device)) return s;
  const auto* d = world_->device(device);
  if (!d) return status::kBadObject;
  out = d->uid;
  return 0;
}

Status SimTapSystem::getDeviceName(ObjectID device, std::string& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  if (Status s = world_->fault(tapprop::kDeviceName, device)) return s;
  const auto* d = world_->device(device);
  if (!d) return status::kBadObject;
  out = d->name;
  return 0;
}

Status SimTapSystem::getOutputStreamConfiguration(ObjectID device, std::vector<uint32_t>& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  if (Status s = world_->fault(tapprop::kStreamConfiguration, device)) return s;
  const auto* d = world_->device(device);
  if (!d) return status::kBadObject;
  out = d->outputStreams;
  return 0;
}

Status SimTapSystem::getPreferredStereoChannels(ObjectID device, uint32_t out[2]) {
  std::lock_guard<std::mutex> lock(world_->m);
  if (Status s = world_->fault(tapprop::kPreferredStereo, device)) return s;
  const auto* d = world_->device(device);
  if (!d) return status::kBadObject;
  out[0] = d->preferredStereo[0];
  out[1] = d->preferredStereo[1];
  return 0;
}

Status SimTapSystem::createProcessTap(const TapDescription& description, ObjectID& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  World& w = *world_;
  Status scripted = 0;
  if (w.scripted("createProcessTap", scripted)) {
    // A scripted status of 0 reports success with no object: out is 0.
    if (scripted == 0) out = 0;
    return scripted;
  }
  TapState t;
  t.description = description;
  // Device-stream kinds take their channel count from the named stream; other kinds use the
  // default output device and 2 channels.
  const bool onDevice = description.kind == TapKind::ProcessesOnDeviceStream ||
                        description.kind == TapKind::ExcludingProcessesOnDeviceStream;
  const SimTapDevice* main = nullptr;
  if (onDevice) {
    main = w.deviceByUID(description.deviceUID);
    if (!main) return status::kBadDevice;
    // The stream index is zero-based: with output streams [2, 6], stream 1 gives 6 channels and
    // stream 2 fails.
    if (description.stream >= main->outputStreams.size()) return status::kParamError;
    t.format.channelsPerFrame = main->outputStreams[description.stream];
  } else {
    main = w.device(w.sc.defaultOutput);
    t.format.channelsPerFrame = 2;
  }
  // The rate falls back to 48000 when no device is found, for example when the default output
  // names no scenario device; the io overrides below win over both.
  t.format.sampleRate = main ? main->rate : 48000;
  if (w.sc.io.sampleRate) t.format.sampleRate = *w.sc.io.sampleRate;
  if (w.sc.io.channels) t.format.channelsPerFrame = *w.sc.io.channels;
  // The ID is consumed only after every check has passed.
  const ObjectID id = w.nextObject++;
  t.uid = "sim-tap-" + std::to_string(id);
  w.taps[id] = std::move(t);
  w.tapHistory.push_back(description);
  out = id;
  return 0;
}

Status SimTapSystem::destroyProcessTap(ObjectID tap) {
  std::lock_guard<std::mutex> lock(world_->m);
  return world_->taps.erase(tap) ? 0 : status::kBadObject;
}

Status SimTapSystem::getTapFormat(ObjectID tap, TapFormat& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  if (Status s = world_->fault(tapprop::kTapFormat, tap)) return s;
  auto it = world_->taps.find(tap);
  if (it == world_->taps.end()) return status::kBadObject;
  out = it->second.format;
  return 0;
}

Status SimTapSystem::getTapUID(ObjectID tap, std::string& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  if (Status s = world_->fault(tapprop::kTapUID, tap)) return s;
  auto it = world_->taps.find(tap);
  if (it == world_->taps.end()) return status::kBadObject;
  out = it->second.uid;
  return 0;
}

Status SimTapSystem::createAggregateDevice(const AggregateDeviceDescription& description,
                                           ObjectID& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  World& w = *world_;
  Status scripted = 0;
  if (w.scripted("createAggregateDevice", scripted)) {
    if (scripted == 0) out = 0;
    return scripted;
  }
  // Master and subdevices must be UIDs of scenario devices; taps and aggregates do not qualify.
  if (!w.deviceByUID(description.master)) return status::kBadDevice;
  for (const auto& uid : description.subdevices)
    if (!w.deviceByUID(uid)) return status::kBadDevice;
  AggregateState a;
  a.description = description;
  bool firstTap = true;
  for (const auto& entry : description.taps) {
    const TapState* found = nullptr;
    // Taps are matched by the UID createProcessTap gave them, so every listed tap must still
    // exist.
    for (const auto& [id, t] : w.taps)
      if (t.uid == entry.uid) found = &t;
    if (!found) return status::kParamError;
    // The aggregate reports the first listed tap's format; later taps are only checked for
    // existence.
    if (firstTap) a.format = found->format;
    firstTap = false;
  }
  const ObjectID id = w.nextObject++;
  w.aggregates[id] = std::move(a);
  w.aggregateHistory.push_back(description);
  out = id;
  return 0;
}

Status SimTapSystem::destroyAggregateDevice(ObjectID device) {
  std::unique_lock<std::mutex> lock(world_->m);
  if (!world_->aggregates.erase(device)) return status::kBadObject;
  return 0;
}

Status SimTapSystem::createIOProcID(ObjectID device, IOProc proc, void* clientData, IOProcID& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  World& w = *world_;
  Status scripted = 0;
  if (w.scripted("createIOProcID", scripted)) {
    if (scripted == 0) out = 0;
    return scripted;
  }
  // The device may be an aggregate or a scenario device.
  if (!proc) return status::kParamError;
  if (!w.aggregates.count(device) && !w.device(device)) return status::kBadObject;
  auto s = std::make_unique<IOProcState>();
  s->device = device;
  s->proc = proc;
  s->clientData = clientData;
  const IOProcID id = w.nextProc++;
  w.procs[id] = std::move(s);
  out = id;
  return 0;
}

Status SimTapSystem::destroyIOProcID(ObjectID device, IOProcID proc) {
  // Stopped first, outside the lock, since deviceStop takes the lock and joins the thread itself;
  // its status is ignored and the lookup below reports a bad ID.
  deviceStop(device, proc);
  std::lock_guard<std::mutex> lock(world_->m);
  auto it = world_->procs.find(proc);
  if (it == world_->procs.end() || it->second->device != device) return status::kBadObject;
  world_->procs.erase(it);
  return 0;
}

Status SimTapSystem::deviceStart(ObjectID device, IOProcID proc) {
  std::lock_guard<std::mutex> lock(world_->m);
  World& w = *world_;
  Status scripted = 0;
  // Start yields no object, so a scripted status of 0 becomes kUnspecified rather than success.
  if (w.scripted("deviceStart", scripted)) return scripted == 0 ? status::kUnspecified : scripted;
  auto it = w.procs.find(proc);
  if (it == w.procs.end() || it->second->device != device) return status::kBadObject;
  IOProcState* s = it->second.get();
  // Starting a running procedure does nothing and succeeds.
  if (s->running) return 0;
  // A scenario device gets 48000 Hz stereo; an aggregate supplies the format copied from its first
  // tap.
  TapFormat format{48000, 2};
  if (auto a = w.aggregates.find(device); a != w.aggregates.end()) format = a->second.format;
  s->stop.store(false);
  s->running = true;
  // The thread takes a copy of the io settings at start, so later changes to the scenario do not
  // reach it.
  s->thread = std::thread(io_main, s, format, w.sc.io);
  return 0;
}

Status SimTapSystem::deviceStop(ObjectID device, IOProcID proc) {
  // The thread is moved out under the lock and joined after release, so the IO callback can still
  // take the mutex while it winds down.
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(world_->m);
    auto it = world_->procs.find(proc);
    if (it == world_->procs.end() || it->second->device != device) return status::kBadObject;
    IOProcState* s = it->second.get();
    if (!s->running) return 0;
    s->running = false;
    s->stop.store(true, std::memory_order_release);
    thread = std::move(s->thread);
  }
  if (thread.joinable()) thread.join();
  return 0;
}

Status SimTapSystem::addPropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                              SerialQueue& queue, ListenerBlock block,
                                              ListenerToken& out) {
  std::lock_guard<std::mutex> lock(world_->m);
  World& w = *world_;
  Status scripted = 0;
  // As with deviceStart, a scripted status of 0 becomes kUnspecified.
  if (w.scripted("addListener", scripted)) return scripted == 0 ? status::kUnspecified : scripted;
  // The object is not validated; any ID can carry listeners.
  if (!block) return status::kParamError;
  const ListenerToken token = w.nextToken++;
  w.listeners[token] =
      Listener{object, address, &queue, std::make_shared<ListenerBlock>(std::move(block))};
  out = token;
  return 0;
}

Status SimTapSystem::removePropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                                 SerialQueue& queue, ListenerToken token) {
  std::lock_guard<std::mutex> lock(world_->m);
  auto it = world_->listeners.find(token);
  // Object, whole address and queue must all match the registration, or the call returns
  // kParamError and the listener stays.
  if (it == world_->listeners.end() || it->second.object != object ||
      !(it->second.address == address) || it->second.queue != &queue)
    return status::kParamError;
  world_->listeners.erase(it);
  return 0;
}

}  // namespace tiralo::audio
