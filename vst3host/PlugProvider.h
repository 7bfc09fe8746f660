// Creates one effect from a factory class: the component and its edit controller, both
// initialised with the host context, connected through their connection points, and the
// controller given the component's state.
#pragma once
#include "vst3host/Module.h"

namespace tiralo::vst3 {

class PlugProvider {
 public:
  PlugProvider(v3_plugin_factory** factory, const ClassInfo& info, v3_funknown** context);
  ~PlugProvider();
  PlugProvider(const PlugProvider&) = delete;
  PlugProvider& operator=(const PlugProvider&) = delete;

  // False on any failure: no component, a failed initialisation.
  bool initialize();
  v3_component** component() const { return component_.get(); }
  v3_edit_controller** controller() const { return controller_.get(); }

 private:
  v3_plugin_factory** factory_;
  ClassInfo info_;
  v3_funknown** context_;
  Ref<v3_component> component_;
  Ref<v3_edit_controller> controller_;
  bool separateController_ = false;
  Ref<v3_connection_point> componentPoint_, controllerPoint_;
};

}  // namespace tiralo::vst3
