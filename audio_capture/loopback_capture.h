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

// Each queue between the capture thread and the file holds at most this many chunks (about
// 22 s at 48 kHz, 4 MiB): the file is written every 100 ms, so in normal operation a queue
// holds a chunk or two. A writer that falls behind (a stalled disk) fills the queues; then
// the capture thread, which must never wait (the sound server would drop the audio itself),
// drops what no queue takes and says at the end how much was dropped.
inline constexpr std::size_t kMaxQueuedChunks = 256;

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
// Never waits for `out`: a chunk a full queue does not take is dropped and counted, and the
// count is said on standard error when the capture ends.
std::optional<std::string> run_loopback_capture(BlockingSender<Chunk> out, std::size_t chunk_samples,
                                                std::atomic<bool>& active, std::uint32_t sample_rate);

}  // namespace harkwell::capture
