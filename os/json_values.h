// Values for the JSON we write: an absent optional, and a number JSON cannot
// hold (NaN, infinity), are written as null rather than dropped or thrown on.
#pragma once

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

namespace vt::os {

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

inline nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

inline nlohmann::json finite_or_null(const std::optional<double>& value) {
  return value ? finite_or_null(*value) : nlohmann::json(nullptr);
}

}  // namespace vt::os
