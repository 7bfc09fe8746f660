// Loading a VST 3 bundle on Linux (<name>.vst3/Contents/x86_64-linux/<name>.so, ModuleEntry
// and ModuleExit, GetPluginFactory) and reading its factory: vendor and class descriptions.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vst3host/Vst3Abi.h"

namespace tiralo::vst3 {

using ClassId = std::array<uint8_t, 16>;

struct ClassInfo {
  ClassId id{};
  std::string name;
  std::string vendor;
  std::string category;
  std::string subCategories;  // joined by "|"
};

class Module {
 public:
  // Loads the bundle at path (a .vst3 folder, or the shared object itself). Null on failure,
  // with the reason in error.
  static std::unique_ptr<Module> create(const std::string& path, std::string& error);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  v3_plugin_factory** factory() const { return factory_.get(); }
  const std::string& factoryVendor() const { return vendor_; }
  // Every class in factory order.
  const std::vector<ClassInfo>& classes() const { return classes_; }

 private:
  Module() = default;
  void readFactory();
  void* handle_ = nullptr;
  bool entered_ = false;
  Ref<v3_plugin_factory> factory_;
  std::string vendor_;
  std::vector<ClassInfo> classes_;
};

// The file a bundle path loads: <bundle>/Contents/x86_64-linux/<name>.so for a folder, the
// path itself otherwise.
std::string moduleBinaryPath(const std::string& bundle);

// A class is an effect when its category is "Audio Module Class" and its sub-categories do
// not name "Instrument" unless they also name "Fx".
bool isEffect(const ClassInfo& info);

}  // namespace tiralo::vst3
