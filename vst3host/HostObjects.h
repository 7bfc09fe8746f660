// Host-side VST 3 objects: the growable memory stream, the host-application context with its
// messages and attribute lists, and parameter changes with value queues.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vst3host/Vst3Abi.h"

namespace tiralo::vst3 {

// A byte stream the effect writes its state into or reads it from. Owned by whoever created
// it; references the effect takes are counted but never free it.
class MemoryStream {
 public:
  MemoryStream();
  // A read-only stream over a copy of data.
  MemoryStream(const uint8_t* data, size_t size);
  v3_bstream** stream() { return reinterpret_cast<v3_bstream**>(this); }
  const std::vector<uint8_t>& data() const { return data_; }
  void rewind() { pos_ = 0; }

 private:
  static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj);
  static uint32_t V3_API ref(void* self);
  static uint32_t V3_API unref(void* self);
  static v3_result V3_API read(void* self, void* buffer, int32_t n, int32_t* done);
  static v3_result V3_API write(void* self, void* buffer, int32_t n, int32_t* done);
  static v3_result V3_API seek(void* self, int64_t pos, int32_t mode, int64_t* result);
  static v3_result V3_API tell(void* self, int64_t* pos);
  static const Vtable<v3_bstream> kVtable;

  // Read by the effect through the object pointer (the ABI's first word), never by name.
  [[maybe_unused]] const Vtable<v3_bstream>* vtable_;
  std::atomic<uint32_t> refs_{1};
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  bool readOnly_ = false;
};

// The plug-in context handed to the effect on initialisation: names the host and creates
// messages and attribute lists for the effect's connection points.
class HostApplication {
 public:
  static constexpr const char* kName = "My VST3 HostApplication";
  HostApplication();
  v3_funknown** context() { return reinterpret_cast<v3_funknown**>(this); }

 private:
  static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj);
  static uint32_t V3_API ref(void* self);
  static uint32_t V3_API unref(void* self);
  static v3_result V3_API getName(void* self, v3_str_128 name);
  static v3_result V3_API createInstance(void* self, v3_tuid cid, v3_tuid iid, void** obj);
  static const Vtable<v3_host_application> kVtable;
  // Read by the effect through the object pointer (the ABI's first word), never by name.
  [[maybe_unused]] const Vtable<v3_host_application>* vtable_;
};

// One parameter's value queue: points (sample offset, value) in the order added.
class ValueQueue {
 public:
  ValueQueue();
  void reset(v3_param_id id) {
    id_ = id;
    points_.clear();
  }
  v3_param_id id() const { return id_; }
  v3_param_value_queue** queue() { return reinterpret_cast<v3_param_value_queue**>(this); }
  // Adds a point, or replaces the value of the point already at that offset.
  int32_t addPoint(int32_t offset, double value);
  int32_t pointCount() const { return int32_t(points_.size()); }
  bool point(int32_t index, int32_t* offset, double* value) const;

 private:
  static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj);
  static uint32_t V3_API ref(void* self);
  static uint32_t V3_API unref(void* self);
  static v3_param_id V3_API getParamId(void* self);
  static int32_t V3_API getPointCount(void* self);
  static v3_result V3_API getPoint(void* self, int32_t idx, int32_t* offset, double* value);
  static v3_result V3_API addPointCall(void* self, int32_t offset, double value, int32_t* idx);
  static const Vtable<v3_param_value_queue> kVtable;

  // Read by the effect through the object pointer (the ABI's first word), never by name.
  [[maybe_unused]] const Vtable<v3_param_value_queue>* vtable_;
  v3_param_id id_ = 0;
  struct Point {
    int32_t offset;
    double value;
  };
  std::vector<Point> points_;
};

// The parameter changes of one process call, pre-sized so that a block with up to
// `capacity` parameters allocates nothing.
class ParameterChanges {
 public:
  explicit ParameterChanges(size_t capacity);
  ~ParameterChanges();
  ParameterChanges(const ParameterChanges&) = delete;
  ParameterChanges& operator=(const ParameterChanges&) = delete;
  v3_param_changes** changes() { return reinterpret_cast<v3_param_changes**>(this); }
  void clear() { used_ = 0; }
  int32_t count() const { return int32_t(used_); }
  ValueQueue* at(int32_t index) {
    return index >= 0 && size_t(index) < used_ ? queues_[index] : nullptr;
  }
  // The queue of id, added if this block has none yet.
  ValueQueue* queueFor(v3_param_id id, int32_t* index = nullptr);

 private:
  static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj);
  static uint32_t V3_API ref(void* self);
  static uint32_t V3_API unref(void* self);
  static int32_t V3_API getParamCount(void* self);
  static v3_param_value_queue** V3_API getParamData(void* self, int32_t idx);
  static v3_param_value_queue** V3_API addParamData(void* self, v3_param_id* id, int32_t* idx);
  static const Vtable<v3_param_changes> kVtable;

  // Read by the effect through the object pointer (the ABI's first word), never by name.
  [[maybe_unused]] const Vtable<v3_param_changes>* vtable_;
  std::vector<ValueQueue*> queues_;  // owned; pointers stay put when the list grows
  size_t used_ = 0;
};

// The effect's text fields (UTF-16, possibly unterminated) as UTF-8.
std::string utf16ToUtf8(const int16_t* text, size_t maxUnits);
void utf8ToUtf16(const std::string& text, int16_t* out, size_t maxUnits);

}  // namespace tiralo::vst3
