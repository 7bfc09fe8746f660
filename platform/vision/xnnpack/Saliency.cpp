#include "platform/vision/xnnpack/Saliency.h"

#include <algorithm>
#include <cmath>

namespace tiralo::vision {

namespace {

// One channel's minimum barrier distance to the border: raster passes forward, backward,
// forward, each pixel taking the path through a neighbour when that narrows its barrier.
void mbdChannel(const float* img, uint32_t w, uint32_t h, float* dist, float* up, float* lo) {
  const float inf = 1e30f;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t{y} * w + x;
      const bool border = x == 0 || y == 0 || x + 1 == w || y + 1 == h;
      dist[i] = border ? 0.0f : inf;
      up[i] = lo[i] = img[i];
    }
  }
  auto relax = [&](size_t i, size_t n) {
    const float u = std::max(up[n], img[i]);
    const float l = std::min(lo[n], img[i]);
    if (u - l < dist[i]) {
      dist[i] = u - l;
      up[i] = u;
      lo[i] = l;
    }
  };
  for (int pass = 0; pass < 3; ++pass) {
    if (pass % 2 == 0) {
      for (uint32_t y = 1; y + 1 < h; ++y)
        for (uint32_t x = 1; x + 1 < w; ++x) {
          const size_t i = size_t{y} * w + x;
          relax(i, i - 1);
          relax(i, i - w);
        }
    } else {
      for (uint32_t y = h - 2; y >= 1; --y)
        for (uint32_t x = w - 2; x >= 1; --x) {
          const size_t i = size_t{y} * w + x;
          relax(i, i + 1);
          relax(i, i + w);
        }
    }
  }
}

// 3 x 3 binary dilation (grow = true) or erosion of src into dst, as a horizontal then a
// vertical 3-tap pass (edges repeat the border pixel), through tmp.
void morph(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst, std::vector<uint8_t>& tmp,
           uint32_t w, uint32_t h, bool grow) {
  auto pick = [grow](uint8_t a, uint8_t b, uint8_t c) -> uint8_t {
    return grow ? (a | b | c) : (a & b & c);
  };
  tmp.resize(src.size());
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* s = &src[size_t{y} * w];
    uint8_t* t = &tmp[size_t{y} * w];
    for (uint32_t x = 0; x < w; ++x) t[x] = pick(s[x ? x - 1 : 0], s[x], s[x + 1 < w ? x + 1 : x]);
  }
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* up = &tmp[size_t{y ? y - 1 : 0} * w];
    const uint8_t* mid = &tmp[size_t{y} * w];
    const uint8_t* down = &tmp[size_t{y + 1 < h ? y + 1 : y} * w];
    uint8_t* d = &dst[size_t{y} * w];
    for (uint32_t x = 0; x < w; ++x) d[x] = pick(up[x], mid[x], down[x]);
  }
}

}  // namespace

bool SalientObjects::segment(const FrameView& frame, PlaneF& mask) {
  // The transform needs an interior: frames thinner than 3 pixels have no foreground.
  if (frame.width < 3 || frame.height < 3) return false;
  const uint32_t w = std::min(workWidth_, frame.width);
  uint32_t h =
      static_cast<uint32_t>(std::lround(static_cast<double>(w) * frame.height / frame.width));
  h = std::min({std::max(h, 3u), frame.height, 4 * workWidth_});
  const size_t n = size_t{w} * h;
  if (w != w_ || h != h_) {
    w_ = w;
    h_ = h;
    for (auto& c : chan_) c.assign(n, 0.0f);
    dist_.assign(n, 0.0f);
    upper_.assign(n, 0.0f);
    lower_.assign(n, 0.0f);
    saliency_.assign(n, 0.0f);
    out_.assign(n, 0.0f);
    binary_.assign(n, 0);
    tmp_.assign(n, 0);
    label_.assign(n, 0);
    stack_.reserve(n);
  }

  // Box-averaged opponent colours: intensity, red-green, yellow-blue. Cell columns are the
  // same on every row: worked out once.
  cellX0_.resize(w + 1);
  for (uint32_t x = 0; x <= w; ++x)
    cellX0_[x] = static_cast<uint32_t>(uint64_t{x} * frame.width / w);
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t y0 = static_cast<uint32_t>(uint64_t{y} * frame.height / h);
    const uint32_t y1 = std::max(y0 + 1, static_cast<uint32_t>(uint64_t{y + 1} * frame.height / h));
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t x0 = cellX0_[x];
      const uint32_t x1 = std::max(x0 + 1, cellX0_[x + 1]);
      uint32_t r = 0, g = 0, b = 0;
      // About four samples per cell are plenty for an average.
      const uint32_t stepY = std::max(1u, (y1 - y0) / 2), stepX = std::max(1u, (x1 - x0) / 2);
      uint32_t count = 0;
      for (uint32_t sy = y0 + stepY / 2; sy < y1; sy += stepY) {
        const uint8_t* p = frame.bgra + sy * frame.bytesPerRow;
        for (uint32_t sx = x0 + stepX / 2; sx < x1; sx += stepX) {
          b += p[sx * 4];
          g += p[sx * 4 + 1];
          r += p[sx * 4 + 2];
          ++count;
        }
      }
      const float R = static_cast<float>(r) / count, G = static_cast<float>(g) / count,
                  B = static_cast<float>(b) / count;
      const size_t i = size_t{y} * w + x;
      chan_[0][i] = (R + G + B) / 3.0f;
      chan_[1][i] = R - G;
      chan_[2][i] = (R + G) * 0.5f - B;
    }
  }
  // Barrier distance: how hard a pixel is to reach from the border without crossing an edge.
  std::fill(saliency_.begin(), saliency_.end(), 0.0f);
  for (auto& c : chan_) {
    mbdChannel(c.data(), w, h, dist_.data(), upper_.data(), lower_.data());
    for (size_t i = 0; i < n; ++i) saliency_[i] += dist_[i];
  }
  const float peak = *std::max_element(saliency_.begin(), saliency_.end());
  if (!(peak > 8.0f)) return false;  // a flat picture: nothing stands out
  for (auto& v : saliency_) v /= peak;

  // Border contrast: colour distance to each border strip (in units of the strip's spread),
  // summed over the strips minus the largest, so an object touching one border still counts.
  {
    const uint32_t bw = std::max(1u, w / 15), bh = std::max(1u, h / 15);
    struct Strip {
      uint32_t x0, y0, x1, y1;
    } strips[4] = {{0, 0, w, bh}, {0, h - bh, w, h}, {0, 0, bw, h}, {w - bw, 0, w, h}};
    float mean[4][3], spread[4][3];
    for (int k = 0; k < 4; ++k) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0, sq = 0;
        size_t cnt = 0;
        for (uint32_t y = strips[k].y0; y < strips[k].y1; ++y)
          for (uint32_t x = strips[k].x0; x < strips[k].x1; ++x, ++cnt) {
            const double v = chan_[c][size_t{y} * w + x];
            sum += v;
            sq += v * v;
          }
        const double m = sum / cnt;
        mean[k][c] = static_cast<float>(m);
        spread[k][c] = static_cast<float>(std::sqrt(std::max(0.0, sq / cnt - m * m))) + 8.0f;
      }
    }
    float contrastPeak = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      float total = 0.0f, largest = 0.0f;
      for (int k = 0; k < 4; ++k) {
        float d = 0.0f;
        for (int c = 0; c < 3; ++c) d += std::fabs(chan_[c][i] - mean[k][c]) / spread[k][c];
        total += d;
        largest = std::max(largest, d);
      }
      dist_[i] = total - largest;
      contrastPeak = std::max(contrastPeak, dist_[i]);
    }
    if (contrastPeak > 0.0f)
      for (size_t i = 0; i < n; ++i) saliency_[i] = 0.5f * (saliency_[i] + dist_[i] / contrastPeak);
  }

  // Otsu's threshold over a 64-bin histogram, no lower than a quarter of the range.
  float t = 0.25f;
  {
    uint32_t hist[64] = {};
    for (float v : saliency_) ++hist[std::min(63, static_cast<int>(v * 64.0f))];
    double sumAll = 0;
    for (int b = 0; b < 64; ++b) sumAll += b * double(hist[b]);
    double sumBelow = 0, countBelow = 0, best = -1;
    for (int b = 0; b < 63; ++b) {
      countBelow += hist[b];
      sumBelow += b * double(hist[b]);
      const double countAbove = static_cast<double>(n) - countBelow;
      if (countBelow == 0 || countAbove == 0) continue;
      const double m0 = sumBelow / countBelow, m1 = (sumAll - sumBelow) / countAbove;
      const double between = countBelow * countAbove * (m0 - m1) * (m0 - m1);
      if (between > best) {
        best = between;
        t = std::max(0.25f, (b + 1) / 64.0f);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) binary_[i] = saliency_[i] >= t;

  // Closing joins a region's parts, then holes (background not reached from the border) fill.
  morph(binary_, tmp_, scratch_, w, h, true);
  morph(tmp_, binary_, scratch_, w, h, true);
  morph(binary_, tmp_, scratch_, w, h, false);
  morph(tmp_, binary_, scratch_, w, h, false);
  std::fill(label_.begin(), label_.end(), 0);
  stack_.clear();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if ((x == 0 || y == 0 || x + 1 == w || y + 1 == h) && !binary_[size_t{y} * w + x]) {
        label_[size_t{y} * w + x] = -1;
        stack_.push_back(static_cast<int32_t>(size_t{y} * w + x));
      }
  auto flood = [&](int32_t mark, bool wantSet, size_t& area) {
    area = 0;
    while (!stack_.empty()) {
      const int32_t i = stack_.back();
      stack_.pop_back();
      ++area;
      const uint32_t x = static_cast<uint32_t>(i) % w, y = static_cast<uint32_t>(i) / w;
      const int32_t next[4] = {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1,
                               y > 0 ? i - static_cast<int32_t>(w) : -1,
                               y + 1 < h ? i + static_cast<int32_t>(w) : -1};
      for (int32_t j : next)
        if (j >= 0 && !label_[j] && (binary_[j] != 0) == wantSet) {
          label_[j] = mark;
          stack_.push_back(j);
        }
    }
  };
  size_t area = 0;
  flood(-1, false, area);
  for (size_t i = 0; i < n; ++i)
    if (!binary_[i] && !label_[i]) binary_[i] = 1;  // a hole

  areas_.assign(1, 0);
  int32_t next = 1;
  for (size_t i = 0; i < n; ++i) {
    if (!binary_[i] || label_[i] > 0) continue;
    label_[i] = next++;
    stack_.push_back(static_cast<int32_t>(i));
    flood(label_[i], true, area);
    areas_.push_back(area);
  }
  // Regions under 1 % of the picture are specks; regions over 60 % are the scene itself
  // (a textured wall comes out as one big region), not an object in front of it.
  const size_t minArea = std::max<size_t>(4, n / 100);
  const size_t maxArea = n * 3 / 5;
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    const bool keep = label_[i] > 0 && areas_[label_[i]] >= minArea && areas_[label_[i]] <= maxArea;
    out_[i] = keep ? 1.0f : 0.0f;
    any = any || keep;
  }
  if (!any) return false;
  mask = {out_.data(), w, h, w * sizeof(float)};
  return true;
}

}  // namespace tiralo::vision
