// A generic parameter view: one labelled slider per parameter, drawn inside an editor window,
// for plug-ins without a view of their own. Main thread only.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/EventLoop.h"

namespace tiralo::ui {

struct SliderSpec {
  std::string label;
  float minimum = 0, maximum = 1, value = 0;
};

class ParameterView {
 public:
  virtual ~ParameterView() = default;
  // Moves a slider without calling back (values changed elsewhere).
  virtual void setValue(size_t index, float value) = 0;
  // Handles the user's input the window system has already delivered (before the view goes:
  // a slider moved just before the window was closed still counts).
  virtual void settle() {}
};

// The content size such a view wants for these sliders.
void parameterViewSize(const std::vector<SliderSpec>& sliders, int& width, int& height);

// A view filling parent; changed(index, value) runs when the user moves slider index. Null
// when the window system cannot be reached.
std::unique_ptr<ParameterView> createParameterView(EventLoop& loop, Window& parent,
                                                   const std::vector<SliderSpec>& sliders,
                                                   std::function<void(size_t, float)> changed);

}  // namespace tiralo::ui
