/*
 * Each object is one malloc'd block that begins with a Header holding a kind tag and an atomic
 * reference count; strings keep their length and NUL-terminated text inline, and UUIDs keep their
 * 16 bytes. Create functions start the count at 1, and the release that drops it from 1 frees the
 * block. Accessors check the tag, so a reference of the other kind yields null, false or zero
 * bytes.
 */
#include "platform/audioserver/CoreFoundationLite.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

enum : uint32_t { kTagString = 0x53545231u /* STR1 */, kTagUUID = 0x55554931u /* UUI1 */ };

// This is the first member of both object kinds, so any reference can be read as a Header without
// knowing its kind.
struct Header {
  uint32_t tag;
  std::atomic<int32_t> refs;
};

struct StringObject {
  Header h;
  uint32_t length;
  char text[1];  // length + 1 bytes follow
};

struct UUIDObject {
  Header h;
  CFUUIDBytes bytes;
};

const Header* header_of(CFTypeRef ref) { return static_cast<const Header*>(ref); }

const StringObject* as_string(CFStringRef ref) {
  if (ref == nullptr) return nullptr;
  const auto* s = reinterpret_cast<const StringObject*>(ref);
  return s->h.tag == kTagString ? s : nullptr;
}

}  // namespace

extern "C" {

CFStringRef TiraloCF_StringCreate(const char* utf8) {
  if (utf8 == nullptr) return nullptr;
  size_t len = std::strlen(utf8);
  // offsetof sizes the block to end just past the text: for "hi" it is the text's offset plus 3
  // bytes, with the NUL included.
  void* mem = std::malloc(offsetof(StringObject, text) + len + 1);
  if (mem == nullptr) return nullptr;
  auto* s = static_cast<StringObject*>(mem);
  s->h.tag = kTagString;
  // malloc returns raw memory, so the atomic counter is constructed in place before any retain or
  // release uses it.
  new (&s->h.refs) std::atomic<int32_t>(1);
  s->length = uint32_t(len);
  std::memcpy(s->text, utf8, len + 1);
  return reinterpret_cast<CFStringRef>(s);
}

const char* TiraloCF_StringGetCString(CFStringRef ref) {
  const StringObject* s = as_string(ref);
  return s ? s->text : nullptr;
}

bool TiraloCF_StringEquals(CFStringRef ref, const char* utf8) {
  const StringObject* s = as_string(ref);
  if (s == nullptr || utf8 == nullptr) return false;
  // Comparing the lengths first keeps memcmp within both buffers.
  return std::strlen(utf8) == s->length && std::memcmp(s->text, utf8, s->length) == 0;
}

CFUUIDRef TiraloCF_UUIDCreateFromBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  void* mem = std::malloc(sizeof(UUIDObject));
  if (mem == nullptr) return nullptr;
  auto* u = static_cast<UUIDObject*>(mem);
  u->h.tag = kTagUUID;
  new (&u->h.refs) std::atomic<int32_t>(1);
  u->bytes = bytes;
  return reinterpret_cast<CFUUIDRef>(u);
}

CFUUIDBytes TiraloCF_UUIDGetBytes(CFUUIDRef ref) {
  CFUUIDBytes none{};
  if (ref == nullptr) return none;
  const auto* u = reinterpret_cast<const UUIDObject*>(ref);
  return u->h.tag == kTagUUID ? u->bytes : none;
}

bool TiraloCF_UUIDBytesEqual(const CFUUIDBytes& a, const CFUUIDBytes& b) {
  return std::memcmp(&a, &b, sizeof(CFUUIDBytes)) == 0;
}

CFTypeRef TiraloCF_Retain(CFTypeRef ref) {
  if (ref != nullptr) const_cast<Header*>(header_of(ref))->refs.fetch_add(1);
  return ref;
}

void TiraloCF_Release(CFTypeRef ref) {
  if (ref == nullptr) return;
  Header* h = const_cast<Header*>(header_of(ref));
  // fetch_sub returns the count before the decrement, so 1 means this call dropped the last
  // reference.
  if (h->refs.fetch_sub(1) == 1) {
    h->tag = 0;
    std::free(h);
  }
}

int32_t TiraloCF_GetRetainCount(CFTypeRef ref) { return ref ? header_of(ref)->refs.load() : 0; }

}  // extern "C"
