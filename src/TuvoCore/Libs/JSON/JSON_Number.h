#pragma once
// Double-to-integer conversions for the JSON readers that saturate instead of
// overflowing (NaN gives 0). Free of either JSON library's headers, which
// cannot share a translation unit.
#include <cfloat>
#include <cmath>
#include <cstdint>

static inline int32_t JSON_DoubleToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return (int32_t)v;
}

// Negative values wrap as a signed integer cast to unsigned would.
static inline uint32_t JSON_DoubleToUInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  if (v < 0) return (uint32_t)JSON_DoubleToInt32(v);
  return (uint32_t)v;
}

static inline uint64_t JSON_DoubleToUInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  if (v < 0) return v <= -9223372036854775808.0 ? 0x8000000000000000ull : (uint64_t)(int64_t)v;
  return (uint64_t)v;
}

// A double narrowed into a float field: 0 and the float, or -3 (out untouched)
// for NaN, an infinity or a value past the float range, which the cast would
// turn into an infinity that no JSON writer can write back.
static inline int JSON_DoubleToFloat(double v, float* out) {
  if (!(std::fabs(v) <= (double)FLT_MAX)) return -3;
  *out = (float)v;
  return 0;
}
