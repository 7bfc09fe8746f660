#include "platform/events/x11/X11EventSystem.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

namespace tiralo::events::x11 {
namespace {

// Host virtual key code -> the XKB key name of the same physical position. Aliases that
// some keymaps use instead (LMTA for LWIN, ...) are resolved through the server's alias list.
constexpr std::pair<uint16_t, const char*> kKeyNames[] = {
    {0, "AC01"},   {1, "AC02"},   {2, "AC03"},   {3, "AC04"},   {4, "AC06"},   {5, "AC05"},
    {6, "AB01"},   {7, "AB02"},   {8, "AB03"},   {9, "AB04"},   {11, "AB05"},  {12, "AD01"},
    {13, "AD02"},  {14, "AD03"},  {15, "AD04"},  {16, "AD06"},  {17, "AD05"},  {31, "AD09"},
    {32, "AD07"},  {34, "AD08"},  {35, "AD10"},  {37, "AC09"},  {38, "AC07"},  {40, "AC08"},
    {45, "AB06"},  {46, "AB07"},  {18, "AE01"},  {19, "AE02"},  {20, "AE03"},  {21, "AE04"},
    {22, "AE06"},  {23, "AE05"},  {24, "AE12"},  {25, "AE09"},  {26, "AE07"},  {27, "AE11"},
    {28, "AE08"},  {29, "AE10"},  {30, "AD12"},  {33, "AD11"},  {39, "AC11"},  {41, "AC10"},
    {42, "BKSL"},  {43, "AB08"},  {44, "AB10"},  {47, "AB09"},  {50, "TLDE"},  {10, "LSGT"},
    {94, "AB11"},  {93, "AE13"},  {36, "RTRN"},  {48, "TAB"},   {49, "SPCE"},  {51, "BKSP"},
    {53, "ESC"},   {117, "DELE"}, {114, "INS"},  {55, "LWIN"},  {54, "RWIN"},  {56, "LFSH"},
    {57, "CAPS"},  {58, "LALT"},  {59, "LCTL"},  {60, "RTSH"},  {61, "RALT"},  {62, "RCTL"},
    {63, "FN"},    {115, "HOME"}, {116, "PGUP"}, {119, "END"},  {121, "PGDN"}, {123, "LEFT"},
    {124, "RGHT"}, {125, "DOWN"}, {126, "UP"},   {122, "FK01"}, {120, "FK02"}, {99, "FK03"},
    {118, "FK04"}, {96, "FK05"},  {97, "FK06"},  {98, "FK07"},  {100, "FK08"}, {101, "FK09"},
    {109, "FK10"}, {103, "FK11"}, {111, "FK12"}, {105, "FK13"}, {107, "FK14"}, {113, "FK15"},
    {106, "FK16"}, {64, "FK17"},  {79, "FK18"},  {80, "FK19"},  {90, "FK20"},  {65, "KPDL"},
    {67, "KPMU"},  {69, "KPAD"},  {71, "NMLK"},  {75, "KPDV"},  {76, "KPEN"},  {78, "KPSU"},
    {81, "KPEQ"},  {82, "KP0"},   {83, "KP1"},   {84, "KP2"},   {85, "KP3"},   {86, "KP4"},
    {87, "KP5"},   {88, "KP6"},   {89, "KP7"},   {91, "KP8"},   {92, "KP9"},
};

// Modifier flags kept as held keys: each flag's keys (host codes), the first one pressed
// when the flag is set without any of them down.
struct FlagKeys {
  uint64_t flag;
  uint16_t keys[2];
};
constexpr FlagKeys kFlagKeys[] = {{flag::kShift, {56, 60}},
                                  {flag::kControl, {59, 62}},
                                  {flag::kAlternate, {58, 61}},
                                  {flag::kCommand, {55, 54}}};
constexpr uint16_t kCapsLock = 57;

std::string keyName(const char name[XkbKeyNameLength]) {
  return std::string(name, strnlen(name, XkbKeyNameLength));
}

// Errors such as a keycode the server refuses are not fatal here: the event is just lost.
int ignoreError(Display*, XErrorEvent*) { return 0; }
// Called before the exit handler; the exit handler below keeps the process alive.
int ignoreIOError(Display*) { return 0; }

unsigned xButton(ButtonKind kind) {
  switch (kind) {
    case ButtonKind::Center:
      return 2;
    case ButtonKind::Right:
      return 3;
    case ButtonKind::Left:
      break;
  }
  return 1;
}

}  // namespace

X11EventSystem::~X11EventSystem() {
  if (dpy_ && !dead_) XCloseDisplay(dpy_);
}

void X11EventSystem::onConnectionLost(Display*, void* self) {
  // The Display stays allocated (Xlib still refers to it while unwinding); only flagged.
  static_cast<X11EventSystem*>(self)->dead_ = true;
}

bool X11EventSystem::connect() {
  XSetErrorHandler(ignoreError);
  XSetIOErrorHandler(ignoreIOError);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  int event, error, major, minor;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
    XCloseDisplay(dpy);
    return false;
  }
  XSetIOErrorExitHandler(dpy, onConnectionLost, this);
  dpy_ = dpy;  // a lost earlier Display is left behind on purpose (see onConnectionLost)
  dead_ = false;
  down_.clear();
  carry1_ = carry2_ = 0;
  // Our own events must not wait behind another client's server grab.
  XTestGrabControl(dpy_, True);
  loadKeymap();
  releaseLeftovers();
  return true;
}

void X11EventSystem::releaseLeftovers() {
  // Input posted through XTEST stays down when its poster dies without letting go (SIGKILL);
  // the server's XTEST devices show it. Anything they hold when we connect is such a leftover.
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(dpy_, &count);
  if (!devices) return;
  for (int i = 0; i < count; ++i) {
    const std::string name = devices[i].name ? devices[i].name : "";
    const bool keyboard = name == "Virtual core XTEST keyboard";
    if (!keyboard && name != "Virtual core XTEST pointer") continue;
    XDevice* dev = XOpenDevice(dpy_, devices[i].id);
    if (!dev) continue;
    if (XDeviceState* state = XQueryDeviceState(dpy_, dev)) {
      const XInputClass* cls = state->data;
      for (int c = 0; c < state->num_classes; ++c) {
        if (cls->c_class == KeyClass) {
          const auto* keys = reinterpret_cast<const XKeyState*>(cls);
          for (int kc = 8; kc < 256; ++kc)
            if (keys->keys[kc / 8] & (1 << (kc % 8)))
              XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
        } else if (cls->c_class == ButtonClass) {
          const auto* buttons = reinterpret_cast<const XButtonState*>(cls);
          for (int b = 1; b < buttons->num_buttons && b < 256; ++b)
            if (buttons->buttons[b / 8] & (1 << (b % 8)))
              XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
        }
        cls =
            reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(cls) + cls->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(dpy_, dev);
  }
  XFreeDeviceList(devices);
  XSync(dpy_, False);
}

void X11EventSystem::loadKeymap() {
  keycodes_.clear();
  XkbDescPtr desc = XkbGetMap(dpy_, 0, XkbUseCoreKbd);
  if (!desc) return;
  if (XkbGetNames(dpy_, XkbKeyNamesMask | XkbKeyAliasesMask, desc) == Success && desc->names &&
      desc->names->keys) {
    std::map<std::string, unsigned> byName;
    for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
      const std::string name = keyName(desc->names->keys[kc].name);
      if (!name.empty()) byName.emplace(name, kc);
    }
    for (int i = 0; i < desc->names->num_key_aliases && desc->names->key_aliases; ++i) {
      const auto& a = desc->names->key_aliases[i];
      const auto real = byName.find(keyName(a.real));
      if (real != byName.end()) byName.emplace(keyName(a.alias), real->second);
    }
    for (const auto& [code, name] : kKeyNames) {
      const auto it = byName.find(name);
      if (it != byName.end()) keycodes_[code] = it->second;
    }
  }
  XkbFreeKeyboard(desc, 0, True);
}

bool X11EventSystem::isTrusted() {
  if (connected()) XSync(dpy_, False);  // notices a server that went away
  if (!connected()) connect();
  return connected();
}

double X11EventSystem::now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int X11EventSystem::toCoordinate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -32768.0) return -32768;
  if (v >= 32767.0) return 32767;
  return static_cast<int>(std::lround(v));
}

unsigned X11EventSystem::keycodeFor(uint16_t keyCode) const {
  const auto it = keycodes_.find(keyCode);
  return it == keycodes_.end() ? 0 : it->second;
}

bool X11EventSystem::moveTo(Point p) {
  if (!connected()) return false;
  return XTestFakeMotionEvent(dpy_, -1, toCoordinate(p.x), toCoordinate(p.y), CurrentTime);
}

bool X11EventSystem::pointerMove(Point p, std::optional<ButtonKind>, int64_t, uint64_t) {
  // A drag is motion while the button is down; the server knows which one is.
  return moveTo(p);
}

bool X11EventSystem::mouseButton(ButtonKind kind, int64_t, bool down, int64_t, Point p,
                                 uint64_t flags) {
  if (!connected()) return false;
  applyModifierFlags(flags);
  // X keeps no click count: quick presses at one place are what makes a double click.
  moveTo(p);
  return XTestFakeButtonEvent(dpy_, xButton(kind), down, CurrentTime);
}

void X11EventSystem::wheel(int64_t& carry, int32_t pixels, unsigned positiveButton,
                           unsigned negativeButton) {
  carry += pixels;
  int64_t clicks = carry / kPixelsPerWheelClick;
  carry -= clicks * kPixelsPerWheelClick;
  if (clicks > kMaxWheelClicks || clicks < -kMaxWheelClicks) {
    clicks = clicks > 0 ? kMaxWheelClicks : -kMaxWheelClicks;
    carry = 0;
  }
  const unsigned button = clicks > 0 ? positiveButton : negativeButton;
  for (int64_t i = 0; i < (clicks > 0 ? clicks : -clicks); ++i) {
    XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
  }
}

bool X11EventSystem::scrollPixels(int32_t wheel1, int32_t wheel2, uint64_t flags) {
  if (!connected()) return false;
  applyModifierFlags(flags);
  // Positive wheel values scroll up and left: X buttons 4 and 6.
  wheel(carry1_, wheel1, 4, 5);
  wheel(carry2_, wheel2, 6, 7);
  return true;
}

void X11EventSystem::fakeKey(unsigned keycode, bool down) {
  XTestFakeKeyEvent(dpy_, keycode, down, CurrentTime);
  if (down)
    down_.insert(keycode);
  else
    down_.erase(keycode);
}

void X11EventSystem::applyModifierFlags(uint64_t flags) {
  for (const auto& group : kFlagKeys) {
    bool anyDown = false;
    for (const uint16_t k : group.keys) {
      const unsigned kc = keycodeFor(k);
      if (!kc || !down_.count(kc)) continue;
      if (flags & group.flag)
        anyDown = true;
      else
        fakeKey(kc, false);
    }
    if ((flags & group.flag) && !anyDown) {
      for (const uint16_t k : group.keys) {
        if (const unsigned kc = keycodeFor(k)) {
          fakeKey(kc, true);
          break;
        }
      }
    }
  }
}

void X11EventSystem::applyCapsLock(uint64_t flags) {
  XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, (flags & flag::kAlphaShift) ? LockMask : 0);
}

bool X11EventSystem::key(uint16_t keyCode, bool down, uint64_t flags) {
  if (!connected()) return false;
  const unsigned kc = keycodeFor(keyCode);
  if (!kc) return false;
  bool isModifier = keyCode == kCapsLock;
  for (const auto& group : kFlagKeys)
    for (const uint16_t k : group.keys) isModifier = isModifier || k == keyCode;
  if (!isModifier) applyModifierFlags(flags);
  fakeKey(kc, down);
  if (keyCode == kCapsLock) applyCapsLock(flags);
  return true;
}

std::optional<Point> X11EventSystem::pointerPosition() {
  if (!connected()) return std::nullopt;
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask;
  if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask))
    return std::nullopt;
  return Point{static_cast<double>(rx), static_cast<double>(ry)};
}

void X11EventSystem::sync() {
  if (connected()) XSync(dpy_, False);
}

}  // namespace tiralo::events::x11
