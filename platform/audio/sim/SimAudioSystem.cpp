/*
 * Simulates an audio system from a SimScenario: a device list, default devices, scripted property
 * faults, and world events timed from construction. mu_ guards the world state. notify() only
 * queues a change under notifyMu_. A notifier thread, started in the constructor, drains that
 * queue to the listeners held under listenerMu_ and applies each scripted event when it comes due.
 * Reads and sets take mu_, check the fault table first, then ask the device, and setters notify
 * only when a value actually changes.
 */
#include "platform/audio/sim/SimAudioSystem.h"

#include <algorithm>
#include <chrono>

#include "platform/audio/sim/SimInputUnit.h"

namespace tiralo::audio {

namespace {

using Op = SimPropertyFault::Op;
using Clock = std::chrono::steady_clock;

// Nanoseconds on the steady clock, the same clock notificationMain waits on, so event deadlines
// and waits agree.
uint64_t steady_ns() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// Address of a property in global scope, element 0.
constexpr PropertyAddress global(uint32_t selector) { return {selector, Scope::Global, 0}; }

}  // namespace

SimAudioSystem::SimAudioSystem(SimScenario scenario)
    : defaultInput_(scenario.defaultInput),
      defaultOutput_(scenario.defaultOutput),
      faults_(std::move(scenario.propertyFaults)),
      unitConfig_(std::move(scenario.inputUnit)),
      events_(std::move(scenario.events)) {
  for (auto& cfg : scenario.devices) devices_.push_back(std::make_shared<ScenarioDevice>(cfg));
  // A stable sort orders events by time while keeping scenario order for equal times.
  std::stable_sort(events_.begin(), events_.end(),
                   [](const SimWorldEvent& a, const SimWorldEvent& b) { return a.atMs < b.atMs; });
  // Taken before the thread starts, since event deadlines are measured from this moment.
  createdNs_ = steady_ns();
  notifier_ = std::thread([this] { notificationMain(); });
}

SimAudioSystem::~SimAudioSystem() {
  {
    // quit_ is set under notifyMu_, so the notifier cannot miss it between its check and its wait.
    // Notifications still queued are not delivered.
    std::lock_guard lk(notifyMu_);
    quit_ = true;
  }
  notifyCv_.notify_all();
  notifier_.join();
}

// ---- world state -------------------------------------------------------------------------

std::shared_ptr<SimDevice> SimAudioSystem::deviceLocked(ObjectID id) const {
  // A linear search. It returns a shared owner, so the device stays valid after mu_ is released.
  for (const auto& d : devices_)
    if (d->id() == id) return d;
  return nullptr;
}

std::shared_ptr<SimDevice> SimAudioSystem::findDevice(ObjectID id) {
  std::lock_guard lk(mu_);
  return deviceLocked(id);
}

Status SimAudioSystem::faultLocked(Op op, uint32_t selector, ObjectID object, Scope scope,
                                   uint32_t element) const {
  for (const auto& f : faults_) {
    // The first matching entry wins, and an entry without a scope or element matches any. Callers
    // test the nonzero status it returns with if.
    if (f.op == op && f.selector == selector && f.object == object &&
        (!f.scope || *f.scope == scope) && (!f.element || *f.element == element))
      return f.status;
  }
  return status::kOk;
}

ObjectID SimAudioSystem::firstDeviceWithLocked(Scope scope, ObjectID except) const {
  // Picks the first device, other than except, whose configuration for the scope has a stream with
  // channels. Returns kNoObject if there is none.
  for (const auto& d : devices_) {
    if (d->id() == except) continue;
    std::vector<uint32_t> streams;
    if (d->streamConfiguration(scope, streams) != status::kOk) continue;
    for (uint32_t c : streams)
      if (c > 0) return d->id();
  }
  return kNoObject;
}

Status SimAudioSystem::addDeviceLocked(std::shared_ptr<SimDevice> device) {
  // Refuses null, the two reserved IDs, and an ID already present.
  if (!device || device->id() == kNoObject || device->id() == kSystemObject ||
      deviceLocked(device->id()))
    return status::kBadObject;
  devices_.push_back(std::move(device));
  notify(kSystemObject, global(prop::kDevices));
  return status::kOk;
}

Status SimAudioSystem::removeDeviceLocked(ObjectID id) {
  auto it =
      std::find_if(devices_.begin(), devices_.end(), [id](const auto& d) { return d->id() == id; });
  if (it == devices_.end()) return status::kBadObject;
  (*it)->markRemoved();
  devices_.erase(it);
  notify(id, global(prop::kDeviceIsAlive));
  notify(kSystemObject, global(prop::kDevices));
  // The platform moves a default off a vanished device; so does the stand-in.
  if (defaultInput_ == id) {
    // If devices 10 and 20 both have input, removing the default 10 makes 20 the default. With
    // none left, the default becomes kNoObject.
    defaultInput_ = firstDeviceWithLocked(Scope::Input, id);
    notify(kSystemObject, global(prop::kDefaultInputDevice));
  }
  if (defaultOutput_ == id) {
    defaultOutput_ = firstDeviceWithLocked(Scope::Output, id);
    notify(kSystemObject, global(prop::kDefaultOutputDevice));
  }
  return status::kOk;
}

void SimAudioSystem::deviceDied(SimDevice& device) {
  std::lock_guard lk(mu_);
  // Only the first death notifies; repeated calls do nothing.
  if (!device.alive()) return;
  device.setAlive(false);
  notify(device.id(), global(prop::kDeviceIsAlive));
}

Status SimAudioSystem::addDevice(std::shared_ptr<SimDevice> device) {
  std::lock_guard lk(mu_);
  return addDeviceLocked(std::move(device));
}

Status SimAudioSystem::removeDevice(ObjectID id) {
  std::lock_guard lk(mu_);
  return removeDeviceLocked(id);
}

void SimAudioSystem::applyEventLocked(const SimWorldEvent& e) {
  using K = SimWorldEvent::Kind;
  switch (e.kind) {
    case K::AddDevice:
      // Adding and removing reuse the locked helpers, so events notify just like direct calls.
      // Their statuses are ignored.
      if (e.newDevice) addDeviceLocked(std::make_shared<ScenarioDevice>(*e.newDevice));
      break;
    case K::RemoveDevice:
      removeDeviceLocked(e.device);
      break;
    case K::SetNominalRate:
      if (auto d = deviceLocked(e.device)) {
        double before = 0;
        d->nominalSampleRate(before);
        // Notifies only when the rate was accepted and differs from the old one.
        if (d->setNominalSampleRate(e.rate) == status::kOk && before != e.rate)
          notify(e.device, global(prop::kNominalSampleRate));
      }
      break;
    case K::SetStreams:
      if (auto d = deviceLocked(e.device)) {
        // Unlike a rate change, an accepted stream change always notifies, in the event's scope.
        if (d->setStreamConfiguration(e.scope, e.streams) == status::kOk)
          notify(e.device, {prop::kStreamConfiguration, e.scope, 0});
      }
      break;
    case K::SetDefaultInput:
      // The device is not checked against the device list.
      if (defaultInput_ != e.device) {
        defaultInput_ = e.device;
        notify(kSystemObject, global(prop::kDefaultInputDevice));
      }
      break;
    case K::SetDefaultOutput:
      if (defaultOutput_ != e.device) {
        defaultOutput_ = e.device;
        notify(kSystemObject, global(prop::kDefaultOutputDevice));
      }
      break;
    case K::SetAlive:
      if (auto d = deviceLocked(e.device)) {
        if (d->alive() != e.alive) {
          d->setAlive(e.alive);
          notify(e.device, global(prop::kDeviceIsAlive));
        }
      }
      break;
  }
}

// ---- system object -----------------------------------------------------------------------

Status SimAudioSystem::getDevices(std::vector<ObjectID>& out) {
  std::lock_guard lk(mu_);
  if (Status s = faultLocked(Op::Get, prop::kDevices, kSystemObject, Scope::Global, 0)) return s;
  out.clear();
  for (const auto& d : devices_) out.push_back(d->id());
  return status::kOk;
}

Status SimAudioSystem::getDefaultInputDevice(ObjectID& out) {
  std::lock_guard lk(mu_);
  if (Status s = faultLocked(Op::Get, prop::kDefaultInputDevice, kSystemObject, Scope::Global, 0))
    return s;
  out = defaultInput_;
  return status::kOk;
}

Status SimAudioSystem::getDefaultOutputDevice(ObjectID& out) {
  std::lock_guard lk(mu_);
  if (Status s = faultLocked(Op::Get, prop::kDefaultOutputDevice, kSystemObject, Scope::Global, 0))
    return s;
  out = defaultOutput_;
  return status::kOk;
}

// ---- devices -----------------------------------------------------------------------------

// Runs one device read under the world lock: scripted fault first, then the device; the
// out-value is written only on success.
#define TIRALO_SIM_DEVICE_READ(selector, scope, element, T, call)                    \
  do {                                                                               \
    std::lock_guard lk(mu_);                                                         \
    if (Status s = faultLocked(Op::Get, selector, device, scope, element)) return s; \
    auto d = deviceLocked(device);                                                   \
    if (!d) return status::kBadObject;                                               \
    T value{};                                                                       \
    Status s = d->call;                                                              \
    if (s == status::kOk) out = std::move(value);                                    \
    return s;                                                                        \
  } while (0)

Status SimAudioSystem::getDeviceName(ObjectID device, std::string& out) {
  TIRALO_SIM_DEVICE_READ(prop::kDeviceName, Scope::Global, 0, std::string, name(value));
}

Status SimAudioSystem::getDeviceUID(ObjectID device, std::string& out) {
  TIRALO_SIM_DEVICE_READ(prop::kDeviceUID, Scope::Global, 0, std::string, uid(value));
}

Status SimAudioSystem::getStreamConfiguration(ObjectID device, Scope scope,
                                              std::vector<uint32_t>& out) {
  TIRALO_SIM_DEVICE_READ(prop::kStreamConfiguration, scope, 0, std::vector<uint32_t>,
                         streamConfiguration(scope, value));
}

Status SimAudioSystem::getBufferFrameSize(ObjectID device, Scope scope, uint32_t& out) {
  TIRALO_SIM_DEVICE_READ(prop::kBufferFrameSize, scope, 0, uint32_t, bufferFrameSize(scope, value));
}

Status SimAudioSystem::getNominalSampleRate(ObjectID device, double& out) {
  TIRALO_SIM_DEVICE_READ(prop::kNominalSampleRate, Scope::Global, 0, double,
                         nominalSampleRate(value));
}

Status SimAudioSystem::getIsAlive(ObjectID device, uint32_t& out) {
  TIRALO_SIM_DEVICE_READ(prop::kDeviceIsAlive, Scope::Global, 0, uint32_t, isAlive(value));
}

Status SimAudioSystem::getElementName(ObjectID device, Scope scope, uint32_t element,
                                      std::string& out) {
  TIRALO_SIM_DEVICE_READ(prop::kElementName, scope, element, std::string,
                         elementName(scope, element, value));
}

#undef TIRALO_SIM_DEVICE_READ

Status SimAudioSystem::setNominalSampleRate(ObjectID device, double rate) {
  std::lock_guard lk(mu_);
  if (Status s = faultLocked(Op::Set, prop::kNominalSampleRate, device, Scope::Global, 0)) return s;
  auto d = deviceLocked(device);
  if (!d) return status::kBadObject;
  double before = 0;
  d->nominalSampleRate(before);
  Status s = d->setNominalSampleRate(rate);
  if (s == status::kOk && before != rate) notify(device, global(prop::kNominalSampleRate));
  return s;
}

Status SimAudioSystem::setVolumeScalar(ObjectID device, Scope scope, uint32_t element,
                                       float value) {
  std::lock_guard lk(mu_);
  if (Status s = faultLocked(Op::Set, prop::kVolumeScalar, device, scope, element)) return s;
  auto d = deviceLocked(device);
  if (!d) return status::kBadObject;
  float before = 0;
  // If the old volume could not be read, any accepted set notifies.
  bool known = d->volumeScalar(scope, element, before) == status::kOk;
  Status s = d->setVolumeScalar(scope, element, value);
  if (s == status::kOk && (!known || before != value))
    notify(device, {prop::kVolumeScalar, scope, element});
  return s;
}

// This read skips the fault table.
Status SimAudioSystem::volumeScalar(ObjectID device, Scope scope, uint32_t element, float& out) {
  std::lock_guard lk(mu_);
  auto d = deviceLocked(device);
  if (!d) return status::kBadObject;
  return d->volumeScalar(scope, element, out);
}

// ---- listeners ---------------------------------------------------------------------------

Status SimAudioSystem::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                           PropertyListenerProc proc, void* clientData) {
  if (!proc) return status::kParamError;
  {
    std::lock_guard lk(mu_);
    if (Status s =
            faultLocked(Op::Listen, address.selector, object, address.scope, address.element))
      return s;
    // The world lock is released before listenerMu_ is taken, so this method never holds the two
    // together.
    if (object != kSystemObject && !deviceLocked(object)) return status::kBadObject;
  }
  std::lock_guard lk(listenerMu_);
  // An identical registration returns kOk without adding a copy, so each listener is called once
  // per notification.
  for (const auto& l : listeners_)
    if (l.object == object && l.address == address && l.proc == proc && l.clientData == clientData)
      return status::kOk;
  listeners_.push_back({object, address, proc, clientData});
  return status::kOk;
}

Status SimAudioSystem::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                              PropertyListenerProc proc, void* clientData) {
  std::unique_lock lk(listenerMu_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    return l.object == object && l.address == address && l.proc == proc &&
           l.clientData == clientData;
  });
  // An unknown listener gives kIllegalOperation.
  if (it == listeners_.end()) return status::kIllegalOperation;
  listeners_.erase(it);
  // Once removal returns the listener is not running and will not run again (unless the
  // listener removes itself, from inside the dispatch).
  if (std::this_thread::get_id() != notifier_.get_id())
    listenerCv_.wait(lk, [this] { return !dispatching_; });
  return status::kOk;
}

void SimAudioSystem::notify(ObjectID object, PropertyAddress address) {
  {
    std::lock_guard lk(notifyMu_);
    pending_.push_back({object, address});
  }
  notifyCv_.notify_all();
}

void SimAudioSystem::dispatch(const Notification& n) {
  // Matching listeners are copied and run without listenerMu_, so a listener can add or remove
  // listeners, itself included, during its call. dispatching_ tells removePropertyListener on
  // other threads to wait until these calls finish.
  std::vector<Listener> targets;
  {
    std::lock_guard lk(listenerMu_);
    for (const auto& l : listeners_)
      if (l.object == n.object && l.address == n.address) targets.push_back(l);
    if (targets.empty()) return;
    dispatching_ = true;
  }
  for (const auto& t : targets) t.proc(n.object, 1, &n.address, t.clientData);
  {
    std::lock_guard lk(listenerMu_);
    dispatching_ = false;
  }
  // Wakes removers waiting in removePropertyListener.
  listenerCv_.notify_all();
}

void SimAudioSystem::notificationMain() {
  std::unique_lock lk(notifyMu_);
  for (;;) {
    // Each pass checks quit first, then queued notifications in order, then due events. It waits
    // only if none of these is ready.
    if (quit_) return;
    if (!pending_.empty()) {
      Notification n = pending_.front();
      pending_.pop_front();
      // notifyMu_ is dropped while listeners run, so notify() from other threads never blocks on
      // them.
      lk.unlock();
      dispatch(n);
      lk.lock();
      continue;
    }
    if (nextEvent_ < events_.size()) {
      // An event at atMs 250 comes due at createdNs_ plus 250,000,000 ns.
      const uint64_t due = createdNs_ + events_[nextEvent_].atMs * 1000000u;
      if (steady_ns() >= due) {
        SimWorldEvent e = events_[nextEvent_++];
        // notifyMu_ is released before mu_ is taken. applyEventLocked notifies, which takes
        // notifyMu_, so mu_ is always taken first and the locks never nest the other way.
        lk.unlock();
        {
          std::lock_guard world(mu_);
          applyEventLocked(e);
        }
        lk.lock();
        continue;
      }
      // The deadline is converted back to a steady_clock time point; notify() or the destructor
      // wakes the wait early.
      notifyCv_.wait_until(lk, Clock::time_point(std::chrono::nanoseconds(due)));
    } else {
      // No events remain, so the thread sleeps until notified.
      notifyCv_.wait(lk);
    }
  }
}

// ---- input unit --------------------------------------------------------------------------

bool SimAudioSystem::hasInputUnitComponent() { return unitConfig_.componentPresent; }

Status SimAudioSystem::newInputUnit(std::unique_ptr<InputUnit>& out) {
  if (!unitConfig_.componentPresent) return status::kNoComponent;
  // A scripted "instantiate" failure returns its status instead of creating the unit.
  auto it = unitConfig_.failures.find("instantiate");
  if (it != unitConfig_.failures.end()) return it->second;
  // The unit is created with this system.
  out = std::make_unique<SimInputUnit>(*this);
  return status::kOk;
}

}  // namespace tiralo::audio
