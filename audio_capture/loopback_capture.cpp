/*
 * Records what the default render endpoint plays and passes it on as fixed-size chunks of mono
 * float samples. Packets go from the capture client into a ByteRing, leave it as whole chunks,
 * cross a bounded queue to start_loopback_capture, and go from there to the caller's audio sender.
 * The capture side never waits for queue room while the forwarding side may, so a slow consumer
 * costs chunks instead of stalling the device reads. The two threads share that queue and the
 * active flag, and clearing the flag is what lets the capture thread be joined.
 */
#include "audio_capture/loopback_capture.h"

#include <pthread.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/wasapi/audio_layer.h"

namespace harkwell::capture {
namespace {

namespace wa = harkwell::wasapi;

// Also bounds how long a cleared active flag can go unnoticed while the device is quiet.
constexpr auto kEventWait = std::chrono::milliseconds(100);

// FIFO of captured bytes: appended at the back, whole chunks taken from the front.
class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) { bytes_.reserve(capacity); }
  void append(const std::uint8_t* p, std::size_t n) {
    // Consumed bytes are reclaimed only when the new ones would not fit, so most appends move
    // nothing; if the live bytes still do not fit after that, insert reallocates.
    if (head_ > 0 && bytes_.size() + n > bytes_.capacity()) compact();
    bytes_.insert(bytes_.end(), p, p + n);
  }
  std::size_t size() const { return bytes_.size() - head_; }
  const std::uint8_t* front() const { return bytes_.data() + head_; }
  // n must not exceed size(). Emptying the buffer resets both ends without giving up its memory.
  void consume(std::size_t n) {
    head_ += n;
    if (head_ == bytes_.size()) {
      bytes_.clear();
      head_ = 0;
    }
  }

 private:
  void compact() {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  std::vector<std::uint8_t> bytes_;
  // Offset of the first unread byte; the bytes before it are already consumed.
  std::size_t head_ = 0;
};

// Reads 4 * samples bytes as little-endian floats on either byte order: 00 00 80 3F becomes
// 0x3F800000, which is 1.0.
Chunk to_samples(const std::uint8_t* p, std::size_t samples) {
  Chunk chunk(samples);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(chunk.data(), p, samples * 4);
  } else {
    for (std::size_t i = 0; i < samples; ++i) {
      std::uint32_t bits = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 |
                           std::uint32_t(p[4 * i + 2]) << 16 | std::uint32_t(p[4 * i + 3]) << 24;
      chunk[i] = std::bit_cast<float>(bits);
    }
  }
  return chunk;
}

wa::WaveFormatExtensible mono_float_format(std::uint32_t rate) {
  wa::WaveFormatExtensible f;
  f.format_tag = wa::kFormatExtensible;
  f.channels = 1;
  f.samples_per_sec = rate;
  // One channel of 32 bits makes 4 bytes a frame, so 48000 Hz gives 192000 bytes a second.
  f.avg_bytes_per_sec = rate * 4;
  f.block_align = 4;
  f.bits_per_sample = 32;
  f.extension_size = 22;
  f.valid_bits_per_sample = 32;
  f.channel_mask = wa::kSpeakerFrontLeft;
  f.sub_format = wa::SubFormat::IeeeFloat;
  return f;
}

}  // namespace

bool init_audio_layer() {
  try {
    wa::initialize();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to initialize MTA: %s\n", e.what());
    return false;
  }
}

std::optional<std::string> run_loopback_capture(BlockingSender<Chunk> out, std::size_t chunk_samples,
                                                std::atomic<bool>& active, std::uint32_t sample_rate) {
  try {
    auto enumerator = wa::DeviceEnumerator::create();
    auto device = enumerator.default_audio_endpoint(wa::DataFlow::Render, wa::Role::Console);
    auto client = device.activate();
    const auto period = client.device_period();
    client.initialize(wa::ShareMode::Shared,
                      wa::kStreamLoopback | wa::kStreamEventCallback | wa::kStreamAutoConvertPcm |
                          wa::kStreamSrcDefaultQuality,
                      period.minimum_period, 0, mono_float_format(sample_rate));
    auto event = std::make_shared<wa::Event>();
    client.set_event_handle(event);
    const std::uint32_t buffer_frames = client.buffer_size();
    auto capture = client.capture_client();

    const std::size_t chunk_bytes = chunk_samples * 4;
    ByteRing ring(800 * std::size_t{buffer_frames} + 409'600);
    client.start();

    std::uint64_t dropped = 0;  // samples no queue took
    auto end = [&] {
      client.stop();
      if (dropped) {
        std::fprintf(stderr, "System audio: %.1f s of audio dropped: the recording file was written too slowly\n",
                     static_cast<double>(dropped) / sample_rate);
      }
      return std::nullopt;
    };
    for (;;) {
      if (!active.load()) return end();
      // A remainder shorter than a chunk stays for later packets: with 4096 samples a chunk is
      // 16384 bytes, so 17280 bytes give one chunk and leave 896.
      while (ring.size() >= chunk_bytes) {
        Chunk chunk = to_samples(ring.front(), chunk_samples);
        ring.consume(chunk_bytes);
        const SendStatus sent = out.try_send(std::move(chunk));
        if (sent == SendStatus::Closed) return end();
        // The chunk has already left the ring, so it is not offered again. Twelve lost chunks are
        // 49152 samples, reported as 1.0 s at 48000 Hz.
        if (sent == SendStatus::Full) dropped += chunk_samples;
      }
      wa::CapturePacket packet = capture.get_buffer();
      if (packet.frames > 0) {
        // Copy first: releasing the buffer hands the packet's memory back.
        ring.append(packet.data, std::size_t{packet.frames} * 4);
        capture.release_buffer(packet.frames);
      }
      // No event within the wait is not the end: a device that sends nothing while silent
      // would otherwise lose everything played after a pause. Keep going while active.
      event->wait(kEventWait);
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void start_loopback_capture(BlockingSender<Chunk> audio, BlockingReceiver<RecorderCommand> commands,
                            std::uint32_t sample_rate) {
  auto [thread_tx, thread_rx] = blocking_channel<Chunk>(kMaxQueuedChunks);
  std::atomic<bool> active{true};

  std::thread capture_thread;
  try {
    // The only sender moves into the thread; a copy kept here would stop thread_rx from ever
    // reporting Closed.
    capture_thread = std::thread([tx = std::move(thread_tx), &active, sample_rate]() mutable {
      pthread_setname_np(pthread_self(), "LoopbackCapture");
      if (auto error = run_loopback_capture(std::move(tx), kChunkSamples, active, sample_rate))
        std::fprintf(stderr, "Loopback capture error: %s\n", error->c_str());
    });
  } catch (const std::system_error&) {
    throw std::runtime_error("Failed to spawn loopback capture thread");
  }

  for (;;) {
    // The short timeout lets commands be polled even when no audio arrives.
    auto got = thread_rx.recv_for(std::chrono::milliseconds(10));
    // The capture thread has ended (it said why) and nothing more can come: end here, so the
    // audio channel closes, its writer finalizes the file, and no thread waits for a Stop.
    if (got.status == RecvStatus::Closed) break;
    if (got.status == RecvStatus::Value && !audio.send(std::move(*got.value))) break;
    auto command = commands.try_recv();
    if (command.status == RecvStatus::Value) {
      if (*command.value == RecorderCommand::Stop) break;
      active.store(true);
      continue;
    }
    if (command.status == RecvStatus::Closed) break;
  }

  // Clear the flag before joining, or the capture loop would not end. The join must come before
  // returning because the thread refers to active on this stack.
  active.store(false);
  capture_thread.join();
  thread_rx.reset();
  audio.reset();
  commands.reset();
}

}  // namespace harkwell::capture
