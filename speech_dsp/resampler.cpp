#include "speech_dsp/resampler.h"

#include <fftw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>

namespace harkwell::dsp {
namespace {

// Blocks are sized so the lower of the two rates gets at least this many samples
// per block: the filter is one block long, so this sets its transition width.
constexpr std::uint64_t kMinBlock = 256;
// Beyond this an unusual ratio (coprime rates) would need absurdly large blocks.
constexpr std::uint64_t kMaxBlock = std::uint64_t{1} << 22;
constexpr double kKaiserBeta = 9.0;  // about 90 dB stopband

double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 64; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// FFTW's planner is not reentrant; this makes every planner call in the process
// safe, including other libraries' plans.
void make_fftw_thread_safe() {
  static std::once_flag once;
  std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
template <class T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;
template <class T>
FftwBuffer<T> fftw_alloc(std::size_t n) {
  auto* p = static_cast<T*>(fftwf_malloc(sizeof(T) * n));
  if (!p) throw std::bad_alloc();
  std::memset(static_cast<void*>(p), 0, sizeof(T) * n);
  return FftwBuffer<T>(p);
}

}  // namespace

// One block of `in_len` input samples is zero-padded to 2*in_len, transformed,
// low-pass filtered (a Kaiser-windowed sinc of in_len taps), its spectrum moved to a
// 2*out_len transform and brought back at the output rate; consecutive blocks
// overlap-add by out_len.
struct StreamingResampler::Engine {
  std::size_t in_len = 0, out_len = 0;
  FftwBuffer<float> time_in, time_out;
  FftwBuffer<fftwf_complex> spec_in, spec_out;
  std::vector<std::complex<float>> filter;  // in_len + 1 bins, scaled for the inverse transform
  std::vector<float> block, tail;
  std::size_t filled = 0;
  fftwf_plan forward = nullptr, inverse = nullptr;

  Engine(std::size_t in, std::size_t out) : in_len(in), out_len(out) {
    make_fftw_thread_safe();
    time_in = fftw_alloc<float>(2 * in_len);
    time_out = fftw_alloc<float>(2 * out_len);
    spec_in = fftw_alloc<fftwf_complex>(in_len + 1);
    spec_out = fftw_alloc<fftwf_complex>(out_len + 1);
    block.assign(in_len, 0.0f);
    tail.assign(out_len, 0.0f);
    forward = fftwf_plan_dft_r2c_1d(static_cast<int>(2 * in_len), time_in.get(), spec_in.get(), FFTW_ESTIMATE);
    inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(2 * out_len), spec_out.get(), time_out.get(), FFTW_ESTIMATE);
    if (!forward || !inverse) throw DspError("Cannot plan the resampler's transforms");
    design_filter();
  }
  ~Engine() {
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void design_filter() {
    const std::size_t taps = in_len;
    const double ratio = static_cast<double>(out_len) / static_cast<double>(in_len);
    const double nyquist = 0.5 * std::min(1.0, ratio);  // cycles per input sample
    // Kaiser's estimate of the transition width for about 90 dB of attenuation.
    const double transition = (90.0 - 7.95) / (14.36 * static_cast<double>(taps));
    const double cutoff = std::max(nyquist - transition / 2.0, nyquist * 0.5);
    const double center = (static_cast<double>(taps) - 1.0) / 2.0;
    const double i0_beta = bessel_i0(kKaiserBeta);

    std::vector<double> h(taps);
    double sum = 0.0;
    for (std::size_t n = 0; n < taps; ++n) {
      const double t = static_cast<double>(n) - center;
      const double x = 2.0 * cutoff * t;
      const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double r = taps > 1 ? t / center : 0.0;
      const double window = bessel_i0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
      h[n] = 2.0 * cutoff * sinc * window;
      sum += h[n];
    }
    // Unit gain at DC, and the 1/(2*in_len) of the unnormalised inverse transform.
    const double scale = 1.0 / (sum * 2.0 * static_cast<double>(in_len));
    std::fill(time_in.get(), time_in.get() + 2 * in_len, 0.0f);
    for (std::size_t n = 0; n < taps; ++n) time_in[n] = static_cast<float>(h[n] * scale);
    fftwf_execute(forward);
    filter.resize(in_len + 1);
    for (std::size_t k = 0; k <= in_len; ++k) filter[k] = {spec_in[k][0], spec_in[k][1]};
  }

  void run_block(std::vector<float>& out) {
    std::copy(block.begin(), block.end(), time_in.get());
    std::fill(time_in.get() + in_len, time_in.get() + 2 * in_len, 0.0f);
    fftwf_execute(forward);
    const std::size_t bins = std::min(in_len, out_len);
    for (std::size_t k = 0; k <= bins; ++k) {
      const std::complex<float> v = std::complex<float>(spec_in[k][0], spec_in[k][1]) * filter[k];
      spec_out[k][0] = v.real();
      spec_out[k][1] = v.imag();
    }
    for (std::size_t k = bins + 1; k <= out_len; ++k) spec_out[k][0] = spec_out[k][1] = 0.0f;
    fftwf_execute(inverse);
    const std::size_t base = out.size();
    out.resize(base + out_len);
    for (std::size_t i = 0; i < out_len; ++i) out[base + i] = time_out[i] + tail[i];
    std::copy(time_out.get() + out_len, time_out.get() + 2 * out_len, tail.begin());
  }

  void process(const float* in, std::size_t n, std::vector<float>& out) {
    while (n > 0) {
      const std::size_t take = std::min(n, in_len - filled);
      std::copy(in, in + take, block.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += take;
      in += take;
      n -= take;
      if (filled == in_len) {
        run_block(out);
        filled = 0;
      }
    }
  }
};

StreamingResampler::StreamingResampler(std::unique_ptr<Engine> engine, std::size_t chunk_size)
    : engine_(std::move(engine)), chunk_size_(chunk_size), samples_needed_(chunk_size) {
  queue_.reserve(2 * chunk_size);
}
StreamingResampler::StreamingResampler(StreamingResampler&&) noexcept = default;
StreamingResampler& StreamingResampler::operator=(StreamingResampler&&) noexcept = default;
StreamingResampler::~StreamingResampler() = default;

std::size_t StreamingResampler::block_input() const { return engine_->in_len; }
std::size_t StreamingResampler::block_output() const { return engine_->out_len; }

StreamingResampler create_resampler(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t chunk_size) {
  if (chunk_size == 0) throw DspError("Resampler chunk size must be at least 1");
  const auto refuse = [&] { return DspError(fmt::format("Cannot resample from {} Hz to {} Hz", in_rate, out_rate)); };
  if (in_rate == 0 || out_rate == 0) throw refuse();
  const std::uint64_t g = std::gcd(in_rate, out_rate);
  const std::uint64_t in_unit = in_rate / g, out_unit = out_rate / g;
  std::uint64_t k = 1;
  while (std::min(in_unit, out_unit) * k < kMinBlock) k *= 2;
  if (in_unit * k > kMaxBlock || out_unit * k > kMaxBlock) throw refuse();
  return StreamingResampler(std::make_unique<StreamingResampler::Engine>(in_unit * k, out_unit * k), chunk_size);
}

// Whole chunks are taken straight from the caller's samples, so a whole recording
// passed in one call is not copied; only a chunk's remainder is queued.
std::vector<float> StreamingResampler::resample_samples(std::span<const float> samples) {
  std::vector<float> output;
  if (queue_.size() + samples.size() < samples_needed_) {
    queue_.insert(queue_.end(), samples.begin(), samples.end());
    return output;
  }
  const std::size_t chunks = (queue_.size() + samples.size()) / chunk_size_;
  output.reserve((engine_->filled + chunks * chunk_size_) / engine_->in_len * engine_->out_len);

  std::size_t pos = 0;
  if (!queue_.empty()) {
    pos = samples_needed_ - queue_.size();
    queue_.insert(queue_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(pos));
    engine_->process(queue_.data(), queue_.size(), output);
    queue_.clear();
  }
  while (samples.size() - pos >= samples_needed_) {
    engine_->process(samples.data() + pos, samples_needed_, output);
    pos += samples_needed_;
  }
  queue_.assign(samples.begin() + static_cast<std::ptrdiff_t>(pos), samples.end());
  return output;
}

}  // namespace harkwell::dsp
