#pragma once
// Fixed f32 constants of the distance formulas. Their bit patterns are part of the
// results, so each is pinned below.
#include <bit>
#include <cfloat>
#include <cstdint>

namespace quelm {

// The value of the transformed kernels for pairs without positive similarity; an
// ordinary finite distance (+inf marks empty slots).
inline constexpr float DISTANCE_FLT_MAX = FLT_MAX;

// A norm product below this is treated as degenerate (tsss, cosine by code).
inline constexpr float MIN_NORM_PRODUCT = 1e-12f;

// Added to every element before normalising to probabilities, so that no logarithm
// sees a zero.
inline constexpr float PROBABILITY_SMOOTHING = 0x1p-23f;

// Ten degrees in radians, added to the angle by tsss.
inline constexpr float TSSS_ANGLE_OFFSET = 0.17453292f;

// true_angular divides by this (not multiplies by a reciprocal).
inline constexpr float TRUE_ANGULAR_PI = 3.14159274f;

static_assert(std::bit_cast<std::uint32_t>(DISTANCE_FLT_MAX) == 0x7F7FFFFFu);
static_assert(std::bit_cast<std::uint32_t>(MIN_NORM_PRODUCT) == 0x2B8CBCCCu);
static_assert(std::bit_cast<std::uint32_t>(PROBABILITY_SMOOTHING) == 0x34000000u);
static_assert(std::bit_cast<std::uint32_t>(TSSS_ANGLE_OFFSET) == 0x3E32B8C2u);
static_assert(std::bit_cast<std::uint32_t>(TRUE_ANGULAR_PI) == 0x40490FDBu);

// An element counts as nonzero when it does not compare equal to 0: NaN is nonzero,
// -0.0 is zero.
inline bool is_nonzero(float v) { return !(v == 0.0f); }

}  // namespace quelm
