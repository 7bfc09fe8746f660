// The platform services the application audio tap runs on, handed to its logic as one.
#pragma once
#include "platform/audio/ProcessTaps.h"
#include "platform/capture/ShareableContent.h"
#include "platform/system/ProcessTable.h"
#include "platform/workspace/Workspace.h"

namespace tiralo::tap {

struct TapPlatform {
  audio::ProcessTapSystem& audio;
  workspace::Workspace& workspace;
  capture::ScreenCaptureService& capture;
  system::ProcessTable& processTable;
};

}  // namespace tiralo::tap
