// Watch mode: listeners on the system object and on every device print one JSON line per
// change. The main thread waits on a self-pipe that the signal handler writes to, the
// stand-in for a platform run loop. Listener callbacks arrive on the platform's
// notification thread and are serialised by g_watchMutex; the main thread never holds that
// mutex while it calls the audio system, so a backend that dispatches under its own lock
// cannot deadlock against us.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "common/StatusLine.h"
#include "devices/Ratectl.h"

namespace tiralo {

namespace prop = audio::prop;

const PropertyAddress kWatchRateAddr{prop::kNominalSampleRate, Scope::Global, 0};
const PropertyAddress kWatchInputConfigAddr{prop::kStreamConfiguration, Scope::Input, 0};
const PropertyAddress kWatchOutputConfigAddr{prop::kStreamConfiguration, Scope::Output, 0};

std::atomic<bool> g_watchRunning{true};
std::atomic<int> g_watchRunLoop{-1};
std::unique_ptr<ObjectID[]> g_watchedDevices;
uint32_t g_watchedDeviceCount = 0;
std::mutex g_watchMutex;

// The signal handler touches both atomics.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

namespace {

const PropertyAddress kWatchDeviceAddrs[] = {kWatchRateAddr, kWatchInputConfigAddr,
                                             kWatchOutputConfigAddr};
const PropertyAddress kWatchSystemAddrs[] = {
    {prop::kDevices, Scope::Global, 0},
    {prop::kDefaultInputDevice, Scope::Global, 0},
    {prop::kDefaultOutputDevice, Scope::Global, 0},
};

enum class WatchPhase { Registering, Watching, Ending };

// Under g_watchMutex (or before the system listeners exist): whether the device list could
// be read last time. A watch that cannot
// reach the audio system says so once on standard error and goes on waiting: a system that
// reconnects announces the device list again, and then the watch goes on as before.
bool g_watchReachable = true;

void note_reachable(bool reachable) {
  if (reachable == g_watchReachable) return;
  g_watchReachable = reachable;
  if (!reachable)
    status_line(stderr, "ratectl: the audio system cannot be reached; waiting for it.\n");
  else
    status_line(stderr, "ratectl: the audio system is back.\n");
}

// Under g_watchMutex. Events that arrive while the listeners are still being registered
// wait until the ready line is out, so the host application always sees that line first.
WatchPhase g_watchPhase = WatchPhase::Ending;
std::vector<const char*> g_watchPendingEvents;

// With SIGPIPE at its default a closed reader ends the process at the write. If the parent
// left SIGPIPE ignored, the write fails instead: nobody is listening, so end the watch.
void end_watch_on_closed_output() { watch_signal_handler(SIGPIPE); }

// Caller holds g_watchMutex.
void emit_event(const char* reason) {
  if (g_watchPhase == WatchPhase::Registering) {
    g_watchPendingEvents.push_back(reason);
    return;
  }
  if (!status_line(stdout, "{\"event\": \"device-changed\", \"reason\": \"%s\"}\n", reason)) {
    end_watch_on_closed_output();
  }
}

void remove_device_listeners(AudioSystem& sys, const ObjectID* devices, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    for (const PropertyAddress& addr : kWatchDeviceAddrs) {
      // A device already gone took its listeners with it.
      (void)sys.removePropertyListener(devices[i], addr, watch_device_listener, &sys);
    }
  }
}

}  // namespace

void refresh_device_listeners(AudioSystem& sys) {
  remove_device_listeners(sys, g_watchedDevices.get(), g_watchedDeviceCount);
  g_watchedDevices.reset();
  g_watchedDeviceCount = 0;

  std::vector<ObjectID> devices;
  const bool readable = sys.getDevices(devices) == 0;
  note_reachable(readable);
  if (!readable || devices.empty()) return;
  std::unique_ptr<ObjectID[]> list(new (std::nothrow) ObjectID[devices.size()]);
  if (list == nullptr) return;
  for (size_t i = 0; i < devices.size(); ++i) {
    list[i] = devices[i];
    for (const PropertyAddress& addr : kWatchDeviceAddrs) {
      // A device gone meanwhile refuses its listener; the device-list change follows.
      (void)sys.addPropertyListener(devices[i], addr, watch_device_listener, &sys);
    }
  }
  g_watchedDevices = std::move(list);
  g_watchedDeviceCount = uint32_t(devices.size());
}

void watch_system_listener(ObjectID, uint32_t count, const PropertyAddress* addresses,
                           void* clientData) {
  auto& sys = *static_cast<AudioSystem*>(clientData);
  std::lock_guard<std::mutex> lock(g_watchMutex);
  if (g_watchPhase == WatchPhase::Ending) return;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t selector = addresses[i].selector;
    if (selector == prop::kDefaultInputDevice || selector == prop::kDefaultOutputDevice) {
      emit_event("default");
    } else if (selector == prop::kDevices) {
      // New devices must carry listeners before the host application hears of them.
      refresh_device_listeners(sys);
      emit_event("devices");
    }
  }
}

void watch_device_listener(ObjectID, uint32_t count, const PropertyAddress* addresses, void*) {
  std::lock_guard<std::mutex> lock(g_watchMutex);
  if (g_watchPhase == WatchPhase::Ending) return;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t selector = addresses[i].selector;
    if (selector == prop::kNominalSampleRate) {
      emit_event("rate");
    } else if (selector == prop::kStreamConfiguration) {
      emit_event("channels");
    }
  }
}

void watch_signal_handler(int) {
  // Async-signal-safe only: a lock-free store and one write to the wake-up pipe.
  int savedErrno = errno;
  g_watchRunning.store(false);
  int fd = g_watchRunLoop.load();
  if (fd >= 0) {
    char byte = 1;
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = savedErrno;
}

int watch_devices(AudioSystem& sys) {
  g_watchRunning.store(true);
  {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    g_watchPhase = WatchPhase::Registering;
    g_watchPendingEvents.clear();
    g_watchReachable = true;
  }

  int wake[2] = {-1, -1};
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  g_watchRunLoop.store(wake[1]);

  // The handlers stay until the process exits: a second signal during the shutdown that
  // follows (closing the audio system's connection takes a moment) must not kill it.
  struct sigaction action = {};
  action.sa_handler = watch_signal_handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // No system listener exists yet, so nothing else touches the watched list here.
  refresh_device_listeners(sys);
  for (const PropertyAddress& addr : kWatchSystemAddrs) {
    // Refused only by a system that cannot be reached, which the refresh has reported.
    (void)sys.addPropertyListener(audio::kSystemObject, addr, watch_system_listener, &sys);
  }

  {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    g_watchPhase = WatchPhase::Watching;
    if (!status_line(stdout, "{\"status\": \"watching\"}\n")) end_watch_on_closed_output();
    for (const char* reason : g_watchPendingEvents) emit_event(reason);
    g_watchPendingEvents.clear();
  }

  while (g_watchRunning.load()) {
    if (wake[0] < 0) {
      poll(nullptr, 0, 100);  // no pipe: look at the flag now and then
      continue;
    }
    struct pollfd pfd = {wake[0], POLLIN, 0};
    if (poll(&pfd, 1, -1) > 0) {
      char drain[64];
      while (read(wake[0], drain, sizeof drain) > 0) {
      }
    }
  }

  for (const PropertyAddress& addr : kWatchSystemAddrs) {
    (void)sys.removePropertyListener(audio::kSystemObject, addr, watch_system_listener, &sys);
  }
  std::unique_ptr<ObjectID[]> devices;
  uint32_t count;
  {
    // A system listener still running finishes its refresh first; later ones do nothing.
    std::lock_guard<std::mutex> lock(g_watchMutex);
    g_watchPhase = WatchPhase::Ending;
    devices = std::move(g_watchedDevices);
    count = g_watchedDeviceCount;
    g_watchedDeviceCount = 0;
  }
  remove_device_listeners(sys, devices.get(), count);

  g_watchRunLoop.store(-1);
  if (wake[0] >= 0) close(wake[0]);
  if (wake[1] >= 0) close(wake[1]);
  std::fflush(stdout);
  return 0;
}

}  // namespace tiralo
