/*
 * Lists the running applications of an X display by reading each client window's properties.
 * runningApplications opens its own connection and takes the window list from _NET_CLIENT_LIST, or
 * from stackingOrder when that list is absent. It merges windows into one RunningApplication per
 * process ID. A window's PID comes from _NET_WM_PID checked against XRes, and its kind from the
 * window type, state and transient hint. Its name comes from windowName, its icon from windowIcon,
 * and its identifier from flatpakAppIdFor, desktopEntryIdFor or the WM class.
 */
#include "platform/workspace/x11/X11Workspace.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tiralo::workspace {

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// A property as raw items; format-32 items come back as longs from Xlib.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::vector<unsigned char> bytes;  // format 8
  std::vector<unsigned long> longs;  // format 32
};

// maxLongs bounds the read in 32-bit units. Xlib returns each format-32 item as an unsigned long,
// so they are copied as longs. A format-16 property returns true with neither vector filled, and a
// missing one gives type None and false.
bool getProperty(Display* d, Window w, Atom prop, Property& out, long maxLongs = 1 << 22) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, maxLongs, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success ||
      type == None) {
    if (data) XFree(data);
    return false;
  }
  out.type = type;
  out.format = format;
  out.count = count;
  if (format == 8) {
    out.bytes.assign(data, data + count);
  } else if (format == 32) {
    auto* l = reinterpret_cast<unsigned long*>(data);
    out.longs.assign(l, l + count);
  }
  XFree(data);
  return true;
}

// Returning 0 makes Xlib drop the error instead of ending the process.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

struct Atoms {
  Atom clientList, pid, name, utf8, type, normal, dock, desktop, state, skipTaskbar, icon;
  explicit Atoms(Display* d) {
    auto a = [d](const char* n) { return XInternAtom(d, n, False); };
    clientList = a("_NET_CLIENT_LIST");
    pid = a("_NET_WM_PID");
    name = a("_NET_WM_NAME");
    utf8 = a("UTF8_STRING");
    type = a("_NET_WM_WINDOW_TYPE");
    normal = a("_NET_WM_WINDOW_TYPE_NORMAL");
    dock = a("_NET_WM_WINDOW_TYPE_DOCK");
    desktop = a("_NET_WM_WINDOW_TYPE_DESKTOP");
    state = a("_NET_WM_STATE");
    skipTaskbar = a("_NET_WM_STATE_SKIP_TASKBAR");
    icon = a("_NET_WM_ICON");
  }
};

// Without a window manager: the mapped children of the root, bottom to top, or the client
// window inside a reparenting frame.
std::vector<Window> stackingOrder(Display* d, Window root) {
  std::vector<Window> out;
  Window r = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &r, &parent, &children, &n)) return out;
  Atom wmState = XInternAtom(d, "WM_STATE", False);
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.override_redirect ||
        attrs.map_state != IsViewable)
      continue;
    Window client = children[i];
    Property p;
    // A window manager sets WM_STATE on client windows. A top-level window without it is taken as
    // a frame, and only its direct children are searched; when none of them has it, the frame
    // itself is listed.
    if (!getProperty(d, client, wmState, p, 2)) {
      Window r2 = 0, p2 = 0, *sub = nullptr;
      unsigned int m = 0;
      if (XQueryTree(d, client, &r2, &p2, &sub, &m)) {
        for (unsigned int j = 0; j < m; ++j) {
          Property q;
          if (getProperty(d, sub[j], wmState, q, 2)) {
            client = sub[j];
            break;
          }
        }
        if (sub) XFree(sub);
      }
    }
    out.push_back(client);
  }
  if (children) XFree(children);
  return out;
}

// Whether the process lives in another PID namespace than this one (a sandbox).
bool inOtherPidNamespace(int32_t pid) {
  // The answer is false when this process's own namespace link cannot be read, and also when the
  // other process's link cannot be read.
  std::error_code ec;
  const auto mine = std::filesystem::read_symlink("/proc/self/ns/pid", ec);
  if (ec) return false;
  const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec);
  return !ec && theirs != mine;
}

int32_t pidFromXRes(Display* d, Window w) {
  int ev = 0, err = 0;
  if (!XResQueryExtension(d, &ev, &err)) return 0;
  XResClientIdSpec wanted{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  int32_t pid = 0;
  // The last positive PID among the returned values wins. 0 means the extension is missing or
  // reported no PID.
  if (XResQueryClientIds(d, 1, &wanted, &count, &values) == Success) {
    for (long i = 0; i < count; ++i) {
      if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
        pid_t p = XResGetClientPid(&values[i]);
        if (p > 0) pid = p;
      }
    }
    XResClientIdsDestroy(count, values);
  }
  return pid;
}

std::optional<std::string> windowName(Display* d, Window w, const Atoms& atoms) {
  Property p;
  // _NET_WM_NAME is used only when it is typed UTF8_STRING, has format 8 and is non-empty.
  // Otherwise WM_NAME is converted to UTF-8, with its raw bytes as the fallback when conversion
  // fails.
  if (getProperty(d, w, atoms.name, p) && p.type == atoms.utf8 && p.format == 8 && !p.bytes.empty())
    return std::string(p.bytes.begin(), p.bytes.end());
  XTextProperty text;
  if (XGetWMName(d, w, &text) && text.value && text.nitems > 0) {
    std::optional<std::string> out;
    char** list = nullptr;
    int n = 0;
    if (Xutf8TextPropertyToTextList(d, &text, &list, &n) >= Success && n > 0 && list) {
      out = std::string(list[0]);
    } else {
      out = std::string(reinterpret_cast<char*>(text.value), text.nitems);
    }
    if (list) XFreeStringList(list);
    XFree(text.value);
    if (out && !out->empty()) return out;
  } else if (text.value) {
    XFree(text.value);
  }
  return std::nullopt;
}

std::optional<IconImage> windowIcon(Display* d, Window w, const Atoms& atoms) {
  Property p;
  if (!getProperty(d, w, atoms.icon, p) || p.format != 32) return std::nullopt;
  // Entries: width, height, then width*height ARGB pixels; pick the one closest to 32x32,
  // preferring a larger one to scale down over a smaller one to scale up.
  size_t best = SIZE_MAX;
  long bestScore = 0;
  for (size_t i = 0; i + 2 <= p.longs.size();) {
    unsigned long w0 = p.longs[i], h0 = p.longs[i + 1];
    // A zero or oversized entry, or one whose pixels run past the data, ends the scan, but entries
    // picked before it still count. The 4096 limit also keeps w0 * h0 well within range.
    if (w0 == 0 || h0 == 0 || w0 > 4096 || h0 > 4096 || (p.longs.size() - i - 2) < w0 * h0) break;
    long side = static_cast<long>(std::max(w0, h0));
    // Example: side 48 scores 16, side 16 scores 64 and side 32 scores 0, so 48 beats 16. On equal
    // scores the earlier entry stays.
    long score = side >= 32 ? side - 32 : (32 - side) * 4;
    if (best == SIZE_MAX || score < bestScore) {
      best = i;
      bestScore = score;
    }
    i += 2 + w0 * h0;
  }
  if (best == SIZE_MAX) return std::nullopt;
  uint32_t w0 = static_cast<uint32_t>(p.longs[best]), h0 = static_cast<uint32_t>(p.longs[best + 1]);
  std::vector<uint32_t> argb(size_t{w0} * h0);
  for (size_t k = 0; k < argb.size(); ++k)
    argb[k] = static_cast<uint32_t>(p.longs[best + 2 + k] & 0xffffffffu);
  return scaleIcon(argb.data(), w0, h0, 32);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// XDG base directory order: the user data directory first ($XDG_DATA_HOME or ~/.local/share), then
// each entry of $XDG_DATA_DIRS or its default. Empty entries are skipped, and applications is
// appended to each.
std::vector<std::filesystem::path> applicationDirs() {
  std::vector<std::filesystem::path> dirs;
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home && *home) {
    dirs.emplace_back(std::filesystem::path(home) / "applications");
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    dirs.emplace_back(std::filesystem::path(h) / ".local/share/applications");
  }
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
  std::stringstream ss(list);
  for (std::string dir; std::getline(ss, dir, ':');)
    if (!dir.empty()) dirs.emplace_back(std::filesystem::path(dir) / "applications");
  return dirs;
}

}  // namespace

std::string desktopEntryIdFor(const std::string& wmClass, const std::string& wmInstance) {
  // An exact file name first (Flatpak IDs and reverse-DNS names are the class), then a
  // case-insensitive match, then a StartupWMClass line.
  std::vector<std::string> wanted;
  // Names containing '/' are dropped, so every candidate names a file directly inside a directory.
  for (const auto& n : {wmClass, wmInstance})
    if (!n.empty() && n.find('/') == std::string::npos) wanted.push_back(n);
  if (wanted.empty()) return {};
  auto dirs = applicationDirs();
  std::error_code ec;
  // Each pass covers every directory before the next, looser pass begins, so an exact match in a
  // later directory still wins over a case-insensitive match in an earlier one.
  for (const auto& dir : dirs)
    for (const auto& n : wanted)
      if (std::filesystem::is_regular_file(dir / (n + ".desktop"), ec)) return n;
  std::set<std::string> lowered;
  for (const auto& n : wanted) lowered.insert(lower(n));
  for (const auto& dir : dirs) {
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      if (path.extension() != ".desktop") continue;
      std::string id = path.stem().string();
      // The file's own stem is returned, not the window's class: class "Foo" matching foo.desktop
      // gives "foo".
      if (lowered.count(lower(id))) return id;
    }
  }
  for (const auto& dir : dirs) {
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      if (path.extension() != ".desktop") continue;
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) {
        // The value must equal the class or the instance exactly, case included; it starts after
        // the 15 characters of "StartupWMClass=".
        if (line.rfind("StartupWMClass=", 0) != 0) continue;
        const std::string v = line.substr(15);
        if (v == wmClass || v == wmInstance) return path.stem().string();
      }
    }
  }
  return {};
}

std::string flatpakAppIdFor(int32_t pid, const std::string& procRoot) {
  // A non-positive PID gives an empty ID without touching the file system.
  if (pid <= 0) return {};
  const std::filesystem::path proc = std::filesystem::path(procRoot) / std::to_string(pid);
  // The sandbox's own record; the application cannot change it.
  std::ifstream info(proc / "root" / ".flatpak-info");
  bool inApplication = false;
  for (std::string line; std::getline(info, line);) {
    // Trailing carriage returns are stripped so CRLF files still match. Each section header resets
    // the flag, so only a non-empty name= inside [Application] counts.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inApplication = line == "[Application]";
    } else if (inApplication && line.rfind("name=", 0) == 0 && line.size() > 5) {
      return line.substr(5);
    }
  }
  // The scope the sandbox was started in, e.g. app-flatpak-org.mozilla.firefox-4242.scope.
  std::ifstream cgroup(proc / "cgroup");
  const std::string prefix = "app-flatpak-", suffix = ".scope";
  for (std::string line; std::getline(cgroup, line);) {
    // Example: a line ending in app-flatpak-org.example.App-4242.scope is cut after the prefix and
    // at any following '/'. Then the suffix is removed and the digits after the last '-' are
    // dropped, giving org.example.App. Units without the suffix, without a dash, or with
    // non-digits after it are passed over.
    const size_t at = line.rfind(prefix);
    if (at == std::string::npos) continue;
    std::string unit = line.substr(at + prefix.size());
    unit = unit.substr(0, unit.find('/'));
    if (unit.size() <= suffix.size() ||
        unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    unit.resize(unit.size() - suffix.size());
    const size_t dash = unit.rfind('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == unit.size() ||
        unit.find_first_not_of("0123456789", dash + 1) != std::string::npos)
      continue;
    return unit.substr(0, dash);
  }
  return {};
}

IconImage scaleIcon(const uint32_t* argb, uint32_t width, uint32_t height, uint32_t size) {
  IconImage out;
  out.width = out.height = size;
  out.rgba.assign(size_t{size} * size * 4, 0);
  // Box filter over each destination pixel's footprint in the source (exact coverage
  // weights), which also handles enlarging.
  const double sx = static_cast<double>(width) / size, sy = static_cast<double>(height) / size;
  for (uint32_t y = 0; y < size; ++y) {
    const double y0 = y * sy, y1 = (y + 1) * sy;
    for (uint32_t x = 0; x < size; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx;
      double a = 0, r = 0, g = 0, b = 0, area = 0;
      // The loops start at the source cell holding the footprint's start and stop at its end or at
      // the source edge. Example of enlarging 16 to 32: sx is 0.5, and destination x = 1 covers
      // half of source pixel 0.
      for (uint32_t yy = static_cast<uint32_t>(y0); yy < height && yy < y1; ++yy) {
        const double wy = std::min<double>(yy + 1, y1) - std::max<double>(yy, y0);
        for (uint32_t xx = static_cast<uint32_t>(x0); xx < width && xx < x1; ++xx) {
          const double wx = std::min<double>(xx + 1, x1) - std::max<double>(xx, x0);
          const double wgt = wx * wy;
          if (wgt <= 0) continue;
          const uint32_t p = argb[size_t{yy} * width + xx];
          const double pa = (p >> 24) & 0xff;
          a += pa * wgt;
          r += ((p >> 16) & 0xff) * pa * wgt;
          g += ((p >> 8) & 0xff) * pa * wgt;
          b += (p & 0xff) * pa * wgt;
          area += wgt;
        }
      }
      uint8_t* o = &out.rgba[(size_t{y} * size + x) * 4];
      // Pixels with no coverage or zero total alpha keep the zeros of the initial fill in all four
      // channels.
      if (area <= 0 || a <= 0) continue;
      o[0] = static_cast<uint8_t>(std::lround(std::clamp(r / a, 0.0, 255.0)));
      o[1] = static_cast<uint8_t>(std::lround(std::clamp(g / a, 0.0, 255.0)));
      o[2] = static_cast<uint8_t>(std::lround(std::clamp(b / a, 0.0, 255.0)));
      o[3] = static_cast<uint8_t>(std::lround(std::clamp(a / area, 0.0, 255.0)));
    }
  }
  return out;
}

std::vector<X11Screen> x11Screens(const std::string& display) {
  std::vector<X11Screen> out;
  // DisplayCloser closes the connection on return. A display that cannot be opened gives an empty
  // list; otherwise each screen's index and pixel size are listed.
  std::unique_ptr<Display, DisplayCloser> d(
      XOpenDisplay(display.empty() ? nullptr : display.c_str()));
  if (!d) return out;
  for (int i = 0; i < ScreenCount(d.get()); ++i)
    out.push_back(
        {uint32_t(i), uint32_t(DisplayWidth(d.get(), i)), uint32_t(DisplayHeight(d.get(), i))});
  return out;
}

X11Workspace::X11Workspace(std::string display) : display_(std::move(display)) {}

std::vector<RunningApplication> X11Workspace::runningApplications() {
  std::vector<RunningApplication> apps;
  // Each call opens a fresh connection, so nothing carries over between calls. An empty display_
  // passes null, which makes Xlib use the default display.
  std::unique_ptr<Display, DisplayCloser> display(
      XOpenDisplay(display_.empty() ? nullptr : display_.c_str()));
  if (!display) return apps;
  Display* d = display.get();
  // Windows can vanish between listing and reading them; such errors are expected.
  auto previous = XSetErrorHandler(ignoreErrors);
  const Atoms atoms(d);
  const Window root = DefaultRootWindow(d);

  std::vector<Window> windows;
  Property list;
  // The client list is used only as a format-32 list of WINDOW type; otherwise the tree is walked
  // with stackingOrder.
  if (getProperty(d, root, atoms.clientList, list) && list.format == 32 && list.type == XA_WINDOW) {
    for (auto w : list.longs) windows.push_back(static_cast<Window>(w));
  } else {
    windows = stackingOrder(d, root);
  }

  std::map<int32_t, size_t> byPid;
  for (Window w : windows) {
    int32_t pid = 0;
    Property p;
    if (getProperty(d, w, atoms.pid, p, 1) && p.format == 32 && !p.longs.empty())
      pid = static_cast<int32_t>(p.longs[0]);
    // The X server knows the connection's process as this system sees it. A sandboxed
    // application (Flatpak) runs in a PID namespace of its own, and its _NET_WM_PID counts
    // in there, naming some other process here: then the server's PID is the one.
    const int32_t serverPid = pidFromXRes(d, w);
    // Example: the window says 12, the server says 4242, and 4242 lives in another PID namespace,
    // so 4242 is used. Windows with no PID from either source are skipped.
    if (pid <= 0 || (serverPid > 0 && serverPid != pid && inOtherPidNamespace(serverPid)))
      pid = serverPid;
    if (pid <= 0) continue;

    // Regular: a normal top-level window (no type means normal for a managed top-level
    // window without a transient owner) not shown as dock or desktop, not skipping the
    // taskbar.
    bool normal = true;
    Property type;
    // The first of normal, dock or desktop in the type list decides, and a list holding only other
    // types makes the window not regular. With no type at all, a transient-for owner makes it not
    // regular.
    if (getProperty(d, w, atoms.type, type) && type.format == 32 && !type.longs.empty()) {
      normal = false;
      for (auto t : type.longs) {
        if (t == atoms.normal) {
          normal = true;
          break;
        }
        if (t == atoms.dock || t == atoms.desktop) break;
      }
    } else {
      Window owner = None;
      if (XGetTransientForHint(d, w, &owner) && owner != None) normal = false;
    }
    Property state;
    if (normal && getProperty(d, w, atoms.state, state) && state.format == 32)
      for (auto s : state.longs)
        if (s == atoms.skipTaskbar) normal = false;

    // A PID's first window creates its entry and fixes its position and bundle identifier. A later
    // regular window only upgrades an Accessory entry, replacing name and icon where it has them.
    auto it = byPid.find(pid);
    if (it != byPid.end()) {
      auto& app = apps[it->second];
      if (normal && app.activationPolicy != ActivationPolicy::Regular) {
        // The process's regular window names it, not an earlier panel.
        app.activationPolicy = ActivationPolicy::Regular;
        if (auto n = windowName(d, w, atoms)) app.localizedName = n;
        if (auto icon = windowIcon(d, w, atoms)) app.icon = std::move(icon);
      }
      continue;
    }

    RunningApplication app;
    app.processIdentifier = pid;
    app.activationPolicy = normal ? ActivationPolicy::Regular : ActivationPolicy::Accessory;
    app.localizedName = windowName(d, w, atoms);
    // A sandboxed application is named by its Flatpak ID, which is its desktop entry's.
    std::string id = flatpakAppIdFor(pid);
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(d, w, &hint)) {
      const std::string instance = hint.res_name ? hint.res_name : "";
      const std::string cls = hint.res_class ? hint.res_class : "";
      if (id.empty()) id = desktopEntryIdFor(cls, instance);
      if (id.empty()) id = cls;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (!id.empty()) app.bundleIdentifier = id;
    app.icon = windowIcon(d, w, atoms);
    byPid.emplace(pid, apps.size());
    apps.push_back(std::move(app));
  }
  // The error handler is process-wide, so the previous one is put back before the connection
  // closes.
  XSetErrorHandler(previous);
  return apps;
}

}  // namespace tiralo::workspace
