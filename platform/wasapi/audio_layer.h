#pragma once
// A small audio-endpoint layer shaped like the Windows capture model the recorder was designed
// for (device enumerator -> default render endpoint -> audio client -> capture client, plus an
// auto-reset event), implemented over PulseAudio: loopback capture reads the monitor source of
// the default sink, converted by the sound server to the requested mono float rate.
//
// Every failing call throws AudioError with a readable reason.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace harkwell::wasapi {

class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Prepares the layer for the whole process (its sound-server event thread). Idempotent: a
// process where it already ran counts as success. Everything below requires it.
void initialize();

// Auto-reset event: set() wakes one wait (or the next one); a successful wait clears it.
class Event {
 public:
  void set();
  // True when signalled within the timeout.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

enum class DataFlow { Render, Capture };
enum class Role { Console, Multimedia, Communications };
enum class ShareMode { Shared, Exclusive };

// Stream flags for AudioClient::initialize.
enum StreamFlags : std::uint32_t {
  kStreamLoopback = 0x1,
  kStreamEventCallback = 0x2,
  kStreamAutoConvertPcm = 0x4,
  kStreamSrcDefaultQuality = 0x8,
};

inline constexpr std::uint16_t kFormatExtensible = 0xFFFE;
inline constexpr std::uint32_t kSpeakerFrontLeft = 0x1;

// Sub-format identifiers (data1 of the usual 00000000-0000-0010-8000-00AA00389B71 family).
enum class SubFormat : std::uint32_t { Pcm = 1, IeeeFloat = 3 };

struct WaveFormatExtensible {
  std::uint16_t format_tag = kFormatExtensible;
  std::uint16_t channels = 1;
  std::uint32_t samples_per_sec = 48000;
  std::uint32_t avg_bytes_per_sec = 48000 * 4;
  std::uint16_t block_align = 4;
  std::uint16_t bits_per_sample = 32;
  std::uint16_t extension_size = 22;
  std::uint16_t valid_bits_per_sample = 32;
  std::uint32_t channel_mask = kSpeakerFrontLeft;
  SubFormat sub_format = SubFormat::IeeeFloat;
};

// Durations are in 100-nanosecond units, as the recorder's callers count them.
struct DevicePeriod {
  std::int64_t default_period;
  std::int64_t minimum_period;
};

struct CapturePacket {
  const std::uint8_t* data = nullptr;  // valid until release_buffer
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
};

class Connection;  // one sound-server connection, shared by the objects made from it
class StreamState;

class CaptureClient {
 public:
  // Everything captured since the last packet, as one packet (0 frames when nothing is ready).
  CapturePacket get_buffer();
  // Releases the packet of get_buffer; `frames` must be its frame count.
  void release_buffer(std::uint32_t frames);

 private:
  friend class AudioClient;
  explicit CaptureClient(std::shared_ptr<StreamState> stream) : stream_(std::move(stream)) {}
  std::shared_ptr<StreamState> stream_;
};

class AudioClient {
 public:
  ~AudioClient();
  AudioClient(AudioClient&&) noexcept;
  AudioClient& operator=(AudioClient&&) = delete;

  DevicePeriod device_period() const;
  void initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                  std::int64_t periodicity, const WaveFormatExtensible& format,
                  const void* session_guid = nullptr);
  // The event is signalled whenever captured audio is ready (and when the stream fails).
  void set_event_handle(std::shared_ptr<Event> event);
  std::uint32_t buffer_size() const;  // frames
  CaptureClient capture_client();
  void start();
  void stop();

 private:
  friend class Device;
  AudioClient(std::shared_ptr<Connection> connection, std::string source);
  std::shared_ptr<Connection> connection_;
  std::string source_;
  std::shared_ptr<StreamState> stream_;
  std::uint32_t buffer_frames_ = 0;
};

class Device {
 public:
  const std::string& id() const { return sink_; }
  AudioClient activate();

 private:
  friend class DeviceEnumerator;
  Device(std::shared_ptr<Connection> c, std::string sink, std::string monitor)
      : connection_(std::move(c)), sink_(std::move(sink)), monitor_(std::move(monitor)) {}
  std::shared_ptr<Connection> connection_;
  std::string sink_;
  std::string monitor_;
};

class DeviceEnumerator {
 public:
  // Connects to the sound server (never starts one). Throws when there is none.
  static DeviceEnumerator create();
  // Render + any role: the default output device. Throws "No default output device" when the
  // server has none. Capture flow is not offered by this layer.
  Device default_audio_endpoint(DataFlow flow, Role role);

 private:
  explicit DeviceEnumerator(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}
  std::shared_ptr<Connection> connection_;
};

}  // namespace harkwell::wasapi
