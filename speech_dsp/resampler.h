#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "speech_dsp/error.h"

namespace harkwell::dsp {

// Mono f32 sample-rate conversion in fixed input chunks over an FFT-based
// synchronous resampler (rational ratio, overlap-add of FFT blocks).
//
// Every resampler step takes exactly `chunk_size` input samples. Internally the
// audio is filtered in blocks of B_in input samples giving B_out output samples,
// where B_in / B_out = in_rate / out_rate exactly, so after n input samples have
// been consumed in whole chunks the output holds floor(n / B_in) * B_out samples
// (block_input() and block_output() report B_in and B_out; e.g. 294 -> 320 for
// 44.1 to 48 kHz, 768 -> 256 for 48 to 16 kHz).
// The output is delayed by the filter, (B_in - 1) / 2 input samples (3 ms at 44.1
// to 48 kHz, 8 ms at 48 to 16 kHz), and begins with that delay rather than
// trimming it. Samples short of a whole chunk stay queued, and those short of a
// whole block wait inside; there is no flush.
//
// One owner, one thread at a time. Move-only.
class StreamingResampler {
 public:
  StreamingResampler(StreamingResampler&&) noexcept;
  StreamingResampler& operator=(StreamingResampler&&) noexcept;
  ~StreamingResampler();

  // Queues the samples and returns the output of every chunk this call completes
  // (possibly none).
  std::vector<float> resample_samples(std::span<const float> samples);

  std::size_t samples_needed() const { return samples_needed_; }
  std::size_t queued() const { return queue_.size(); }
  std::size_t block_input() const;
  std::size_t block_output() const;

 private:
  struct Engine;
  StreamingResampler(std::unique_ptr<Engine> engine, std::size_t chunk_size);
  friend StreamingResampler create_resampler(std::uint32_t, std::uint32_t, std::size_t);

  std::unique_ptr<Engine> engine_;
  std::size_t chunk_size_ = 0;
  std::size_t samples_needed_ = 0;
  std::vector<float> queue_;
};

// Throws DspError "Cannot resample from {in} Hz to {out} Hz" for a zero rate or a
// ratio whose blocks would be unreasonably large, and
// "Resampler chunk size must be at least 1" for a zero chunk size.
StreamingResampler create_resampler(std::uint32_t in_rate, std::uint32_t out_rate,
                                    std::size_t chunk_size);

}  // namespace harkwell::dsp
