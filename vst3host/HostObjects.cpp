/*
 * Implements the host-side objects a VST3 plug-in calls through the C ABI: attribute lists and
 * messages made on request, a byte stream in memory, the host application object and a pooled list
 * of per-parameter value queues, plus UTF-16/UTF-8 text conversion. Each object keeps a pointer to
 * a static vtable as its first member, so its own address is the interface pointer, and the static
 * entry points recover the object with self_. AttributeList and Message count references and
 * delete themselves at zero. HostApplication, ValueQueue and ParameterChanges report a fixed count
 * and are never freed by unref. MemoryStream counts but never deletes itself.
 */
#include "vst3host/HostObjects.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <variant>

namespace tiralo::vst3 {

// Compares every byte of the two interface ids, so ids match only when they are identical.
bool sameId(const v3_tuid a, const v3_tuid b) { return std::memcmp(a, b, sizeof(v3_tuid)) == 0; }

namespace {

template <class T>
T* self_(void* self) {
  // Valid only because each class below keeps its vtable pointer as its first member, making the
  // interface pointer and the object address the same.
  return static_cast<T*>(self);
}

// Attribute values of a message, as DPF-style and SDK-style plug-ins exchange them between
// their component and controller.
class AttributeList {
 public:
  AttributeList() : vtable_(&kVtable) {}
  // The object's own address is the interface pointer, because vtable_ is the first member.
  v3_attribute_list** list() { return reinterpret_cast<v3_attribute_list**>(this); }

 private:
  using Value = std::variant<int64_t, double, std::vector<int16_t>, std::vector<uint8_t>>;
  static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj) {
    // The count is raised before the pointer is handed out, so each successful query gives the
    // caller a reference to release.
    if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_attribute_list_iid)) {
      ref(self);
      *obj = self;
      return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
  }
  // The count is atomic so that ref and unref may come from different threads; unref deletes the
  // list on the call that reaches zero.
  static uint32_t V3_API ref(void* self) { return ++self_<AttributeList>(self)->refs_; }
  static uint32_t V3_API unref(void* self) {
    auto* a = self_<AttributeList>(self);
    const uint32_t left = --a->refs_;
    if (left == 0) delete a;
    return left;
  }
  template <class T>
  static v3_result put(void* self, const char* id, T value) {
    if (!id) return V3_INVALID_ARG;
    // A later set under the same id replaces the earlier value, even one of another type.
    self_<AttributeList>(self)->values_[id] = std::move(value);
    return V3_OK;
  }
  template <class T>
  static const T* find(void* self, const char* id) {
    if (!id) return nullptr;
    auto& values = self_<AttributeList>(self)->values_;
    auto it = values.find(id);
    // A value of another type counts as absent, so setInt followed by getFloat on the same id
    // gives V3_FALSE.
    return it == values.end() ? nullptr : std::get_if<T>(&it->second);
  }
  static v3_result V3_API setInt(void* self, const char* id, int64_t v) { return put(self, id, v); }
  static v3_result V3_API getInt(void* self, const char* id, int64_t* v) {
    const auto* p = find<int64_t>(self, id);
    if (!p || !v) return V3_FALSE;
    *v = *p;
    return V3_OK;
  }
  static v3_result V3_API setFloat(void* self, const char* id, double v) {
    return put(self, id, v);
  }
  static v3_result V3_API getFloat(void* self, const char* id, double* v) {
    const auto* p = find<double>(self, id);
    if (!p || !v) return V3_FALSE;
    *v = *p;
    return V3_OK;
  }
  static v3_result V3_API setString(void* self, const char* id, const int16_t* s) {
    if (!s) return V3_INVALID_ARG;
    size_t n = 0;
    while (s[n]) ++n;
    // Stores the terminator too, so n + 1 units: "ab" becomes three units, and a stored string
    // always has at least one unit.
    return put(self, id, std::vector<int16_t>(s, s + n + 1));
  }
  static v3_result V3_API getString(void* self, const char* id, int16_t* s, uint32_t bytes) {
    const auto* p = find<std::vector<int16_t>>(self, id);
    if (!p || !s || bytes < sizeof(int16_t)) return V3_FALSE;
    // Truncates to the caller's buffer and always ends it with 0. For example, "ab" (3 units) read
    // into 4 bytes gives units 2, copies 'a' and 'b', then overwrites 'b' with 0, leaving "a".
    const size_t units = std::min<size_t>(p->size(), bytes / sizeof(int16_t));
    std::copy(p->begin(), p->begin() + units, s);
    s[units - 1] = 0;
    return V3_OK;
  }
  static v3_result V3_API setBinary(void* self, const char* id, const void* d, uint32_t n) {
    const auto* b = static_cast<const uint8_t*>(d);
    // A null pointer stores an empty value whatever n says.
    return put(self, id, std::vector<uint8_t>(b, b + (b ? n : 0)));
  }
  static v3_result V3_API getBinary(void* self, const char* id, const void** d, uint32_t* n) {
    const auto* p = find<std::vector<uint8_t>>(self, id);
    if (!p || !d || !n) return V3_FALSE;
    *d = p->data();
    *n = uint32_t(p->size());
    return V3_OK;
  }
  static constexpr Vtable<v3_attribute_list> kVtable = {
      {queryInterface, ref, unref},
      {setInt, getInt, setFloat, getFloat, setString, getString, setBinary, getBinary}};

  // Read by the effect through the object pointer (the ABI's first word), never by name.
  [[maybe_unused]] const Vtable<v3_attribute_list>* vtable_;
  std::atomic<uint32_t> refs_{1};
  std::map<std::string, Value> values_;
};

class Message {
 public:
  Message() : vtable_(&kVtable) {}
  ~Message() { release(attributes_); }

 private:
  static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj) {
    if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_message_iid)) {
      ref(self);
      *obj = self;
      return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
  }
  static uint32_t V3_API ref(void* self) { return ++self_<Message>(self)->refs_; }
  static uint32_t V3_API unref(void* self) {
    auto* m = self_<Message>(self);
    const uint32_t left = --m->refs_;
    if (left == 0) delete m;
    return left;
  }
  // The returned text stays valid until the next setId.
  static const char* V3_API getId(void* self) { return self_<Message>(self)->id_.c_str(); }
  static void V3_API setId(void* self, const char* id) { self_<Message>(self)->id_ = id ? id : ""; }
  static v3_attribute_list** V3_API attributes(void* self) {
    auto* m = self_<Message>(self);
    // Made on first request; the message holds that first reference and gives it up in its
    // destructor.
    if (!m->attributes_) m->attributes_ = (new AttributeList)->list();
    return m->attributes_;
  }
  static constexpr Vtable<v3_message> kVtable = {{queryInterface, ref, unref},
                                                 {getId, setId, attributes}};
  // Read by the effect through the object pointer (the ABI's first word), never by name.
  [[maybe_unused]] const Vtable<v3_message>* vtable_;
  std::atomic<uint32_t> refs_{1};
  std::string id_;
  v3_attribute_list** attributes_ = nullptr;
};

}  // namespace

// ---- MemoryStream

const Vtable<v3_bstream> MemoryStream::kVtable = {{queryInterface, ref, unref},
                                                  {read, write, seek, tell}};

MemoryStream::MemoryStream() : vtable_(&kVtable) {}

MemoryStream::MemoryStream(const uint8_t* data, size_t size)
    : vtable_(&kVtable), data_(data, data + size), readOnly_(true) {}

v3_result MemoryStream::queryInterface(void* self, const v3_tuid iid, void** obj) {
  if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_bstream_iid)) {
    ref(self);
    *obj = self;
    return V3_OK;
  }
  *obj = nullptr;
  return V3_NO_INTERFACE;
}

uint32_t MemoryStream::ref(void* self) { return ++self_<MemoryStream>(self)->refs_; }
// Counts down but never deletes: whoever made the stream owns it.
uint32_t MemoryStream::unref(void* self) { return --self_<MemoryStream>(self)->refs_; }

v3_result MemoryStream::read(void* self, void* buffer, int32_t n, int32_t* done) {
  auto* s = self_<MemoryStream>(self);
  // A null buffer is accepted only for a zero-length read.
  if (n < 0 || (!buffer && n > 0)) return V3_INVALID_ARG;
  // pos_ may lie past the end after a seek; reading there yields 0 bytes and still succeeds.
  const size_t avail = s->pos_ < s->data_.size() ? s->data_.size() - s->pos_ : 0;
  const size_t take = std::min(avail, size_t(n));
  if (take) std::memcpy(buffer, s->data_.data() + s->pos_, take);
  s->pos_ += take;
  if (done) *done = int32_t(take);
  return V3_OK;
}

v3_result MemoryStream::write(void* self, void* buffer, int32_t n, int32_t* done) {
  auto* s = self_<MemoryStream>(self);
  // A stream built from existing bytes copies them and refuses every write.
  if (s->readOnly_) return V3_FALSE;
  if (n < 0 || (!buffer && n > 0)) return V3_INVALID_ARG;
  // Writing past the end grows the buffer; a gap left by an earlier seek past the end is
  // zero-filled by resize.
  if (s->pos_ + size_t(n) > s->data_.size()) s->data_.resize(s->pos_ + size_t(n));
  if (n) std::memcpy(s->data_.data() + s->pos_, buffer, size_t(n));
  s->pos_ += size_t(n);
  if (done) *done = n;
  return V3_OK;
}

v3_result MemoryStream::seek(void* self, int64_t pos, int32_t mode, int64_t* result) {
  auto* s = self_<MemoryStream>(self);
  int64_t base = 0;
  if (mode == V3_SEEK_CUR)
    base = int64_t(s->pos_);
  else if (mode == V3_SEEK_END)
    base = int64_t(s->data_.size());
  else if (mode != V3_SEEK_SET)
    return V3_INVALID_ARG;
  // The target is measured from the chosen base: with 10 bytes, SEEK_END and -4 give 6. Only
  // negative targets are refused.
  const int64_t to = base + pos;
  if (to < 0) return V3_INVALID_ARG;
  s->pos_ = size_t(to);
  if (result) *result = to;
  return V3_OK;
}

v3_result MemoryStream::tell(void* self, int64_t* pos) {
  if (!pos) return V3_INVALID_ARG;
  *pos = int64_t(self_<MemoryStream>(self)->pos_);
  return V3_OK;
}

// ---- HostApplication

const Vtable<v3_host_application> HostApplication::kVtable = {{queryInterface, ref, unref},
                                                              {getName, createInstance}};

HostApplication::HostApplication() : vtable_(&kVtable) {}

v3_result HostApplication::queryInterface(void* self, const v3_tuid iid, void** obj) {
  // No count is raised here, because the object lives for the whole process and its ref and unref
  // do nothing.
  if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_host_application_iid)) {
    *obj = self;
    return V3_OK;
  }
  *obj = nullptr;
  return V3_NO_INTERFACE;
}

// Lives for the whole process.
uint32_t HostApplication::ref(void*) { return 1000; }
uint32_t HostApplication::unref(void*) { return 1000; }

v3_result HostApplication::getName(void*, v3_str_128 name) {
  utf8ToUtf16(kName, name, 128);
  return V3_OK;
}

v3_result HostApplication::createInstance(void*, v3_tuid cid, v3_tuid iid, void** obj) {
  if (!obj) return V3_INVALID_ARG;
  *obj = nullptr;
  // Only a request whose class and interface ids both name the same interface is served; the new
  // object starts with one reference, which belongs to the caller.
  if (sameId(cid, v3_message_iid) && sameId(iid, v3_message_iid)) {
    *obj = new Message;
    return V3_OK;
  }
  if (sameId(cid, v3_attribute_list_iid) && sameId(iid, v3_attribute_list_iid)) {
    *obj = (new AttributeList)->list();
    return V3_OK;
  }
  return V3_FALSE;
}

// ---- ValueQueue

const Vtable<v3_param_value_queue> ValueQueue::kVtable = {
    {queryInterface, ref, unref}, {getParamId, getPointCount, getPoint, addPointCall}};

// Room for 16 points up front, so typical blocks add points without allocating.
ValueQueue::ValueQueue() : vtable_(&kVtable) { points_.reserve(16); }

int32_t ValueQueue::addPoint(int32_t offset, double value) {
  // Points stay sorted by offset. Adding offset 32 to {0, 64} inserts at index 1; adding 64 to {0,
  // 32, 64} then replaces the value at index 2 and returns 2.
  size_t i = 0;
  while (i < points_.size() && points_[i].offset < offset) ++i;
  if (i < points_.size() && points_[i].offset == offset) {
    points_[i].value = value;
  } else {
    points_.insert(points_.begin() + i, Point{offset, value});
  }
  return int32_t(i);
}

bool ValueQueue::point(int32_t index, int32_t* offset, double* value) const {
  if (index < 0 || size_t(index) >= points_.size()) return false;
  if (offset) *offset = points_[index].offset;
  if (value) *value = points_[index].value;
  return true;
}

v3_result ValueQueue::queryInterface(void* self, const v3_tuid iid, void** obj) {
  if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_param_value_queue_iid)) {
    *obj = self;
    return V3_OK;
  }
  *obj = nullptr;
  return V3_NO_INTERFACE;
}
// Owned by their ParameterChanges for the whole run.
uint32_t ValueQueue::ref(void*) { return 1000; }
uint32_t ValueQueue::unref(void*) { return 1000; }
v3_param_id ValueQueue::getParamId(void* self) { return self_<ValueQueue>(self)->id_; }
int32_t ValueQueue::getPointCount(void* self) { return self_<ValueQueue>(self)->pointCount(); }
v3_result ValueQueue::getPoint(void* self, int32_t idx, int32_t* offset, double* value) {
  return self_<ValueQueue>(self)->point(idx, offset, value) ? V3_OK : V3_FALSE;
}
v3_result ValueQueue::addPointCall(void* self, int32_t offset, double value, int32_t* idx) {
  const int32_t i = self_<ValueQueue>(self)->addPoint(offset, value);
  if (idx) *idx = i;
  return V3_OK;
}

// ---- ParameterChanges

const Vtable<v3_param_changes> ParameterChanges::kVtable = {
    {queryInterface, ref, unref}, {getParamCount, getParamData, addParamData}};

ParameterChanges::ParameterChanges(size_t capacity) : vtable_(&kVtable) {
  queues_.reserve(capacity);
  // Preallocates one queue per expected parameter so that filling the list does not allocate.
  for (size_t i = 0; i < capacity; ++i) queues_.push_back(new ValueQueue);
}

ParameterChanges::~ParameterChanges() {
  // Deletes every queue, including those added past the first capacity.
  for (auto* q : queues_) delete q;
}

ValueQueue* ParameterChanges::queueFor(v3_param_id id, int32_t* index) {
  // Each parameter id has at most one queue among the first used_; a repeated id returns its
  // existing queue and index.
  for (size_t i = 0; i < used_; ++i) {
    if (queues_[i]->id() == id) {
      if (index) *index = int32_t(i);
      return queues_[i];
    }
  }
  // More parameters than the lists were sized for: the one case that allocates.
  if (used_ == queues_.size()) queues_.push_back(new ValueQueue);
  ValueQueue* q = queues_[used_];
  // Reuses a queue from the pool, which reset gives the new id.
  q->reset(id);
  if (index) *index = int32_t(used_);
  ++used_;
  return q;
}

v3_result ParameterChanges::queryInterface(void* self, const v3_tuid iid, void** obj) {
  if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_param_changes_iid)) {
    *obj = self;
    return V3_OK;
  }
  *obj = nullptr;
  return V3_NO_INTERFACE;
}
uint32_t ParameterChanges::ref(void*) { return 1000; }
uint32_t ParameterChanges::unref(void*) { return 1000; }
int32_t ParameterChanges::getParamCount(void* self) {
  return self_<ParameterChanges>(self)->count();
}
v3_param_value_queue** ParameterChanges::getParamData(void* self, int32_t idx) {
  ValueQueue* q = self_<ParameterChanges>(self)->at(idx);
  return q ? q->queue() : nullptr;
}
v3_param_value_queue** ParameterChanges::addParamData(void* self, v3_param_id* id, int32_t* idx) {
  // A null id pointer yields no queue; otherwise a queue is always returned, new or existing.
  if (!id) return nullptr;
  return self_<ParameterChanges>(self)->queueFor(*id, idx)->queue();
}

// ---- text

std::string utf16ToUtf8(const int16_t* text, size_t maxUnits) {
  std::string out;
  for (size_t i = 0; i < maxUnits && text[i]; ++i) {
    uint32_t c = uint16_t(text[i]);
    // A high surrogate combines with a following low surrogate. For example, 0xD83D then 0xDE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written in four bytes. An unpaired
    // surrogate is written as a three-byte sequence of its own value.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < maxUnits) {
      const uint32_t lo = uint16_t(text[i + 1]);
      if (lo >= 0xDC00 && lo < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 63));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 63));
      out += char(0x80 | (c & 63));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 63));
      out += char(0x80 | ((c >> 6) & 63));
      out += char(0x80 | (c & 63));
    }
  }
  return out;
}

void utf8ToUtf16(const std::string& text, int16_t* out, size_t maxUnits) {
  size_t n = 0;
  // Each byte becomes one unit of the same value. n + 1 < maxUnits keeps one unit for the
  // terminator, so "Tiralo" with maxUnits 4 writes "Tir" and 0. maxUnits must be at least 1.
  for (size_t i = 0; i < text.size() && n + 1 < maxUnits; ++i) out[n++] = int16_t(uint8_t(text[i]));
  out[n] = 0;
}

}  // namespace tiralo::vst3
