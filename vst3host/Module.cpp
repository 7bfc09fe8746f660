/*
 * Resolves a bundle path to its shared object, opens it with dlopen, runs its entry point and
 * keeps the factory it returns, then copies each class description into ClassInfo records.
 * Module::create does these steps in order and returns null with a reason at the first failure.
 * The destructor undoes them in reverse: it drops the factory before ModuleExit and dlclose.
 */
#include "vst3host/Module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

#include "vst3host/HostObjects.h"

namespace tiralo::vst3 {
namespace {

// strnlen stops at size, so a fixed field that fills its array without a terminating zero still
// gives at most size characters.
std::string fixedText(const char* text, size_t size) {
  return std::string(text, strnlen(text, size));
}

// Trailing slashes go first, so "/a/Delay.vst3/" gives "Delay.vst3"; a path without any slash
// comes back whole.
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string moduleBinaryPath(const std::string& bundle) {
  struct stat st {};
  // Anything that is not a folder, or cannot be stat'ed, is taken to be the shared object itself.
  if (stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return bundle;
  std::string name = baseName(bundle);
  const std::string suffix = ".vst3";
  // Only a name longer than the suffix loses it, so "Delay.vst3" becomes "Delay" while a folder
  // named just ".vst3" keeps its name.
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  std::string dir = bundle;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // For "/p/Delay.vst3/" this gives "/p/Delay.vst3/Contents/x86_64-linux/Delay.so".
  return dir + "/Contents/x86_64-linux/" + name + ".so";
}

std::unique_ptr<Module> Module::create(const std::string& path, std::string& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = "no such bundle: " + path;
    return nullptr;
  }
  const std::string binary = moduleBinaryPath(path);
  if (stat(binary.c_str(), &st) != 0) {
    error = "no module binary at " + binary;
    return nullptr;
  }
  // From here each early return destroys module. Its destructor closes the handle, and it calls
  // ModuleExit only once entered_ is set.
  std::unique_ptr<Module> module(new Module);
  // A name without a slash would make dlopen search the library path instead of this file.
  const std::string file = binary.find('/') == std::string::npos ? "./" + binary : binary;
  module->handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module->handle_) {
    const char* why = dlerror();
    error = why ? why : ("cannot open " + binary);
    return nullptr;
  }
  using EntryFn = bool (*)(void*);
  using FactoryFn = v3_plugin_factory** (*)();
  auto entry = reinterpret_cast<EntryFn>(dlsym(module->handle_, "ModuleEntry"));
  if (!entry) {
    error = "the module has no ModuleEntry: " + binary;
    return nullptr;
  }
  if (!entry(module->handle_)) {
    error = "ModuleEntry failed: " + binary;
    return nullptr;
  }
  module->entered_ = true;
  auto getFactory = reinterpret_cast<FactoryFn>(dlsym(module->handle_, "GetPluginFactory"));
  if (!getFactory) {
    error = "the module has no GetPluginFactory: " + binary;
    return nullptr;
  }
  module->factory_ = Ref<v3_plugin_factory>(getFactory());
  if (!module->factory_) {
    error = "GetPluginFactory returned no factory: " + binary;
    return nullptr;
  }
  module->readFactory();
  return module;
}

Module::~Module() {
  // The factory reference is released while the library is still loaded, since its unref runs code
  // inside the module.
  factory_.reset();
  if (entered_) {
    if (auto exitFn = reinterpret_cast<bool (*)()>(dlsym(handle_, "ModuleExit"))) exitFn();
  }
  if (handle_) dlclose(handle_);
}

void Module::readFactory() {
  v3_plugin_factory** f = factory_.get();
  v3_factory_info finfo{};
  if (v3_cpp_obj(f)->get_factory_info(f, &finfo) == V3_OK)
    vendor_ = fixedText(finfo.vendor, sizeof finfo.vendor);
  auto f2 = queryRef<v3_plugin_factory_2>(f, v3_plugin_factory_2_iid);
  auto f3 = queryRef<v3_plugin_factory_3>(f, v3_plugin_factory_3_iid);
  const int32_t count = v3_cpp_obj(f)->num_classes(f);
  for (int32_t i = 0; i < count; ++i) {
    ClassInfo info;
    v3_class_info_3 c3{};
    v3_class_info_2 c2{};
    v3_class_info c1{};
    // The richest description wins: version 3 with a UTF-16 name and vendor, then version 2, then
    // the basic one, which has no vendor or sub-categories. An index that none of them describes
    // is skipped, so classes_ can be shorter than count.
    if (f3 && f3->get_class_info_utf16(f3.get(), i, &c3) == V3_OK) {
      std::memcpy(info.id.data(), c3.class_id, 16);
      info.category = fixedText(c3.category, sizeof c3.category);
      info.name = utf16ToUtf8(c3.name, 64);
      info.vendor = utf16ToUtf8(c3.vendor, 64);
      info.subCategories = fixedText(c3.sub_categories, sizeof c3.sub_categories);
    } else if (f2 && f2->get_class_info_2(f2.get(), i, &c2) == V3_OK) {
      std::memcpy(info.id.data(), c2.class_id, 16);
      info.category = fixedText(c2.category, sizeof c2.category);
      info.name = fixedText(c2.name, sizeof c2.name);
      info.vendor = fixedText(c2.vendor, sizeof c2.vendor);
      info.subCategories = fixedText(c2.sub_categories, sizeof c2.sub_categories);
    } else if (v3_cpp_obj(f)->get_class_info(f, i, &c1) == V3_OK) {
      std::memcpy(info.id.data(), c1.class_id, 16);
      info.category = fixedText(c1.category, sizeof c1.category);
      info.name = fixedText(c1.name, sizeof c1.name);
    } else {
      continue;
    }
    classes_.push_back(std::move(info));
  }
}

// "Instrument|Synth" is not an effect, while "Fx|Instrument" and "Fx|Delay" are. An empty
// sub-category text from a basic description passes on its category alone.
bool isEffect(const ClassInfo& info) {
  if (info.category != kAudioEffectClass) return false;
  return info.subCategories.find("Instrument") == std::string::npos ||
         info.subCategories.find("Fx") != std::string::npos;
}

}  // namespace tiralo::vst3
