// Fixed-point numbers for console lines: "{:.N}" with NaN written as "NaN".
#pragma once

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace harkwell {

inline std::string fixed(double value, int digits) {
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.{}f}", value, digits);
}

}  // namespace harkwell
