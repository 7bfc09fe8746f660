#include "mask/Refine.h"

#include <algorithm>
#include <cmath>

namespace tiralo::mask {

int gridHeight(uint32_t width, uint32_t height) {
  float r =
      (static_cast<float>(height) * static_cast<float>(GRID_WIDTH)) / static_cast<float>(width);
  long rounded = std::lroundf(r);  // halves away from zero
  return static_cast<int>(std::max(1L, rounded));
}

std::vector<float> distanceToSeeds(const std::vector<bool>& seeds, int width, int height) {
  constexpr float kStraight = 1.0f;
  constexpr float kDiagonal = 1.414f;
  std::vector<float> d(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < d.size(); ++i) d[i] = seeds[i] ? 0.0f : 1e9f;
  auto at = [&](int x, int y) -> float& { return d[static_cast<size_t>(y) * width + x]; };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float v = at(x, y);
      if (x > 0) v = std::min(v, at(x - 1, y) + kStraight);
      if (y > 0) {
        v = std::min(v, at(x, y - 1) + kStraight);
        if (x > 0) v = std::min(v, at(x - 1, y - 1) + kDiagonal);
        if (x + 1 < width) v = std::min(v, at(x + 1, y - 1) + kDiagonal);
      }
      at(x, y) = v;
    }
  }
  for (int y = height - 1; y >= 0; --y) {
    for (int x = width - 1; x >= 0; --x) {
      float v = at(x, y);
      if (x + 1 < width) v = std::min(v, at(x + 1, y) + kStraight);
      if (y + 1 < height) {
        v = std::min(v, at(x, y + 1) + kStraight);
        if (x + 1 < width) v = std::min(v, at(x + 1, y + 1) + kDiagonal);
        if (x > 0) v = std::min(v, at(x - 1, y + 1) + kDiagonal);
      }
      at(x, y) = v;
    }
  }
  return d;
}

std::vector<uint8_t> combine(const std::vector<uint8_t>& person,
                             const std::vector<uint8_t>* subject, uint32_t width, uint32_t height) {
  if (!subject) return person;
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const int gh = gridHeight(width, height);

  std::vector<bool> seeds(static_cast<size_t>(GRID_WIDTH) * gh, false);
  for (int gy = 0; gy < gh; ++gy) {
    int sy = std::min((h * gy + h / (2 * gh)) / gh, h - 1);
    for (int gx = 0; gx < GRID_WIDTH; ++gx) {
      int sx = std::min((w * gx + w / (2 * GRID_WIDTH)) / GRID_WIDTH, w - 1);
      seeds[static_cast<size_t>(gy) * GRID_WIDTH + gx] =
          person[static_cast<size_t>(sy) * w + sx] >= 128;
    }
  }
  const std::vector<float> d = distanceToSeeds(seeds, GRID_WIDTH, gh);
  const float full = REACH_FULL * static_cast<float>(GRID_WIDTH);
  const float zero = REACH_ZERO * static_cast<float>(GRID_WIDTH);

  // Column positions on the grid depend on x alone: computed once, same arithmetic.
  std::vector<int> colX0(w), colX1(w);
  std::vector<float> colFx(w);
  for (int x = 0; x < w; ++x) {
    float v =
        ((static_cast<float>(x) + 0.5f) * static_cast<float>(GRID_WIDTH)) / static_cast<float>(w) -
        0.5f;
    v = std::min(v, static_cast<float>(GRID_WIDTH - 1));
    if (!(v >= 0.0f)) v = 0.0f;
    colX0[x] = static_cast<int>(v);
    colX1[x] = std::min(colX0[x] + 1, GRID_WIDTH - 1);
    colFx[x] = v - static_cast<float>(colX0[x]);
  }

  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  const uint8_t* P = person.data();
  const uint8_t* S = subject->data();
  for (int y = 0; y < h; ++y) {
    float u =
        ((static_cast<float>(y) + 0.5f) * static_cast<float>(gh)) / static_cast<float>(h) - 0.5f;
    u = std::min(u, static_cast<float>(gh - 1));
    if (!(u >= 0.0f)) u = 0.0f;
    const int y0 = static_cast<int>(u);
    const int y1 = std::min(y0 + 1, gh - 1);
    const float fy = u - static_cast<float>(y0);
    const float* row0 = &d[static_cast<size_t>(y0) * GRID_WIDTH];
    const float* row1 = &d[static_cast<size_t>(y1) * GRID_WIDTH];
    const size_t base = static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const size_t i = base + x;
      const uint8_t p = P[i];
      const uint8_t s = S[i];
      if (s == 0 || p >= s) {
        out[i] = p;
        continue;
      }
      const int x0 = colX0[x];
      const int x1 = colX1[x];
      const float fx = colFx[x];
      const float D = (row0[x0] * (1.0f - fx) + row0[x1] * fx) * (1.0f - fy) +
                      (row1[x0] * (1.0f - fx) + row1[x1] * fx) * fy;
      float weight;
      if (D <= full) {
        weight = 1.0f;
      } else if (D >= zero) {
        weight = 0.0f;
      } else {
        weight = 1.0f - (D - full) / (zero - full);
      }
      const int added = static_cast<int>(static_cast<float>(s) * weight);
      out[i] = static_cast<uint8_t>(std::max<int>(p, added));
    }
  }
  return out;
}

}  // namespace tiralo::mask
