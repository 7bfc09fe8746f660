/*
 * Builds an effect instance from one factory class. It creates and initialises the component,
 * takes the component itself or a separately created class as the edit controller, links a
 * separate controller through connection points and gives it the component's state. The destructor
 * undoes this in reverse order.
 */
#include "vst3host/PlugProvider.h"

#include <cstring>

#include "vst3host/HostObjects.h"

namespace tiralo::vst3 {

PlugProvider::PlugProvider(v3_plugin_factory** factory, const ClassInfo& info,
                           v3_funknown** context)
    : factory_(factory), info_(info), context_(context) {}

PlugProvider::~PlugProvider() {
  if (componentPoint_ && controllerPoint_) {
    componentPoint_->disconnect(componentPoint_.get(), controllerPoint_.get());
    controllerPoint_->disconnect(controllerPoint_.get(), componentPoint_.get());
  }
  // A single-object effect's controller is the component itself, so it is terminated only once,
  // through the component.
  if (controller_ && separateController_) v3_cpp_obj_terminate(controller_.get());
  if (component_) v3_cpp_obj_terminate(component_.get());
}

bool PlugProvider::initialize() {
  void* object = nullptr;
  v3_tuid cid, iid;
  std::memcpy(cid, info_.id.data(), 16);
  std::memcpy(iid, v3_component_iid, 16);
  // A failed creation leaves component_ empty, so the destructor has nothing to terminate.
  if (v3_cpp_obj(factory_)->create_instance(factory_, cid, iid, &object) != V3_OK || !object)
    return false;
  component_ = Ref<v3_component>(static_cast<v3_component**>(object));
  if (v3_cpp_obj_initialize(component_.get(), context_) != V3_OK) {
    component_.reset();
    return false;
  }

  // A single-object effect is its own controller; otherwise create the controller class.
  controller_ = queryRef<v3_edit_controller>(component_.get(), v3_edit_controller_iid);
  // A missing controller class id or a failed creation is not an error: initialize then returns
  // true and controller() stays null.
  if (!controller_) {
    v3_tuid controllerId{};
    if (component_->get_controller_class_id(component_.get(), controllerId) == V3_OK) {
      std::memcpy(iid, v3_edit_controller_iid, 16);
      void* c = nullptr;
      if (v3_cpp_obj(factory_)->create_instance(factory_, controllerId, iid, &c) == V3_OK && c) {
        controller_ = Ref<v3_edit_controller>(static_cast<v3_edit_controller**>(c));
        // Returns false with the component still held and initialised; the destructor terminates
        // it.
        if (v3_cpp_obj_initialize(controller_.get(), context_) != V3_OK) {
          controller_.reset();
          return false;
        }
        separateController_ = true;
      }
    }
  }
  if (!controller_) return true;

  if (separateController_) {
    componentPoint_ = queryRef<v3_connection_point>(component_.get(), v3_connection_point_iid);
    controllerPoint_ = queryRef<v3_connection_point>(controller_.get(), v3_connection_point_iid);
    if (componentPoint_ && controllerPoint_) {
      componentPoint_->connect(componentPoint_.get(), controllerPoint_.get());
      controllerPoint_->connect(controllerPoint_.get(), componentPoint_.get());
    }
  }

  MemoryStream state;
  // The component writes into a host stream, which is rewound so the controller reads it from the
  // start. If get_state fails, this step is skipped.
  if (component_->get_state(component_.get(), state.stream()) == V3_OK) {
    state.rewind();
    controller_->set_component_state(controller_.get(), state.stream());
  }
  return true;
}

}  // namespace tiralo::vst3
