// Picking the best class of a score list.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace harkwell::speech {

// Index of the largest value, the later index winning ties; nullopt for an empty list.
inline std::optional<std::size_t> argmax_later(std::span<const float> values) {
  if (values.empty()) return std::nullopt;
  std::size_t best = 0;
  float best_value = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] >= best_value) {
      best = i;
      best_value = values[i];
    }
  }
  return best;
}

}  // namespace harkwell::speech
