/*
 * Captures one monitor of an X screen as NV12 frames and lists the screen's monitors, top-level
 * windows and owning processes. X11ScreenCaptureSystem opens short-lived connections for listings
 * and builds an X11ScreenStream. The stream's init() checks extensions and the visual and sets up
 * two shared-memory images. start() subscribes to damage, cursor, stacking and raw-motion events,
 * then starts a thread in run(). Each frame goes through produce(): grab the monitor, repaint
 * areas of windows owned by excluded processes from the wallpaper and other windows' contents,
 * blend the cursor, convert, then hand the sample to the FrameSink. A process-wide handler counts
 * X errors, and callers compare the counter around a request to spot its failure.
 */
#include "platform/capture/x11/X11ScreenCapture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/capture/x11/Nv12Converter.h"

namespace tiralo::screencap {

namespace {

// Windows come and go between a query and the next request; those errors are expected and
// counted, never fatal.
std::atomic<unsigned> gXErrors{0};
// Returning 0 lets Xlib go on. Callers read gXErrors before a request and compare after a round
// trip.
int countXError(Display*, XErrorEvent*) {
  gXErrors.fetch_add(1);
  return 0;
}
// Xlib's error handler is global, so it is set only once per process; both content() and init()
// call this.
void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(countXError); });
}

// The monotonic clock does not jump with wall-clock changes; it times frames and serves as
// mediaTime().
double monotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  // A result with no overlap has w or h at or below 0: {0,0,10,10} and {20,0,5,5} give x0 = 20, x1
  // = 10, so w = -10.
  Rect intersect(const Rect& o) const {
    const int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    const int x1 = std::min(x + w, o.x + o.w), y1 = std::min(y + h, o.y + o.h);
    return {x0, y0, x1 - x0, y1 - y0};
  }
};

struct Monitor {
  uint32_t id = 0;
  Rect rect;
  bool primary = false;
};

// The RandR monitors in the server's order; the whole screen as one when there are none.
std::vector<Monitor> queryMonitors(Display* d) {
  std::vector<Monitor> out;
  const int screen = DefaultScreen(d);
  int ev, er, major = 0, minor = 0;
  if (XRRQueryExtension(d, &ev, &er) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d, RootWindow(d, screen), True, &n);
    for (int i = 0; m && i < n; ++i)
      out.push_back({static_cast<uint32_t>(m[i].name),
                     {m[i].x, m[i].y, m[i].width, m[i].height},
                     m[i].primary != 0});
    if (m) XRRFreeMonitors(m);
  }
  // The fallback id is screen + 1, so screen 0 gives id 1.
  if (out.empty())
    out.push_back({static_cast<uint32_t>(screen + 1),
                   {0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)},
                   true});
  return out;
}

// The first primary monitor wins; otherwise the first one. The result is 0 only for an empty list.
uint32_t mainOf(const std::vector<Monitor>& ms) {
  for (const auto& m : ms)
    if (m.primary) return m.id;
  return ms.empty() ? 0 : ms.front().id;
}

bool hasProperty(Display* d, Window w, Atom prop) {
  Atom type = None;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // A length of 0 reads no data but still reports the type; type None means the property is
  // absent.
  const int rc = XGetWindowProperty(d, w, prop, 0, 0, False, AnyPropertyType, &type, &format, &n,
                                    &after, &data);
  if (data) XFree(data);
  return rc == Success && type != None;
}

// The client window of a top-level: itself when it carries WM_STATE, else the first descendant
// that does (a window manager's frame holds the client inside); itself when none does.
Window clientWindow(Display* d, Window top, Atom wmState) {
  if (hasProperty(d, top, wmState)) return top;
  std::vector<Window> level{top};
  // Searches breadth-first, at most three levels below top; a client nested deeper is not found,
  // and top is returned.
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      Window root, parent, *children = nullptr;
      unsigned n = 0;
      // A window destroyed since the last query fails here and is skipped.
      if (!XQueryTree(d, w, &root, &parent, &children, &n)) continue;
      for (unsigned i = 0; i < n; ++i) {
        if (hasProperty(d, children[i], wmState)) {
          const Window found = children[i];
          // Freed here because the loop is left early.
          XFree(children);
          return found;
        }
        next.push_back(children[i]);
      }
      if (children) XFree(children);
    }
    level.swap(next);
  }
  return top;
}

int32_t netWmPid(Display* d, Window w, Atom netWmPidAtom) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  int32_t pid = 0;
  // The value is accepted only as exactly one 32-bit CARDINAL. Xlib hands format-32 data back as
  // longs, hence the unsigned long read.
  if (XGetWindowProperty(d, w, netWmPidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success &&
      type == XA_CARDINAL && format == 32 && n == 1 && data)
    pid = static_cast<int32_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// The process of the client that created the window, from the X-Resource extension (many
// programs never set _NET_WM_PID).
int32_t clientPid(Display* d, Window w, bool haveXRes) {
  if (!haveXRes) return 0;
  // Asks for the PID of the client owning w. The first positive PID among the answers is kept, and
  // 0 means unknown.
  XResClientIdSpec client{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  int32_t pid = 0;
  if (XResQueryClientIds(d, 1, &client, &count, &ids) == Success) {
    for (long i = 0; i < count && pid <= 0; ++i) {
      const pid_t p = XResGetClientPid(&ids[i]);
      if (p > 0) pid = p;
    }
    XResClientIdsDestroy(count, ids);
  }
  return pid;
}

// Per-client PIDs need X-Resource 1.2 or later.
bool haveXResPids(Display* d) {
  int ev, er, major = 0, minor = 0;
  return XResQueryExtension(d, &ev, &er) && XResQueryVersion(d, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 2));
}

struct Owner {
  int32_t pid = 0;
  Window client = None;
};

// Tries _NET_WM_PID on the client window first. X-Resource is used only when that is missing or
// not positive.
Owner windowOwner(Display* d, Window top, bool haveXRes) {
  const Atom wmState = XInternAtom(d, "WM_STATE", False);
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  Owner o;
  o.client = clientWindow(d, top, wmState);
  o.pid = netWmPid(d, o.client, pidAtom);
  if (o.pid <= 0) o.pid = clientPid(d, o.client, haveXRes);
  return o;
}

// Only res_class is kept; content() stores it as bundleId. Both strings are freed either way.
std::string windowClass(Display* d, Window w) {
  XClassHint hint{nullptr, nullptr};
  std::string cls;
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_class) cls = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return cls;
}

// ----------------------------------------------------------------------------------------------

class X11ScreenStream;
// The stream the I/O error handler reports to. start() sets it, and the destructor clears it only
// if it still points at that stream.
std::atomic<X11ScreenStream*> gActiveStream{nullptr};
int onIoError(Display* d);

// image and image32 map the same segment, so a read through either lands in the same bytes.
struct ShmImage {
  XShmSegmentInfo info{};
  XImage* image = nullptr;    // the drawable depth of the root
  XImage* image32 = nullptr;  // 32-bit windows (ARGB visuals), same segment
  bool attached = false;
};

class X11ScreenStream : public ScreenStream {
 public:
  // Excluded applications are reduced to their PIDs, which refreshTree() matches against window
  // owners.
  X11ScreenStream(FrameSink& sink, const StreamConfig& config) : sink_(sink), config_(config) {
    for (const auto& app : config.excludedApplications) excludedPids_.insert(app.pid);
  }
  // The thread is joined before any X resource is freed, since run() uses d_ throughout.
  ~X11ScreenStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    X11ScreenStream* self = this;
    gActiveStream.compare_exchange_strong(self, nullptr);
    if (d_) {
      release(grab_);
      release(scratch_);
      XCloseDisplay(d_);
    }
  }

  // Must succeed before start(). Composite, DAMAGE, XFIXES and MIT-SHM are required, while
  // X-Resource is optional.
  bool init(const std::string& displayName, std::string& error) {
    installErrorHandler();
    d_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!d_) {
      error = "cannot open the X display " +
              std::string(XDisplayName(displayName.empty() ? nullptr : displayName.c_str()));
      return false;
    }
    screen_ = DefaultScreen(d_);
    root_ = RootWindow(d_, screen_);
    int ev, er, major, minor;
    if (!XCompositeQueryExtension(d_, &ev, &er)) return fail(error, "no Composite extension");
    if (!XDamageQueryExtension(d_, &damageEvent_, &er)) return fail(error, "no DAMAGE extension");
    if (!XFixesQueryExtension(d_, &fixesEvent_, &er)) return fail(error, "no XFIXES extension");
    if (!XShmQueryExtension(d_)) return fail(error, "no MIT-SHM extension");
    (void)major;
    (void)minor;
    haveXRes_ = haveXResPids(d_);
    Visual* visual = DefaultVisual(d_, screen_);
    const int depth = DefaultDepth(d_, screen_);
    // Only depth 24 or 32 with these masks passes, so the grabbed bytes come out in the B, G, R, X
    // order the converter reads.
    if ((depth != 24 && depth != 32) || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
      return fail(error, "the screen is not 24-bit true colour");
    bool found = false;
    // displayId must equal an id from queryMonitors, the same ids content() reports.
    for (const auto& m : queryMonitors(d_)) {
      if (m.id == config_.displayId) {
        monitor_ = m.rect;
        found = true;
        break;
      }
    }
    if (!found) return fail(error, "display " + std::to_string(config_.displayId) + " not found");
    const Rect screenRect{0, 0, DisplayWidth(d_, screen_), DisplayHeight(d_, screen_)};
    // Clipped to the screen so a grab never reaches outside the root; a monitor lying partly off
    // screen shrinks.
    monitor_ = monitor_.intersect(screenRect);
    if (monitor_.empty()) return fail(error, "the display lies outside the screen");
    XVisualInfo vi32;
    const bool have32 = XMatchVisualInfo(d_, screen_, 32, TrueColor, &vi32) != 0;
    // grab_ receives the whole monitor; scratch_ receives the pieces read while hiding excluded
    // windows. Both are monitor-sized.
    if (!makeShm(grab_, visual, depth, have32 ? vi32.visual : nullptr) ||
        !makeShm(scratch_, visual, depth, have32 ? vi32.visual : nullptr))
      return fail(error, "cannot set up shared memory with the X server");
    // The output size is the configured one; convert() scales whenever the monitor's size differs.
    converter_ = std::make_unique<Nv12Converter>(config_.width, config_.height);
    cursor_.reserve(64 * 64);
    return true;
  }

  bool start(std::string& error) override {
    if (!config_.width || !config_.height || config_.intervalTimescale <= 0) {
      error = "invalid stream configuration";
      return false;
    }
    // Only windows that may lie behind an excluded one need their own pixmaps; with nothing to
    // exclude the server need not keep every window off screen (and copy it back on each change).
    if (!excludedPids_.empty()) XCompositeRedirectSubwindows(d_, root_, CompositeRedirectAutomatic);
    // Bounding-box level gives one rectangle per notify; drainEvents() tests it against the
    // monitor.
    damage_ = XDamageCreate(d_, root_, XDamageReportBoundingBox);
    XFixesSelectCursorInput(d_, root_, XFixesDisplayCursorNotifyMask);
    selectRawMotion();
    rootPixmapAtom_ = XInternAtom(d_, "_XROOTPMAP_ID", False);
    XSelectInput(d_, root_, SubstructureNotifyMask | PropertyChangeMask);
    // Syncs so the setup requests have been processed before the thread starts.
    XSync(d_, False);
    // Set before the I/O handler is installed so the handler finds this stream.
    gActiveStream = this;
    XSetIOErrorHandler(onIoError);
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // Raw pointer motion wakes the idle stream; without XInput 2 the pointer is polled each tick.
  void selectRawMotion() {
    // Asks for XInput 2.0. On servers without it haveXI2_ stays false, and run() never idles on
    // the connection.
    int ev, er, major = 2, minor = 0;
    if (!XQueryExtension(d_, "XInputExtension", &xiOpcode_, &ev, &er) ||
        XIQueryVersion(d_, &major, &minor) != Success)
      return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    haveXI2_ = XISelectEvents(d_, root_, &mask, 1) == Success;
  }

  void connectionLost() { sink_.onStreamStopped("the connection to the X server was lost"); }
  Display* display() const { return d_; }

 private:
  struct Top {
    Window id;
    Rect outer;  // border included
    Rect inner;
    int depth;
    bool viewable;
    bool excluded;
  };

  static bool fail(std::string& error, const std::string& what) {
    error = what;
    return false;
  }

  // Makes a monitor-sized ZPixmap image over a private SysV segment that the server attaches. It
  // fails unless the server uses 32 bits per pixel.
  bool makeShm(ShmImage& s, Visual* visual, int depth, Visual* visual32) {
    s.image = XShmCreateImage(d_, visual, depth, ZPixmap, nullptr, &s.info, monitor_.w, monitor_.h);
    if (!s.image || s.image->bits_per_pixel != 32) return false;
    const size_t bytes = static_cast<size_t>(s.image->bytes_per_line) * s.image->height;
    s.info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s.info.shmid < 0) return false;
    s.info.shmaddr = static_cast<char*>(shmat(s.info.shmid, nullptr, 0));
    // Marked for removal at once, before the server is asked to attach it (Linux lets a marked
    // segment be attached while it exists): it goes away with the last process that maps it,
    // even when this one is killed while it waits for the server.
    shmctl(s.info.shmid, IPC_RMID, nullptr);
    if (s.info.shmaddr == reinterpret_cast<char*>(-1)) {
      s.info.shmaddr = nullptr;
      return false;
    }
    s.image->data = s.info.shmaddr;
    s.info.readOnly = False;
    const unsigned before = gXErrors.load();
    s.attached = XShmAttach(d_, &s.info);
    XSync(d_, False);
    // XShmAttach's errors arrive asynchronously, so the counter is compared only after the XSync
    // round trip.
    if (!s.attached || gXErrors.load() != before) return false;
    if (visual32) {
      // The 32-bit image gets a copy of the segment info and is laid over the same mapping.
      // Failing here is not fatal: image32 stays null, and paintFrom skips depth-32 windows.
      XShmSegmentInfo dummy = s.info;
      s.image32 =
          XShmCreateImage(d_, visual32, 32, ZPixmap, nullptr, &dummy, monitor_.w, monitor_.h);
      if (s.image32) s.image32->data = s.info.shmaddr;
    }
    return true;
  }

  // Undoes makeShm in reverse order. data is cleared before XDestroyImage so it does not free the
  // shared mapping. The final reset makes a second call harmless.
  void release(ShmImage& s) {
    if (s.attached) XShmDetach(d_, &s.info);
    if (s.image) {
      s.image->data = nullptr;
      XDestroyImage(s.image);
    }
    if (s.image32) {
      s.image32->data = nullptr;
      XDestroyImage(s.image32);
    }
    if (s.info.shmaddr) shmdt(s.info.shmaddr);
    s = ShmImage{};
  }

  // Rebuilds tops_ from the root's children in XQueryTree's bottom-to-top stacking order, keeping
  // InputOutput windows only. Owners are looked up only for viewable windows, and only when
  // something is excluded. Positive PIDs are cached per window; a window whose owner stays unknown
  // is looked up again on the next refresh.
  void refreshTree() {
    tops_.clear();
    if (!excludedPids_.empty()) refreshRootPixmap();
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, root_, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d_, children[i], &a) || a.c_class != InputOutput) continue;
      Top t;
      t.id = children[i];
      // Root coordinates: x 100, border 2, width 50 give inner x 102 width 50 and outer x 100
      // width 54.
      t.inner = {a.x + a.border_width, a.y + a.border_width, a.width, a.height};
      t.outer = {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
      t.depth = a.depth;
      t.viewable = a.map_state == IsViewable;
      t.excluded = false;
      if (t.viewable && !excludedPids_.empty()) {
        auto it = pidCache_.find(t.id);
        int32_t pid = it == pidCache_.end() ? 0 : it->second;
        if (pid <= 0) {
          pid = windowOwner(d_, t.id, haveXRes_).pid;
          if (pid > 0) pidCache_[t.id] = pid;
        }
        t.excluded = excludedPids_.count(pid) != 0;
      }
      tops_.push_back(t);
    }
    if (children) XFree(children);
  }

  // Reads one rectangle (root coordinates) of a window's own contents into the grab image.
  // Reads one rectangle (root coordinates) of a drawable whose origin lies at (ox, oy) into the
  // grab image.
  bool paintFrom(Drawable from, int depth, int ox, int oy, const Rect& r) {
    // The scratch image must match the drawable's depth; any other depth returns false without a
    // request.
    XImage* img = depth == 32 ? scratch_.image32
                              : (depth == DefaultDepth(d_, screen_) ? scratch_.image : nullptr);
    if (!img) return false;
    // The scratch image is reshaped to the rectangle, packed at r.w * 4 bytes per row. Callers
    // pass rectangles inside the monitor, which the segment was sized for.
    img->width = r.w;
    img->height = r.h;
    img->bytes_per_line = r.w * 4;
    const unsigned before = gXErrors.load();
    // A round trip: an error for this request has been handled when it returns.
    const Bool ok = XShmGetImage(d_, from, img, r.x - ox, r.y - oy, AllPlanes);
    if (!ok || gXErrors.load() != before) return false;
    const uint8_t* src = reinterpret_cast<const uint8_t*>(scratch_.info.shmaddr);
    uint8_t* dst = reinterpret_cast<uint8_t*>(grab_.info.shmaddr);
    const size_t dstStride = static_cast<size_t>(grab_.image->bytes_per_line);
    // Rows land at the rectangle's place in grab_, relative to the monitor origin: r.x 2000 on a
    // monitor at x 1920 starts 80 pixels, 320 bytes, into the row.
    for (int row = 0; row < r.h; ++row)
      std::memcpy(dst + static_cast<size_t>(r.y - monitor_.y + row) * dstStride +
                      static_cast<size_t>(r.x - monitor_.x) * 4,
                  src + static_cast<size_t>(row) * r.w * 4, static_cast<size_t>(r.w) * 4);
    return true;
  }

  // The desktop wallpaper as wallpaper setters publish it (_XROOTPMAP_ID), when it covers the
  // screen; the root is painted black without one.
  void refreshRootPixmap() {
    // Cleared first, so a missing or unsuitable property leaves no stale pixmap.
    rootPixmap_ = None;
    const Atom prop = XInternAtom(d_, "_XROOTPMAP_ID", False);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    Pixmap pm = None;
    if (XGetWindowProperty(d_, root_, prop, 0, 1, False, XA_PIXMAP, &type, &format, &n, &after,
                           &data) == Success &&
        type == XA_PIXMAP && format == 32 && n == 1 && data)
      pm = static_cast<Pixmap>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    if (pm == None) return;
    Window r;
    int x, y;
    unsigned w, h, border, depth;
    const unsigned before = gXErrors.load();
    // Used only when it reads without error, has the screen's depth, and reaches the monitor's far
    // edges, because paintFrom reads it at root coordinates with origin 0,0.
    if (XGetGeometry(d_, pm, &r, &x, &y, &w, &h, &border, &depth) && gXErrors.load() == before &&
        static_cast<int>(w) >= monitor_.x + monitor_.w &&
        static_cast<int>(h) >= monitor_.y + monitor_.h &&
        static_cast<int>(depth) == DefaultDepth(d_, screen_))
      rootPixmap_ = pm;
  }

  // Paints the area of each excluded window again from what lies below and above it.
  void hideExcluded() {
    // Each excluded window's outer area on the monitor is first filled from the wallpaper, or
    // black. Then every viewable non-excluded window overlapping it is read from its own contents,
    // lowest first, so higher windows end up on top. Reading covered windows relies on the
    // Composite redirection start() sets up when something is excluded.
    uint8_t* dst = reinterpret_cast<uint8_t*>(grab_.info.shmaddr);
    const size_t dstStride = static_cast<size_t>(grab_.image->bytes_per_line);
    for (const Top& e : tops_) {
      if (!e.viewable || !e.excluded) continue;
      const Rect r = e.outer.intersect(monitor_);
      if (r.empty()) continue;
      if (rootPixmap_ == None || !paintFrom(rootPixmap_, DefaultDepth(d_, screen_), 0, 0, r)) {
        for (int row = 0; row < r.h; ++row)
          std::memset(dst + static_cast<size_t>(r.y - monitor_.y + row) * dstStride +
                          static_cast<size_t>(r.x - monitor_.x) * 4,
                      0, static_cast<size_t>(r.w) * 4);
      }
      for (const Top& w : tops_) {
        if (!w.viewable || w.excluded) continue;
        const Rect s = w.inner.intersect(r);
        if (!s.empty()) paintFrom(w.id, w.depth, w.inner.x, w.inner.y, s);
      }
    }
  }

  // XFixes returns pixels as unsigned longs holding 32-bit ARGB, hence the narrowing copy. Without
  // an image, cursorW_ becomes 0 and drawCursor() draws nothing.
  void refreshCursor() {
    XFixesCursorImage* ci = XFixesGetCursorImage(d_);
    if (!ci) {
      cursorW_ = cursorH_ = 0;
      return;
    }
    const size_t n = static_cast<size_t>(ci->width) * ci->height;
    // Grows only for a cursor larger than the capacity already reserved, 64x64 from init().
    if (n > cursor_.capacity()) cursor_.reserve(n);
    cursor_.resize(n);
    for (size_t i = 0; i < n; ++i) cursor_[i] = static_cast<uint32_t>(ci->pixels[i]);
    cursorW_ = ci->width;
    cursorH_ = ci->height;
    hotX_ = ci->xhot;
    hotY_ = ci->yhot;
    XFree(ci);
  }

  // Premultiplied ARGB over the picture.
  void drawCursor() {
    // The cursor's corner is the pointer minus the hotspot; only its part on the monitor is
    // blended. Premultiplied, so out = src + dst * (255 - a) / 255: black at a = 128 over 200
    // gives 200 * 127 / 255 = 99.
    if (!config_.showsCursor || !cursorW_) return;
    const Rect c{pointerX_ - hotX_, pointerY_ - hotY_, cursorW_, cursorH_};
    const Rect r = c.intersect(monitor_);
    if (r.empty()) return;
    uint8_t* dst = reinterpret_cast<uint8_t*>(grab_.info.shmaddr);
    const size_t dstStride = static_cast<size_t>(grab_.image->bytes_per_line);
    for (int y = r.y; y < r.y + r.h; ++y) {
      uint8_t* row = dst + static_cast<size_t>(y - monitor_.y) * dstStride;
      for (int x = r.x; x < r.x + r.w; ++x) {
        const uint32_t p = cursor_[static_cast<size_t>(y - c.y) * cursorW_ + (x - c.x)];
        const uint32_t a = p >> 24;
        if (!a) continue;
        uint8_t* px = row + static_cast<size_t>(x - monitor_.x) * 4;
        for (int ch = 0; ch < 3; ++ch) {
          // ch 0, 1, 2 take the B, G, R bytes of the ARGB value, matching the grab's byte order.
          const uint32_t s = (p >> (8 * ch)) & 0xff;
          px[ch] = static_cast<uint8_t>(s + px[ch] * (255 - a) / 255);
        }
      }
    }
  }

  // At least 1x1, so a pointer without a cursor image still counts when its hotspot is on the
  // monitor.
  bool cursorTouchesMonitor(int x, int y) const {
    const Rect c{x - hotX_, y - hotY_, std::max(cursorW_, 1), std::max(cursorH_, 1)};
    return !c.intersect(monitor_).empty();
  }

  // An absolute monotonic deadline, retried after signals, so an interrupted sleep neither drifts
  // nor ends early.
  static void sleepUntil(double t) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }

  // Takes in every queued event: what changed on the monitor, the stacking, the cursor.
  void drainEvents() {
    // changed_ means a frame is due, treeDirty_ that produce() must re-read the windows, and
    // cursorDirty_ the cursor image. Damage off the monitor is still acknowledged but sets
    // nothing.
    bool damaged = false;
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == damageEvent_ + XDamageNotify) {
        const auto* de = reinterpret_cast<XDamageNotifyEvent*>(&ev);
        damaged = true;
        const Rect area{de->area.x, de->area.y, de->area.width, de->area.height};
        if (!area.intersect(monitor_).empty()) changed_ = true;
      } else if (ev.type == fixesEvent_ + XFixesCursorNotify) {
        cursorDirty_ = changed_ = true;
      } else if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode_) {
        pointerMoved_ = true;  // raw motion: where to, the pointer query tells
      } else if (ev.type == PropertyNotify) {
        if (ev.xproperty.atom == rootPixmapAtom_) treeDirty_ = changed_ = true;
      } else if (ev.type == DestroyNotify) {
        // The cached PID goes with the window, since its id can come back for another one.
        pidCache_.erase(ev.xdestroywindow.window);
        treeDirty_ = changed_ = true;
      } else if (ev.type == ReparentNotify) {
        pidCache_.erase(ev.xreparent.window);
        treeDirty_ = changed_ = true;
      } else if (ev.type == CreateNotify || ev.type == MapNotify || ev.type == UnmapNotify ||
                 ev.type == ConfigureNotify || ev.type == CirculateNotify ||
                 ev.type == GravityNotify) {
        treeDirty_ = changed_ = true;
      }
    }
    // Subtracting all damage resets the damage region, so the next change is reported again.
    if (damaged) XDamageSubtract(d_, damage_, None, None);
  }

  // A move counts as a change only when the cursor at the old or the new position overlaps the
  // monitor, so motion on other monitors makes no frame.
  void queryPointer() {
    pointerMoved_ = false;
    Window r, c;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    if (XQueryPointer(d_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask) &&
        (rx != pointerX_ || ry != pointerY_)) {
      if (cursorTouchesMonitor(rx, ry) || cursorTouchesMonitor(pointerX_, pointerY_))
        changed_ = true;
      pointerX_ = rx;
      pointerY_ = ry;
    }
  }

  // Frames on a steady grid of the frame interval, only when something changed, and at least
  // once a second. While nothing changes the thread sleeps on the connection, woken by raw
  // pointer motion (XInput 2), and looks at the pointer every 100 ms.
  void run() {
    // The frame interval in seconds, e.g. 1/60 gives about 16.7 ms. The three times below start
    // far in the past, so the first pass grabs at once.
    const double period = static_cast<double>(config_.intervalNumerator) /
                          static_cast<double>(config_.intervalTimescale);
    const double origin = monotonicSeconds();
    double lastFrame = -1e9, lastTick = -1e9, lastDelivered = -1e9;
    bool havePicture = false;
    changed_ = treeDirty_ = cursorDirty_ = true;
    while (!stop_) {
      drainEvents();
      double now = monotonicSeconds();
      // Idling requires XInput 2. Without it every pass takes the tick path, which polls the
      // pointer on each tick.
      if (!changed_ && !pointerMoved_ && haveXI2_ && now - lastFrame < 1.0) {
        // Idle: wait for an event, the once-a-second frame, or (every 100 ms) a stop request.
        if (XPending(d_)) continue;
        // At most 100 ms, less when the once-a-second frame is nearer; poll's timeout is at least
        // 1 ms.
        const double wait = std::min(lastFrame + 1.0 - now, 0.1);
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        // Warped pointers make no raw motion: a look every 100 ms finds them too.
        if (poll(&p, 1, std::max(1, static_cast<int>(wait * 1000))) == 0 && config_.showsCursor)
          queryPointer();
        continue;
      }
      // The next tick of the grid after the last frame's.
      double tick = origin + std::ceil((now - origin) / period) * period;
      // Keeps frames at least half a period apart: when now is exactly the last tick, 1.00 with
      // period 0.02, ceil gives 1.00 again, moved on to 1.02.
      if (tick < lastTick + 0.5 * period) tick += period;
      sleepUntil(tick);
      if (stop_) break;
      drainEvents();
      if (config_.showsCursor) queryPointer();
      now = monotonicSeconds();
      // Nothing new after the wait, and a frame within the last second: no frame this tick.
      if (!changed_ && now - lastFrame < 1.0) continue;
      lastFrame = now;
      lastTick = tick;
      // Nothing changed for a second: the last picture again, without grabbing it anew.
      if (changed_ || !havePicture) {
        changed_ = false;
        // A failed grab leaves changed_ set, so the next tick tries again and nothing is delivered
        // now.
        havePicture = produce();
        if (!havePicture) continue;
      }
      // Frames reach the handler evenly: one made quickly after a slow one waits a little
      // rather than arriving early and being dropped.
      if (monotonicSeconds() - lastDelivered < 0.9 * period)
        sleepUntil(lastDelivered + 0.9 * period);
      lastDelivered = monotonicSeconds();
      // sample_ points into the converter's planes, which the next produce() on this thread
      // overwrites.
      sink_.onSample(sample_);
    }
  }

  // Tree and cursor are refreshed if flagged. The monitor is read at its root position in one
  // request, then events that came with the reply are drained, the tree is refreshed again if
  // needed, excluded areas are repaired, the cursor is drawn and the picture converted. Finally
  // sample_ is filled.
  bool produce() {
    if (treeDirty_) refreshTree();
    if (cursorDirty_ && config_.showsCursor) refreshCursor();
    treeDirty_ = cursorDirty_ = false;
    grab_.image->width = monitor_.w;
    grab_.image->height = monitor_.h;
    const unsigned before = gXErrors.load();
    if (!XShmGetImage(d_, root_, grab_.image, monitor_.x, monitor_.y, AllPlanes) ||
        gXErrors.load() != before) {
      changed_ = true;  // the screen changed under us; the next tick tries again
      return false;
    }
    // Events that came before the picture's reply are queued by now: a window mapped just before
    // the grab is known before its area is painted over.
    drainEvents();
    if (treeDirty_) {
      refreshTree();
      treeDirty_ = false;
    }
    hideExcluded();
    drawCursor();
    converter_->convert(reinterpret_cast<const uint8_t*>(grab_.info.shmaddr),
                        static_cast<size_t>(grab_.image->bytes_per_line), monitor_.w, monitor_.h);
    sample_.width = converter_->width();
    sample_.height = converter_->height();
    // Luma first, then interleaved CbCr, both at the padded stride.
    sample_.planeCount = 2;
    sample_.planeBase[0] = converter_->luma();
    sample_.planeBase[1] = converter_->chroma();
    sample_.bytesPerRow[0] = converter_->lumaStride();
    sample_.bytesPerRow[1] = converter_->chromaStride();
    sample_.planeHeight[0] = converter_->lumaRows();
    sample_.planeHeight[1] = converter_->chromaRows();
    return true;
  }

  FrameSink& sink_;
  StreamConfig config_;
  std::set<int32_t> excludedPids_;
  Display* d_ = nullptr;
  int screen_ = 0;
  Window root_ = None;
  bool haveXRes_ = false;
  int damageEvent_ = 0;
  int fixesEvent_ = 0;
  Damage damage_ = None;
  Rect monitor_;
  ShmImage grab_;
  ShmImage scratch_;
  std::unique_ptr<Nv12Converter> converter_;
  std::vector<Top> tops_;
  // Owner PIDs of top-level windows, kept across refreshes and dropped on destroy or reparent.
  std::unordered_map<Window, int32_t> pidCache_;
  std::vector<uint32_t> cursor_;
  int cursorW_ = 0, cursorH_ = 0, hotX_ = 0, hotY_ = 0;
  // Far off screen at first, so the first pointer query always counts as a move.
  int pointerX_ = -100000, pointerY_ = -100000;
  int xiOpcode_ = -1;
  Pixmap rootPixmap_ = None;
  Atom rootPixmapAtom_ = None;
  bool haveXI2_ = false;
  // run() sets the first three again before its loop.
  bool changed_ = true, treeDirty_ = true, cursorDirty_ = true, pointerMoved_ = true;
  ScreenSample sample_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Xlib calls this when the connection dies. The sink hears of it only when the dead display is the
// active stream's, then the process exits.
int onIoError(Display* d) {
  X11ScreenStream* s = gActiveStream.load();
  if (s && s->display() == d) s->connectionLost();
  // Xlib cannot go on with a dead connection.
  _exit(1);
}

}  // namespace

X11ScreenCaptureSystem::X11ScreenCaptureSystem(const char* displayName)
    : displayName_(displayName ? displayName : "") {}

X11ScreenCaptureSystem::~X11ScreenCaptureSystem() = default;

// Lists monitors, with pixel size equal to size, then each InputOutput top-level window. Windows
// are grouped by owner PID: a PID's first window adds its application, with the client's class as
// bundleId, and a later window fills an empty bundleId. Windows without a known PID get no owner.
// The main display id is cached too.
bool X11ScreenCaptureSystem::content(std::optional<ScreenContent>& out, std::string& error) {
  installErrorHandler();
  Display* d = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
  if (!d) {
    error = "cannot open the X display " +
            std::string(XDisplayName(displayName_.empty() ? nullptr : displayName_.c_str()));
    return false;
  }
  ScreenContent c;
  const auto monitors = queryMonitors(d);
  for (const auto& m : monitors) {
    ScreenDisplay disp;
    disp.id = m.id;
    disp.width = m.rect.w;
    disp.height = m.rect.h;
    disp.hasMode = true;  // X has no points: the pixel size is the size
    disp.pixelWidth = m.rect.w;
    disp.pixelHeight = m.rect.h;
    c.displays.push_back(disp);
  }
  mainId_ = mainOf(monitors);
  haveMain_ = true;

  const bool haveXRes = haveXResPids(d);
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    std::unordered_map<int32_t, size_t> appIndex;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a) || a.c_class != InputOutput) continue;
      const Owner o = windowOwner(d, children[i], haveXRes);
      ScreenWindow w;
      w.id = children[i];
      if (o.pid > 0) {
        const std::string cls = windowClass(d, o.client);
        auto it = appIndex.find(o.pid);
        if (it == appIndex.end()) {
          appIndex[o.pid] = c.applications.size();
          c.applications.push_back({o.pid, cls});
        } else if (c.applications[it->second].bundleId.empty()) {
          c.applications[it->second].bundleId = cls;
        }
        w.owner = c.applications[appIndex[o.pid]];
      }
      c.windows.push_back(w);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  out = std::move(c);
  return true;
}

// Worked out once, by content() or by one extra connection here. If the display cannot be opened,
// mainId_ stays as it was and is not tried again.
uint32_t X11ScreenCaptureSystem::mainDisplayId() {
  if (!haveMain_) {
    Display* d = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (d) {
      mainId_ = mainOf(queryMonitors(d));
      XCloseDisplay(d);
    }
    haveMain_ = true;
  }
  return mainId_;
}

double X11ScreenCaptureSystem::mediaTime() { return monotonicSeconds(); }

// The stream comes back initialised but not started; start() begins capture.
std::unique_ptr<ScreenStream> X11ScreenCaptureSystem::createStream(const StreamConfig& config,
                                                                   FrameSink& sink,
                                                                   std::string& error) {
  auto s = std::make_unique<X11ScreenStream>(sink, config);
  if (!s->init(displayName_, error)) return nullptr;
  return s;
}

}  // namespace tiralo::screencap
