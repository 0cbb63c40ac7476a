// The one door to the math library for the embeddings: their results are bit-exact only as
// far as these functions are, so every call site goes through here.
#pragma once

#include <cmath>

namespace kw::algorithms::libm {

inline double exp(double x) { return ::exp(x); }
inline float expf(float x) { return ::expf(x); }
inline double pow(double x, double y) { return ::pow(x, y); }
inline double sqrt(double x) { return ::sqrt(x); }

}  // namespace kw::algorithms::libm
