// The VST 3 binary interface as the travesty headers declare it (pure C declarations from
// DPF, found on the system include path), plus the small helpers this host uses to call
// through the interface tables. Whatever travesty lacks is declared here.
#pragma once
#include <travesty/audio_processor.h>
#include <travesty/base.h>
#include <travesty/bstream.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/events.h>
#include <travesty/factory.h>
#include <travesty/host.h>
#include <travesty/message.h>
#include <travesty/view.h>

#include <cstdint>
#include <utility>

namespace tiralo::vst3 {

// Class categories of a factory's class descriptions.
constexpr const char* kAudioEffectClass = "Audio Module Class";
constexpr const char* kComponentControllerClass = "Component Controller Class";

// The view type of an editor, and the platform type of an X11 parent window.
constexpr const char* kEditorViewType = "editor";
constexpr const char* kPlatformTypeX11 = V3_VIEW_PLATFORM_TYPE_X11;

// Stereo: left and right.
constexpr v3_speaker_arrangement kStereo = V3_SPEAKER_L | V3_SPEAKER_R;

// The interface table every object starts with.
inline v3_funknown* unknownOf(void* object) { return *static_cast<v3_funknown**>(object); }

inline uint32_t addRef(void* object) { return object ? unknownOf(object)->ref(object) : 0; }
inline uint32_t release(void* object) { return object ? unknownOf(object)->unref(object) : 0; }

// queryInterface that yields a typed interface pointer, or null.
template <class T>
T** queryInterface(void* object, const v3_tuid iid) {
  if (!object) return nullptr;
  void* out = nullptr;
  if (unknownOf(object)->query_interface(object, iid, &out) != V3_OK) return nullptr;
  return static_cast<T**>(out);
}

// An owned reference to an interface: released when dropped.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T** p) : p_(p) {}  // adopts one reference
  Ref(const Ref& o) : p_(o.p_) { addRef(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { release(p_); }
  T** get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The interface table, for calls: ref->method(ref.get(), ...).
  auto* operator->() const { return v3_cpp_obj(p_); }
  void reset() { *this = Ref(); }

 private:
  T** p_ = nullptr;
};

template <class T>
Ref<T> queryRef(void* object, const v3_tuid iid) {
  return Ref<T>(queryInterface<T>(object, iid));
}

// Interface-table layouts of the objects this host implements: the three FUnknown entries,
// then the interface's own.
template <class I>
struct Vtable {
  v3_funknown unknown;
  I iface;
};

bool sameId(const v3_tuid a, const v3_tuid b);

}  // namespace tiralo::vst3
