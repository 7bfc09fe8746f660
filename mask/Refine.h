// Widens the person mask to foreground objects near the person: subject pixels within a
// reach of the person (measured on a coarse grid) are added, fading out a little further.
#pragma once
#include <cstdint>
#include <vector>

namespace tiralo::mask {

constexpr int GRID_WIDTH = 64;
constexpr float REACH_FULL = 0.17f;
constexpr float REACH_ZERO = 0.21f;

// Person mask and optional subject mask (width x height bytes each) -> final mask. Never
// lowers a person value; with no subject mask returns the person mask unchanged.
std::vector<uint8_t> combine(const std::vector<uint8_t>& person,
                             const std::vector<uint8_t>* subject, uint32_t width, uint32_t height);

// Two-pass chamfer distance (1 straight, 1.414 diagonal) of a width x height grid to its
// seeds, in cells; 1e9 everywhere when there is no seed.
std::vector<float> distanceToSeeds(const std::vector<bool>& seeds, int width, int height);

// Rows of the seed grid for a frame of this size.
int gridHeight(uint32_t width, uint32_t height);

}  // namespace tiralo::mask
