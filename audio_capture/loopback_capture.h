#pragma once
// System-audio capture: a thread named "LoopbackCapture" reads what the default output device
// plays (through platform/wasapi) as mono float samples at a requested rate and hands them out
// in chunks of 4,096 samples; start_loopback_capture drives it from a blocking-pool thread and
// obeys the recorder's Start/Stop commands.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio_capture/blocking_channel.h"

namespace harkwell::capture {

enum class RecorderCommand : std::uint8_t { Start = 0, Stop = 1 };

using Chunk = std::vector<float>;

inline constexpr std::size_t kChunkSamples = 4096;

// Prepares the audio layer for the process. On failure prints "Failed to initialize MTA: "
// and the reason on standard error and returns false: the caller's recording must end.
bool init_audio_layer();

// Runs until Stop, a lost command channel, a lost audio receiver or the end of the capture
// thread (a capture that could not start or failed); returns once the capture
// thread has been joined. Throws std::runtime_error("Failed to spawn loopback capture thread")
// when the thread cannot be started.
void start_loopback_capture(BlockingSender<Chunk> audio, BlockingReceiver<RecorderCommand> commands,
                            std::uint32_t sample_rate);

// The capture thread's body: returns the error text of a failure, nullopt on a normal end.
// Runs while `active` is true; a quiet device (no audio event for a while) is waited out.
std::optional<std::string> run_loopback_capture(BlockingSender<Chunk> out, std::size_t chunk_samples,
                                                std::atomic<bool>& active, std::uint32_t sample_rate);

}  // namespace harkwell::capture
