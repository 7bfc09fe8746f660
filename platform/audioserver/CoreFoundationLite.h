// The few CoreFoundation-style types the plug-in interface passes around: reference-counted
// immutable strings and UUIDs. Both the driver and its host link this module; objects are
// plain heap blocks with an atomic count, so either side may release what the other made.
#pragma once
#include <cstdint>

extern "C" {

struct TiraloCFObject;
using CFTypeRef = const void*;
using CFStringRef = const TiraloCFObject*;
using CFUUIDRef = const TiraloCFObject*;
using CFURLRef = const TiraloCFObject*;
using CFDictionaryRef = const TiraloCFObject*;
using CFAllocatorRef = const TiraloCFObject*;  // always null here: the default allocator

// The 16 bytes of a UUID, most significant first.
struct CFUUIDBytes {
  uint8_t byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  uint8_t byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};

// A new string holding a copy of utf8, with one reference; null for a null text or when
// memory runs out.
CFStringRef TiraloCF_StringCreate(const char* utf8);
// The string's text (NUL-terminated), or null when ref is not a string.
const char* TiraloCF_StringGetCString(CFStringRef ref);
// True when ref is a string whose text equals utf8 byte for byte.
bool TiraloCF_StringEquals(CFStringRef ref, const char* utf8);

// A new UUID object with one reference; null when memory runs out.
CFUUIDRef TiraloCF_UUIDCreateFromBytes(CFAllocatorRef allocator, CFUUIDBytes bytes);
// The UUID's bytes (all zero for a null or non-UUID object).
CFUUIDBytes TiraloCF_UUIDGetBytes(CFUUIDRef ref);
bool TiraloCF_UUIDBytesEqual(const CFUUIDBytes& a, const CFUUIDBytes& b);

// Reference counting; null is ignored. The last release frees the object.
CFTypeRef TiraloCF_Retain(CFTypeRef ref);
void TiraloCF_Release(CFTypeRef ref);
// Current count, 0 for null: for checks that a caller got exactly one reference.
int32_t TiraloCF_GetRetainCount(CFTypeRef ref);

}  // extern "C"
