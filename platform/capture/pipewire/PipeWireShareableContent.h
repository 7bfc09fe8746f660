// The screen-capture audio fallback on PipeWire. There is no screen recorder service to ask
// for an application's sound, so this does what Linux screen recorders do: a plain capture
// stream of its own, linked to the application's output streams (the stream nodes whose
// client reports the application's process ID), following them as they come and go.
//
// Shareable content: the desktop's applications (the workspace: windows) plus every
// PipeWire client that plays audio, and the desktop's displays. Fetching it needs the
// PipeWire server; a capture of an application without an output stream fails to start.
// A started stream that loses the server, or that the server ends, reports it to its
// delegate once.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/ShareableContent.h"
#include "platform/workspace/Workspace.h"

namespace tiralo::capture {

// The displays a content filter can name, in the desktop's order.
using DisplayLister = std::function<std::vector<ShareableDisplay>()>;

class PipeWireShareableContent : public ScreenCaptureService {
 public:
  PipeWireShareableContent(workspace::Workspace& workspace, DisplayLister displays);
  bool getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                           ShareableContent& out, std::string& error) override;
  std::unique_ptr<CaptureStream> createStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              StreamDelegate* delegate) override;

 private:
  workspace::Workspace& workspace_;
  DisplayLister displays_;
};

// Which of a stereo capture's inputs an application output channel feeds (by its PipeWire
// channel name: "FL", "MONO", "AUX3", ...): bit 0 left, bit 1 right, 0 none. index is the
// port's place among the node's outputs, used for channels without a position.
unsigned stereoInputsFor(const std::string& channel, unsigned index);

}  // namespace tiralo::capture
