// tiralo-mask-pictures MODELDIR OUT.png PICTURE.png...: for each picture, one row of four
// panels (the picture, the person mask, the foreground mask, the final mask) as the shipped
// helper computes them, for looking at what the segmentations find.
#include <cstdio>
#include <string>

#include "mask/PersonMask.h"
#include "mask/Refine.h"
#include "mask/Scale.h"
#include "platform/vision/xnnpack/XnnpackVision.h"
#include "tests/support/Png.h"

using namespace tiralo;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tiralo-mask-pictures MODELDIR OUT.png PICTURE.png...\n");
    return 1;
  }
  // Each picture becomes one band of four panels, each 240 pixels wide, so the output image is 960
  // pixels wide. The bands are stacked top to bottom in argument order. Exit codes are 1 for
  // usage, read or person-segmentation errors and 3 when the platform is unsupported.
  constexpr uint32_t kPanelW = 240;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint32_t> rowHeights;
  for (int a = 3; a < argc; ++a) {
    testing::Picture p;
    if (!testing::readPng(argv[a], p)) {
      std::fprintf(stderr, "cannot read %s\n", argv[a]);
      return 1;
    }
    vision::XnnpackVision vision(argv[1]);  // a fresh run per picture: no smoothing across
    if (!vision.platformSupported()) {
      std::fprintf(stderr, "%s\n", vision.whyUnsupported().c_str());
      return 3;
    }
    std::vector<uint8_t> bgra(p.rgba.size());
    // The PNG is RGBA but the frame given to the segmenters is BGRA, so the channels are permuted
    // into a separate buffer. Its row stride is width * 4 bytes.
    mask::permuteRgbaToBgra(p.rgba.data(), bgra.data(), size_t{p.width} * p.height);
    const vision::FrameView f{bgra.data(), p.width, p.height, size_t{p.width} * 4};
    vision::Plane8 pp;
    std::string error;
    if (vision.segmentPerson(f, pp, error) != vision::PersonResult::ok) return 1;
    const auto person = mask::scaledPlanar8(pp, p.width, p.height);
    vision::PlaneF sp;
    // If foreground segmentation yields nothing, subject stays all zeros. The foreground panel
    // then shows black, its percentage is 0.0, and combine gets nullptr so it works from the
    // person mask alone.
    std::vector<uint8_t> subject(person.size(), 0);
    const bool have = vision.segmentForeground(f, sp);
    if (have) subject = mask::scaledFloatToBytes(sp, p.width, p.height);
    const auto final = mask::combine(person, have ? &subject : nullptr, p.width, p.height);
    // Each percentage counts mask bytes of 128 or more as on; for example, 30000 on of 120000
    // pixels prints 25.0 %.
    std::printf(
        "%s: person %.1f %%, foreground %.1f %%, final %.1f %%\n", argv[a],
        [&] {
          size_t on = 0;
          for (auto v : person) on += v >= 128;
          return 100.0 * on / person.size();
        }(),
        [&] {
          size_t on = 0;
          for (auto v : subject) on += v >= 128;
          return 100.0 * on / subject.size();
        }(),
        [&] {
          size_t on = 0;
          for (auto v : final) on += v >= 128;
          return 100.0 * on / final.size();
        }());
    // Four panels side by side, nearest-neighbour scaled to kPanelW wide.
    const uint32_t ph = static_cast<uint32_t>(uint64_t{p.height} * kPanelW / p.width);
    // Holds kPanelW * 4 pixels per row for ph rows at 4 bytes each, filled with 255 before
    // drawing.
    std::vector<uint8_t> row(size_t{kPanelW} * 4 * ph * 4, 255);
    for (uint32_t y = 0; y < ph; ++y)
      for (uint32_t x = 0; x < kPanelW; ++x) {
        // Nearest-neighbour source pixel: in a 640-wide picture, panel column x = 120 reads source
        // column 120 * 640 / 240 = 320.
        const size_t s = size_t{y * p.height / ph} * p.width + x * p.width / kPanelW;
        const uint8_t* rgba = &p.rgba[s * 4];
        const uint8_t grey[3] = {person[s], subject[s], final[s]};
        for (int panel = 0; panel < 4; ++panel) {
          // Byte offset of pixel x in the panel-th 240-pixel block of band row y.
          uint8_t* d = &row[(size_t{y} * kPanelW * 4 + panel * kPanelW + x) * 4];
          // Panel 0 copies the picture's RGB. The other panels repeat one mask byte in all three
          // channels, giving grey.
          for (int c = 0; c < 3; ++c) d[c] = panel == 0 ? rgba[c] : grey[panel - 1];
          d[3] = 255;
        }
      }
    rows.push_back(std::move(row));
    rowHeights.push_back(ph);
  }
  // Every band has the same width, so concatenating the bands gives one image whose height is the
  // sum of the band heights.
  std::vector<uint8_t> all;
  uint32_t total = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    all.insert(all.end(), rows[i].begin(), rows[i].end());
    total += rowHeights[i];
  }
  return testing::writePng(argv[2], all.data(), kPanelW * 4, total, 4) ? 0 : 1;
}
