// The generic parameter view on X11: a child window of the editor window on a connection of its
// own (as plug-in views have), watched by the main loop. Each row is a label above a bar; a
// click or drag on the bar sets the value.
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>

#include "platform/ui/ParameterView.h"

namespace tiralo::ui {
namespace {

// Layout: row i starts at kMargin + i*kRow, with its label baseline 12 below and its bar kBarTop
// below, kBarHeight tall.
constexpr int kMargin = 16, kRow = 44, kBarTop = 20, kBarHeight = 14, kWidth = 480;

class X11ParameterView : public ParameterView {
 public:
  X11ParameterView(EventLoop& loop, Display* d, ::Window parent, std::vector<SliderSpec> sliders,
                   std::function<void(size_t, float)> changed)
      : loop_(loop), d_(d), sliders_(std::move(sliders)), changed_(std::move(changed)) {
    // The parent's size sets the view's size; a failed query leaves zeros, so the defaults apply.
    XWindowAttributes a{};
    XGetWindowAttributes(d_, parent, &a);
    width_ = a.width > 0 ? a.width : kWidth;
    height_ = a.height > 0 ? a.height : kRow;
    const int screen = DefaultScreen(d_);
    win_ = XCreateSimpleWindow(d_, parent, 0, 0, unsigned(width_), unsigned(height_), 0,
                               BlackPixel(d_, screen), WhitePixel(d_, screen));
    // ButtonMotionMask reports motion only while a button is held, so drags set values but
    // hovering does not; StructureNotifyMask brings ConfigureNotify for resizes.
    XSelectInput(d_, win_, ExposureMask | ButtonPressMask | ButtonMotionMask | StructureNotifyMask);
    gc_ = XCreateGC(d_, win_, 0, nullptr);
    XMapWindow(d_, win_);
    XFlush(d_);
    // The callback captures this, so the destructor must unwatch before the view goes.
    watch_ = loop_.watchFd(ConnectionNumber(d_), [this](int) { drain(); });
  }
  ~X11ParameterView() override {
    // Unwatched first, so the loop cannot call drain on a view being destroyed; the connection is
    // closed last, after its resources are freed.
    loop_.unwatchFd(watch_);
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, win_);
    XCloseDisplay(d_);
  }

  // Its own connection: the close can reach the loop's connection while a click still waits
  // here. XSync reads whatever the server has queued for this one.
  void settle() override {
    XSync(d_, False);
    drain();
  }

  void setValue(size_t index, float value) override {
    // An out-of-range index is ignored, and an unchanged value skips the redraw.
    if (index >= sliders_.size() || sliders_[index].value == value) return;
    sliders_[index].value = value;
    draw();
  }

 private:
  void drain() {
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      // Redraws once per Expose series, on its last event.
      if (e.type == Expose && e.xexpose.count == 0) draw();
      if (e.type == ConfigureNotify) {
        // Tracks the size so the bar width follows the window.
        width_ = e.xconfigure.width;
        height_ = e.xconfigure.height;
      }
      if (e.type == ButtonPress) pointAt(e.xbutton.x, e.xbutton.y);
      if (e.type == MotionNotify) pointAt(e.xmotion.x, e.xmotion.y);
    }
  }
  void pointAt(int x, int y) {
    // Row from y: y=70 gives (70-16)/44 = 1, the second slider; y below kMargin is rejected first,
    // because y=5 would also truncate to row 0.
    const int row = (y - kMargin) / kRow;
    if (y < kMargin || row < 0 || size_t(row) >= sliders_.size()) return;
    SliderSpec& s = sliders_[size_t(row)];
    const int barWidth = std::max(1, width_ - 2 * kMargin);
    // x maps onto the bar: with width 480 the bar is 448 wide, so x=240 gives t = 224/448 = 0.5;
    // positions outside clamp to the ends.
    const float t = std::clamp(float(x - kMargin) / float(barWidth), 0.0f, 1.0f);
    s.value = s.minimum + t * (s.maximum - s.minimum);
    changed_(size_t(row), s.value);
    draw();
  }
  void draw() {
    const int screen = DefaultScreen(d_);
    XClearWindow(d_, win_);
    const int barWidth = std::max(1, width_ - 2 * kMargin);
    for (size_t i = 0; i < sliders_.size(); ++i) {
      const SliderSpec& s = sliders_[i];
      const int top = kMargin + int(i) * kRow;
      char value[32];
      std::snprintf(value, sizeof value, ": %.3g", double(s.value));
      const std::string text = s.label + value;
      XSetForeground(d_, gc_, BlackPixel(d_, screen));
      XDrawString(d_, win_, gc_, kMargin, top + 12, text.data(), int(text.size()));
      XDrawRectangle(d_, win_, gc_, kMargin, top + kBarTop, unsigned(barWidth), kBarHeight);
      const float range = s.maximum - s.minimum;
      // A zero or inverted range draws an empty bar.
      const float t = range > 0 ? std::clamp((s.value - s.minimum) / range, 0.0f, 1.0f) : 0.0f;
      XFillRectangle(d_, win_, gc_, kMargin, top + kBarTop, unsigned(t * float(barWidth)),
                     kBarHeight);
    }
    XFlush(d_);
  }

  EventLoop& loop_;
  Display* d_;
  std::vector<SliderSpec> sliders_;
  std::function<void(size_t, float)> changed_;
  ::Window win_ = 0;
  GC gc_{};
  int width_ = kWidth, height_ = kRow;
  uint64_t watch_ = 0;
};

}  // namespace

void parameterViewSize(const std::vector<SliderSpec>& sliders, int& width, int& height) {
  width = kWidth;
  // Height for n sliders: 3 sliders give 2*16 + 3*44 = 164.
  height = 2 * kMargin + int(sliders.size()) * kRow;
}

std::unique_ptr<ParameterView> createParameterView(EventLoop& loop, Window& parent,
                                                   const std::vector<SliderSpec>& sliders,
                                                   std::function<void(size_t, float)> changed) {
  // Each view opens its own connection, which it owns and closes in its destructor.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  return std::make_unique<X11ParameterView>(loop, d, ::Window(parent.nativeHandle()), sliders,
                                            std::move(changed));
}

}  // namespace tiralo::ui
