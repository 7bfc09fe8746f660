// Scales a 32-bit BGRx picture (X's ZPixmap order on little-endian machines) to the output size
// and converts it to bi-planar 4:2:0 video range: BT.709 for HD sizes, BT.601 below. All buffers
// are allocated once, by the constructor; convert() allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tiralo::screencap {

class Nv12Converter {
 public:
  // Output planes are width x height luma and width/2 x height/2 CbCr pairs, rows padded to a
  // multiple of 64 bytes (the padding stays 0).
  Nv12Converter(int width, int height);

  void convert(const uint8_t* bgrx, size_t stride, int srcWidth, int srcHeight);

  // HD sizes use BT.709, smaller ones BT.601.
  static bool usesBt709(int width, int height) { return width >= 1280 || height >= 720; }

  int width() const { return width_; }
  int height() const { return height_; }
  const uint8_t* luma() const { return luma_.data(); }
  const uint8_t* chroma() const { return chroma_.data(); }
  size_t lumaStride() const { return stride_; }
  size_t chromaStride() const { return stride_; }
  size_t lumaRows() const { return static_cast<size_t>(height_); }
  size_t chromaRows() const { return static_cast<size_t>((height_ + 1) / 2); }

 private:
  int width_;
  int height_;
  size_t stride_;
  std::vector<uint8_t> scaled_;  // BGRx at the output size, when scaling
  std::vector<uint8_t> luma_;
  std::vector<uint8_t> chroma_;
};

// BT.709 video-range conversion of one BGRx picture (even or odd sizes) into NV12 planes.
void bgrxToNv12Bt709(const uint8_t* bgrx, size_t stride, int width, int height, uint8_t* y,
                     size_t yStride, uint8_t* uv, size_t uvStride);

}  // namespace tiralo::screencap
