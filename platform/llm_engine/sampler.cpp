/*
 * Turns a row of logits into one token id, either greedily or by a weighted random draw. The draw
 * narrows the candidates in a fixed order: finite values, top-k, temperature, then top-p, so the
 * nucleus is measured on what top-k left. Each draw advances the generator and reuses the scratch
 * list, so concurrent picks on one sampler need outside locking.
 */
#include "platform/llm_engine/sampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace harkwell::engine {

int32_t argmax(std::span<const float> logits) noexcept {
    int32_t best = 0;
    for (std::size_t i = 1; i < logits.size(); ++i)
        if (logits[i] > logits[static_cast<std::size_t>(best)]) best = static_cast<int32_t>(i);
    return best;
}

Sampler::Sampler(SamplerSettings settings)
    : settings_(settings), rng_(settings.seeded ? settings.seed : std::random_device{}()) {}

int32_t Sampler::pick(std::span<const float> logits) {
    if (logits.empty()) throw std::invalid_argument("no logits to sample from");
    if (settings_.temperature <= 0.0f) return argmax(logits);

    auto& c = scratch_;
    c.clear();
    // The id travels with its value because sorting loses the position.
    for (std::size_t i = 0; i < logits.size(); ++i)
        if (std::isfinite(logits[i])) c.emplace_back(logits[i], static_cast<int32_t>(i));
    if (c.empty()) return argmax(logits);
    auto by_logit = [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); };
    std::size_t keep = c.size();
    if (settings_.top_k > 0 && static_cast<std::size_t>(settings_.top_k) < keep) {
        keep = static_cast<std::size_t>(settings_.top_k);
        std::partial_sort(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(keep), c.end(), by_logit);
    } else {
        std::sort(c.begin(), c.end(), by_logit);
    }
    c.resize(keep);

    // Softmax over the kept tokens, at the chosen temperature.
    const float top = c.front().first;
    double sum = 0.0;
    for (auto& [value, id] : c) {
        // Subtracting the largest logit keeps the exponent at or below zero, so the exponential
        // cannot overflow and the best token weighs 1.
        value = static_cast<float>(std::exp(static_cast<double>(value - top) / settings_.temperature));
        sum += value;
    }
    if (settings_.top_p < 1.0f) {
        double acc = 0.0;
        std::size_t cut = 0;
        // The token that reaches top_p is kept: weights 1, 0.5 and 0.25 with top_p 0.8 accumulate
        // 0.57, then 0.86, so two stay and the sum becomes 1.5.
        while (cut < c.size()) {
            acc += c[cut].first / sum;
            ++cut;
            if (acc >= settings_.top_p) break;
        }
        c.resize(std::max<std::size_t>(cut, 1));
        sum = 0.0;
        for (const auto& entry : c) sum += entry.first;
    }
    std::uniform_real_distribution<double> uniform(0.0, sum);
    double target = uniform(rng_);
    for (const auto& [weight, id] : c) {
        target -= weight;
        if (target <= 0.0) return id;
    }
    // Rounding in the subtractions can leave the target just above zero after the last weight.
    return c.back().second;
}

}  // namespace harkwell::engine
