#pragma once
// A private PulseAudio server for tests: its own runtime folder and home under a temporary
// folder, a Unix socket of its own, optionally a null sink as the default output. The test
// process talks to it through PULSE_SERVER; the destructor ends the server and cleans up.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace harkwell::testing {

class PulseServer {
 public:
  static constexpr const char* kSink = "harkwell_test";

  // The path of the pulseaudio binary, or nullopt when none is installed.
  static std::optional<std::string> find_binary();

  // Starts the server and waits until it accepts connections; throws on failure.
  explicit PulseServer(bool with_null_sink = true);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Runs a client tool (paplay, pactl) against this server; returns its exit status.
  int run(const std::vector<std::string>& argv) const;
  void play(const std::filesystem::path& wav) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
  std::optional<std::string> old_server_;
};

// Writes a mono 16-bit PCM WAV file (written independently of the code under test).
void write_pcm16_wav(const std::filesystem::path& path, const std::vector<float>& samples, unsigned rate);

// A reproducible noise burst in [-0.5, 0.5]: distinctive under cross-correlation.
std::vector<float> test_signal(std::size_t samples, unsigned seed = 7);

// Samples that are not exactly zero: the null sink's output is exact silence when nothing
// plays, so this tells how much of a played signal has arrived.
std::size_t nonzero_count(const std::vector<float>& samples);
inline bool holds_most_of(const std::vector<float>& captured, const std::vector<float>& signal) {
  return nonzero_count(captured) >= signal.size() * 97 / 100;
}

// Best normalised cross-correlation of `needle` against `captured` over every offset, the
// needle allowed to stick out at either end.
struct Match {
  double correlation = 0;
  std::size_t offset = 0;
};
Match best_match(const std::vector<float>& captured, const std::vector<float>& needle);

}  // namespace harkwell::testing
