// The analysis and synthesis window: a Kaiser window sampled at half-sample
// positions, its shape chosen from the overlap L / interval, normalised so
// that the squares of the samples overlapping at any output frame sum to 1.
#pragma once

#include <cstddef>
#include <vector>

namespace vt::ts {

// Kaiser shape parameter for an overlap of blockLen / interval.
double window_beta(size_t blockLen, size_t interval);

std::vector<float> build_window(size_t blockLen, size_t interval);

}  // namespace vt::ts
