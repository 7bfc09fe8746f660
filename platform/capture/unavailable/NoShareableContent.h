// The screen-capture audio fallback where the system has none yet: fetching the shareable
// content fails with a description, so the fallback reports it instead of capturing.
#pragma once
#include "platform/capture/ShareableContent.h"

namespace tiralo::capture {

class NoShareableContent : public ScreenCaptureService {
 public:
  bool getShareableContent(bool, bool, ShareableContent&, std::string& error) override {
    error =
        "Application audio capture through a screen recording stream is not available on "
        "this system.";
    return false;
  }
  std::unique_ptr<CaptureStream> createStream(const ContentFilter&, const StreamConfiguration&,
                                              StreamDelegate*) override {
    return nullptr;
  }
};

}  // namespace tiralo::capture
