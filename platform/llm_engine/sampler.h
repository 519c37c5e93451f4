#pragma once
// Picks the next token from a row of logits.
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace harkwell::engine {

struct SamplerSettings {
    float temperature = 0.0f;  // 0 or below: greedy (the highest logit, the lowest id on a tie)
    int top_k = 0;             // 0: no limit
    float top_p = 1.0f;        // nucleus: keep the smallest set of tokens whose probability reaches it
    uint64_t seed = 0;
    bool seeded = false;       // false: seeded from std::random_device
};

class Sampler {
public:
    explicit Sampler(SamplerSettings settings = {});
    int32_t pick(std::span<const float> logits);
    const SamplerSettings& settings() const noexcept { return settings_; }

private:
    SamplerSettings settings_;
    std::mt19937_64 rng_;
    std::vector<std::pair<float, int32_t>> scratch_;
};

int32_t argmax(std::span<const float> logits) noexcept;

}  // namespace harkwell::engine
