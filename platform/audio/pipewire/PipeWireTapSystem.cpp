/*
 * Implements the process-tap interface on top of a shared TapGraph that a pw_thread_loop keeps
 * current. Nearly every public method first checks that the graph has a loop and returns
 * kNotRunning or an empty value if it does not. It then holds the loop lock through Locked while
 * it reads or changes the graph's maps of clients, sinks, taps, aggregates, IO procedures and
 * listeners. A tap wraps a capture node, an aggregate refers to one tap, and IO procedures are
 * registered on that tap's node. Teardown therefore runs in the order procedures, then aggregates,
 * then taps.
 */
#include "platform/audio/pipewire/PipeWireTapSystem.h"

#include <unistd.h>

#include <algorithm>

#include "platform/audio/pipewire/PipeWireTapGraph.h"

namespace tiralo::audio::pw {

namespace {

// Scoped holder of the thread loop lock. It locks on construction and unlocks when the scope ends,
// including on every early return.
struct Locked {
  explicit Locked(TapGraph& g) : l(g.loop) { pw_thread_loop_lock(l); }
  ~Locked() { pw_thread_loop_unlock(l); }
  pw_thread_loop* l;
};

// True for the two kinds that tap streams on one particular sink. For these, createProcessTap
// needs a device UID and takes that sink's channel layout.
bool on_device(TapKind kind) {
  return kind == TapKind::ProcessesOnDeviceStream ||
         kind == TapKind::ExcludingProcessesOnDeviceStream;
}

}  // namespace

PipeWireTapSystem::PipeWireTapSystem() : PipeWireTapSystem(Options{}) {}

PipeWireTapSystem::PipeWireTapSystem(Options options)
    : options_(options), g_(std::make_unique<TapGraph>(options.interleaved)) {}

PipeWireTapSystem::~PipeWireTapSystem() {
  if (!g_->loop) return;
  // IO procedures first, so that no callback runs into a caller that is going away.
  std::vector<std::pair<ObjectID, IOProcID>> procs;
  {
    // The procs map goes from procedure to aggregate, so each pair is flipped into the (device,
    // procedure) order that destroyIOProcID takes. The pairs are copied first because
    // destroyIOProcID erases from this same map and takes the lock itself.
    Locked lock(*g_);
    for (const auto& [proc, device] : g_->procs) procs.push_back({device, proc});
  }
  for (const auto& [device, proc] : procs) destroyIOProcID(device, proc);
  // Listeners are dropped last, under the lock, since the notification thread reads this map.
  Locked lock(*g_);
  g_->listeners.clear();
}

bool PipeWireTapSystem::connect(std::string& error) { return g_->connect(error); }

std::string PipeWireTapSystem::serverVersion() {
  if (!g_->loop) return {};
  Locked lock(*g_);
  return g_->version;
}

std::vector<std::pair<uint32_t, uint32_t>> PipeWireTapSystem::tapLinks(ObjectID tap) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (!g_->loop) return out;
  Locked lock(*g_);
  // An unknown tap gives an empty list, and links whose owned object is marked gone are left out.
  if (GTap* t = g_->tapLocked(tap))
    for (const auto& [l, own] : t->links)
      if (!own->gone) out.push_back({l.outPort, l.channel});
  return out;
}

bool PipeWireTapSystem::processTapsSupported() {
  if (!g_->loop) return false;
  Locked lock(*g_);
  // Needs both a live connection and a server version at or above kTapMinVersion.
  return g_->connected &&
         version_at_least(g_->version, kTapMinVersion[0], kTapMinVersion[1], kTapMinVersion[2]);
}

// --- Process objects ------------------------------------------------------------------

Status PipeWireTapSystem::getProcessObjectList(std::vector<ObjectID>& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  out = g_->processesLocked();
  return status::kOk;
}

Status PipeWireTapSystem::getProcessPID(ObjectID process, int32_t& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  const GClient* c = g_->processLocked(process);
  if (!c) return status::kBadObject;
  out = c->pid;
  return status::kOk;
}

Status PipeWireTapSystem::translatePIDToProcessObject(int32_t pid, ObjectID& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  // A process may hold several connections; the oldest stands for it.
  ObjectID found = kNoObject;
  // Scans every client. A client counts only once its info has arrived, and only for a positive
  // PID. Of several matches the smallest serial wins, so serials 41 and 37 for PID 900 give 37. No
  // match still returns kOk, with kNoObject.
  for (const auto& [gid, c] : g_->clients)
    if (pid > 0 && c->infoSeen && c->pid == pid && (found == kNoObject || c->serial < found))
      found = c->serial;
  out = found;
  return status::kOk;
}

Status PipeWireTapSystem::getProcessOutputDevices(ObjectID process, std::vector<ObjectID>& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  const GClient* c = g_->processLocked(process);
  if (!c) return status::kBadObject;
  out = g_->processDevicesLocked(*c);
  return status::kOk;
}

Status PipeWireTapSystem::getProcessIsRunningOutput(ObjectID process, uint32_t& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  const GClient* c = g_->processLocked(process);
  if (!c) return status::kBadObject;
  out = g_->processRunningLocked(*c) ? 1 : 0;
  return status::kOk;
}

// --- Devices --------------------------------------------------------------------------

Status PipeWireTapSystem::getDevices(std::vector<ObjectID>& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  out = g_->sinksLocked();
  return status::kOk;
}

Status PipeWireTapSystem::getDefaultOutputDevice(ObjectID& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  out = g_->defaultOutputLocked();
  return status::kOk;
}

Status PipeWireTapSystem::getDeviceUID(ObjectID device, std::string& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  const GNode* n = g_->sinkLocked(device);
  if (!n) return status::kBadObject;
  out = n->name;
  return status::kOk;
}

Status PipeWireTapSystem::getDeviceName(ObjectID device, std::string& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  const GNode* n = g_->sinkLocked(device);
  if (!n) return status::kBadObject;
  // Falls back to node.name when the sink has no description.
  out = n->description.empty() ? n->name : n->description;
  return status::kOk;
}

Status PipeWireTapSystem::getOutputStreamConfiguration(ObjectID device,
                                                       std::vector<uint32_t>& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  const GNode* n = g_->sinkLocked(device);
  if (!n) return status::kBadObject;
  const size_t channels = n->positions().size();
  // A sink is one stream of all its channels.
  out = channels ? std::vector<uint32_t>{uint32_t(channels)} : std::vector<uint32_t>{};
  return status::kOk;
}

Status PipeWireTapSystem::getPreferredStereoChannels(ObjectID device, uint32_t out[2]) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  const GNode* n = g_->sinkLocked(device);
  if (!n) return status::kBadObject;
  // The channels positioned front left and right; else the first two.
  const std::vector<std::string> positions = n->positions();
  // Channel numbers are 1-based. Positions {"FC","FL","FR"} give left 2 and right 3. If either FL
  // or FR is missing, the answer stays 1 and 2.
  uint32_t left = 1, right = 2;
  auto fl = std::find(positions.begin(), positions.end(), "FL");
  auto fr = std::find(positions.begin(), positions.end(), "FR");
  if (fl != positions.end() && fr != positions.end()) {
    left = uint32_t(fl - positions.begin()) + 1;
    right = uint32_t(fr - positions.begin()) + 1;
  }
  out[0] = left;
  out[1] = right;
  return status::kOk;
}

// --- Taps -----------------------------------------------------------------------------

Status PipeWireTapSystem::createProcessTap(const TapDescription& description, ObjectID& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  TapGraph& g = *g_;
  // A loop alone is not enough; the connection must be up too.
  if (!g.connected) return status::kNotRunning;
  auto tap = std::make_unique<GTap>();
  tap->description = description;
  tap->plan.kind = description.kind;
  std::vector<std::string> positions;
  if (on_device(description.kind)) {
    const GNode* sink = g.sinkByNameLocked(description.deviceUID);
    if (!sink) return status::kBadDevice;
    if (description.stream != 0) return status::kParamError;  // one stream per sink
    positions = sink->positions();
    if (positions.empty()) return status::kBadDevice;
    tap->device = sink->name;
  } else {
    // Taps not tied to a device always capture two channels.
    positions = {"FL", "FR"};
  }
  // The processes by PID: every connection of a listed process counts, also one it opens
  // after this.
  for (ObjectID p : description.processes)
    if (const GClient* c = g.processLocked(p)) tap->plan.pids.push_back(c->pid);
  tap->channels = uint32_t(positions.size());
  // Taps and aggregates draw IDs from this one counter, so a tap never gets an aggregate's ID.
  const ObjectID id = g.nextObject++;
  tap->id = id;
  // The UID joins this process's PID with the tap's ID less a fixed base. createAggregateDevice
  // later finds the tap by this string.
  tap->uid = "tiralo-tap-" + std::to_string(getpid()) + "-" + std::to_string(id - 0x70000000);
  std::string error;
  tap->node =
      CaptureNode::create(g.core, tap->uid, "Tiralo process tap", positions, g.interleaved, error);
  // The error text from create is dropped; the caller sees only kUnspecified.
  if (!tap->node) return status::kUnspecified;
  GTap* t = tap.get();
  // The tap is stored before the waits, so it is already part of the graph when its ports appear.
  g.taps[id] = std::move(tap);
  // Wait until the capture node and its ports are in the graph, so that the tap hears the
  // chosen streams from the moment this returns.
  for (int i = 0; i < 20; ++i) {
    if (g.roundtripLocked() != status::kOk) break;
    const GNode* own = g.nodeByNameLocked(t->uid);
    uint32_t seen = 0;
    if (own)
      for (const auto& [pid, p] : g.ports) seen += p.node == own->id && !p.output ? 1 : 0;
    if (seen >= t->channels) break;
  }
  // Runs after the port wait, whether that wait succeeded or gave up.
  g.update();
  // And until its links carry data (bounded: a stream that never starts leaves them idle).
  for (int i = 0; i < 50 && g.roundtripLocked() == status::kOk && !g.tapSettledLocked(*t); ++i) {
    timespec at;
    pw_thread_loop_get_time(g.loop, &at, 10 * SPA_NSEC_PER_MSEC);
    (void)pw_thread_loop_timed_wait_full(g.loop, &at);
  }
  out = id;
  return status::kOk;
}

Status PipeWireTapSystem::destroyProcessTap(ObjectID tap) {
  if (!g_->loop) return status::kNotRunning;
  // Declared outside the locked block, so what remains of the tap object is destroyed after the
  // lock is released. Its links and node are released under the lock.
  std::unique_ptr<GTap> gone;
  {
    Locked lock(*g_);
    auto it = g_->taps.find(tap);
    if (it == g_->taps.end()) return status::kBadObject;
    for (const auto& [aid, a] : g_->aggregates)
      if (a.tap == tap) return status::kIllegalOperation;  // its aggregate still uses it
    gone = std::move(it->second);
    g_->taps.erase(it);
    // The tap's published rate entry is removed with it.
    g_->published.tapRates.erase(tap);
    gone->links.clear();
    gone->node.reset();
  }
  return status::kOk;
}

Status PipeWireTapSystem::getTapFormat(ObjectID tap, TapFormat& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  const GTap* t = g_->tapLocked(tap);
  if (!t) return status::kBadObject;
  // The rate comes from tapRateLocked, and the channel count from the layout fixed at creation.
  out.sampleRate = double(g_->tapRateLocked(*t));
  out.channelsPerFrame = t->channels;
  return status::kOk;
}

Status PipeWireTapSystem::getTapUID(ObjectID tap, std::string& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  const GTap* t = g_->tapLocked(tap);
  if (!t) return status::kBadObject;
  out = t->uid;
  return status::kOk;
}

// --- Aggregates and IO procedures -----------------------------------------------------

Status PipeWireTapSystem::createAggregateDevice(const AggregateDeviceDescription& description,
                                                ObjectID& out) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  TapGraph& g = *g_;
  // The master and every subdevice must name existing sinks by node name.
  if (!g.sinkByNameLocked(description.master)) return status::kBadDevice;
  for (const std::string& uid : description.subdevices)
    if (!g.sinkByNameLocked(uid)) return status::kBadDevice;
  if (description.taps.empty()) return status::kParamError;
  ObjectID tap = 0;
  // Each listed tap UID must match an existing tap. The first entry's tap becomes the one the
  // aggregate runs on; the other entries are only checked.
  for (const AggregateTap& entry : description.taps) {
    ObjectID found = 0;
    for (const auto& [id, t] : g.taps)
      if (t->uid == entry.uid) found = id;
    if (!found) return status::kParamError;
    if (!tap) tap = found;
  }
  // The IO procedures run on the first tap's capture node, and one aggregate per tap.
  for (const auto& [id, a] : g.aggregates)
    if (a.tap == tap) return status::kIllegalOperation;
  const ObjectID id = g.nextObject++;
  g.aggregates[id] = GAggregate{id, description, tap};
  out = id;
  return status::kOk;
}

Status PipeWireTapSystem::destroyAggregateDevice(ObjectID device) {
  if (!g_->loop) return status::kNotRunning;
  std::vector<IOProcID> procs;
  {
    Locked lock(*g_);
    // Procedures are gathered under the lock and destroyed outside it, because destroyIOProcID
    // locks and erases from procs itself. Only then is the aggregate erased, after which
    // destroyProcessTap can remove its tap.
    if (!g_->aggregateLocked(device)) return status::kBadObject;
    for (const auto& [proc, d] : g_->procs)
      if (d == device) procs.push_back(proc);
  }
  for (IOProcID p : procs) destroyIOProcID(device, p);
  Locked lock(*g_);
  g_->aggregates.erase(device);
  return status::kOk;
}

Status PipeWireTapSystem::createIOProcID(ObjectID device, IOProc proc, void* clientData,
                                         IOProcID& out) {
  if (!g_->loop) return status::kNotRunning;
  // A null procedure is refused before the lock is taken.
  if (!proc) return status::kParamError;
  Locked lock(*g_);
  GAggregate* a = g_->aggregateLocked(device);
  if (!a) return status::kBadObject;
  GTap* t = g_->tapLocked(a->tap);
  // The aggregate's tap must still exist and still have its capture node.
  if (!t || !t->node) return status::kBadObject;
  const IOProcID id = g_->nextProc++;
  // The procs entry is recorded only if the node's IO accepted the procedure. A failure therefore
  // leaves nothing behind except a used ID.
  if (!t->node->io().add(id, device, proc, clientData)) return status::kUnspecified;
  g_->procs[id] = device;
  out = id;
  return status::kOk;
}

// The tap IO that runs an IO procedure of an aggregate; null when either is unknown.
static TapIO* io_of(TapGraph& g, ObjectID device, IOProcID proc) {
  auto it = g.procs.find(proc);
  // A procedure registered on a different aggregate counts as unknown here.
  if (it == g.procs.end() || it->second != device) return nullptr;
  GAggregate* a = g.aggregateLocked(device);
  GTap* t = a ? g.tapLocked(a->tap) : nullptr;
  return t && t->node ? &t->node->io() : nullptr;
}

Status PipeWireTapSystem::destroyIOProcID(ObjectID device, IOProcID proc) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  TapIO* io = io_of(*g_, device, proc);
  if (!io) return status::kBadObject;
  io->remove(proc);  // waits out a cycle in progress; the data thread takes no lock of ours
  g_->procs.erase(proc);
  return status::kOk;
}

Status PipeWireTapSystem::deviceStart(ObjectID device, IOProcID proc) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  TapIO* io = io_of(*g_, device, proc);
  if (!io) return status::kBadObject;
  // Starting needs the connection up; deviceStop does not check it.
  if (!g_->connected) return status::kNotRunning;
  io->start(proc);
  return status::kOk;
}

Status PipeWireTapSystem::deviceStop(ObjectID device, IOProcID proc) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  TapIO* io = io_of(*g_, device, proc);
  if (!io) return status::kBadObject;
  io->stop(proc);
  return status::kOk;
}

// --- Listeners ------------------------------------------------------------------------

Status PipeWireTapSystem::addPropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                                   SerialQueue& queue, ListenerBlock block,
                                                   ListenerToken& out) {
  if (!g_->loop) return status::kNotRunning;
  if (!block) return status::kParamError;
  Locked lock(*g_);
  const ListenerToken token = g_->nextToken++;
  g_->listeners[token] =
      GListener{object, address, &queue, std::make_shared<ListenerBlock>(std::move(block))};
  out = token;
  return status::kOk;
}

Status PipeWireTapSystem::removePropertyListenerBlock(ObjectID object,
                                                      const PropertyAddress& address,
                                                      SerialQueue& queue, ListenerToken token) {
  if (!g_->loop) return status::kNotRunning;
  Locked lock(*g_);
  // Removal needs the token plus the same object, address and queue the listener was added with.
  // Any mismatch gives kParamError and leaves the listener registered.
  auto it = g_->listeners.find(token);
  if (it == g_->listeners.end() || it->second.object != object ||
      !(it->second.address == address) || it->second.queue != &queue)
    return status::kParamError;
  g_->listeners.erase(it);
  return status::kOk;
}

}  // namespace tiralo::audio::pw
