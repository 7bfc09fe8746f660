#include "inject/Injector.h"

#include <cmath>
#include <optional>

#include "inject/KeyMap.h"

namespace tiralo::inject {

bool Injector::queryTrust() {
  trusted = system_.isTrusted();
  trustCheckedAt = system_.now();
  return trusted;
}

bool Injector::trustGate() {
  const double age = system_.now() - trustCheckedAt;
  if (age >= kTrustMaxAge || age < 0) queryTrust();
  return trusted;
}

events::ButtonKind Injector::buttonKind(int64_t number) {
  switch (number) {
    case 1:
      return events::ButtonKind::Center;
    case 2:
      return events::ButtonKind::Right;
    default:
      return events::ButtonKind::Left;
  }
}

int32_t Injector::wheelValue(double delta) {
  const double v = -delta;
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);  // truncates toward zero
}

void Injector::move(Point p) {
  lastPoint = p;
  if (heldButtons.empty()) {
    system_.pointerMove(p, std::nullopt, 0, flags);
    return;
  }
  const int64_t c = *heldButtons.begin();
  system_.pointerMove(p, buttonKind(c), c, flags);
}

void Injector::button(int64_t number, bool down, Point p) {
  lastPoint = p;
  if (down) {
    const double now = system_.now();
    if (std::fabs(p.x - lastClickPoint.x) < kClickDistance && number == lastClickButton &&
        std::fabs(p.y - lastClickPoint.y) < kClickDistance && now - lastClickAt < kClickInterval)
      clickState = std::min<int64_t>(clickState + 1, 3);
    else
      clickState = 1;
    lastClickButton = number;
    lastClickAt = now;
    lastClickPoint = p;
    heldButtons.insert(number);
  } else {
    heldButtons.erase(number);
  }
  system_.mouseButton(buttonKind(number), number, down, clickState, p, flags);
}

void Injector::scroll(Point p, double dx, double dy) {
  move(p);
  system_.scrollPixels(wheelValue(dy), wheelValue(dx), flags);
}

bool Injector::key(std::string_view code, bool down) {
  const auto k = lookupKeyCode(code);
  if (!k) return false;
  if (const auto f = lookupModifierFlag(*k)) {
    if (down)
      flags |= *f;
    else
      flags &= ~*f;
  }
  if (down)
    heldKeys.insert(*k);
  else
    heldKeys.erase(*k);
  system_.key(*k, down, flags);
  return true;
}

void Injector::releaseAll() {
  for (const int64_t c : heldButtons)
    system_.mouseButton(buttonKind(c), c, false, clickState, lastPoint, 0);
  heldButtons.clear();
  for (const uint16_t k : heldKeys) system_.key(k, false, 0);
  heldKeys.clear();
  flags = 0;
  system_.sync();
}

}  // namespace tiralo::inject
