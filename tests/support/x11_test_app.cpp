// A stand-in desktop application for tests: maps one top-level X window with the name,
// class, PID property, window type and icon the test asks for, prints "READY" once the
// server has them, then stays until it is signalled.
//
//   x11-test-app [--name NAME] [--legacy-name NAME] [--class INSTANCE.CLASS]
//                [--pid N | --no-pid] [--type normal|dock|desktop|none] [--skip-taskbar]
//                [--icon WxH:AARRGGBB]... [--no-window] [--client-list-root]
//
// --client-list-root publishes _NET_CLIENT_LIST on the root with this window first, the
// way a window manager does, for tests of the client-list order.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string name, legacyName, instance, cls, type = "normal";
  long pid = getpid();
  bool setPid = true, skipTaskbar = false, window = true, clientListRoot = false;
  std::vector<unsigned long> icon;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--name") {
      name = next();
    } else if (a == "--legacy-name") {
      legacyName = next();
    } else if (a == "--class") {
      const std::string v = next();
      instance = v.substr(0, v.find('.'));
      cls = v.find('.') == std::string::npos ? v : v.substr(v.find('.') + 1);
    } else if (a == "--pid") {
      pid = std::strtol(next().c_str(), nullptr, 10);
    } else if (a == "--no-pid") {
      setPid = false;
    } else if (a == "--type") {
      type = next();
    } else if (a == "--skip-taskbar") {
      skipTaskbar = true;
    } else if (a == "--icon") {
      unsigned w = 0, h = 0, argb = 0;
      if (std::sscanf(next().c_str(), "%ux%u:%x", &w, &h, &argb) != 3) return 2;
      icon.push_back(w);
      icon.push_back(h);
      icon.insert(icon.end(), size_t{w} * h, argb);
    } else if (a == "--no-window") {
      window = false;
    } else if (a == "--client-list-root") {
      clientListRoot = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  if (window) {
    const Window root = DefaultRootWindow(d);
    Window w = XCreateSimpleWindow(d, root, 0, 0, 64, 64, 0, 0, 0);
    auto atom = [d](const char* n) { return XInternAtom(d, n, False); };
    const Atom utf8 = atom("UTF8_STRING");
    if (!name.empty())
      XChangeProperty(d, w, atom("_NET_WM_NAME"), utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(name.data()),
                      static_cast<int>(name.size()));
    if (!legacyName.empty()) XStoreName(d, w, legacyName.c_str());
    if (!cls.empty()) {
      XClassHint hint{instance.data(), cls.data()};
      XSetClassHint(d, w, &hint);
    }
    if (setPid)
      XChangeProperty(d, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    if (type != "none") {
      const std::string t = "_NET_WM_WINDOW_TYPE_" + std::string(type == "dock"      ? "DOCK"
                                                                 : type == "desktop" ? "DESKTOP"
                                                                                     : "NORMAL");
      Atom ta = atom(t.c_str());
      XChangeProperty(d, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&ta), 1);
    }
    if (skipTaskbar) {
      Atom s = atom("_NET_WM_STATE_SKIP_TASKBAR");
      XChangeProperty(d, w, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&s), 1);
    }
    if (!icon.empty())
      XChangeProperty(d, w, atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(icon.data()),
                      static_cast<int>(icon.size()));
    XMapWindow(d, w);
    if (clientListRoot)
      XChangeProperty(d, root, atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeAppend,
                      reinterpret_cast<const unsigned char*>(&w), 1);
  }
  XSync(d, False);
  std::printf("READY\n");
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int signo = 0;
  sigwait(&set, &signo);
  XCloseDisplay(d);
  return 0;
}
