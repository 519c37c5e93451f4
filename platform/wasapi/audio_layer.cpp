/*
 * Records what the default output device plays by opening a PulseAudio record stream on that
 * sink's monitor source. After initialize() starts the shared event thread, DeviceEnumerator looks
 * up the sink, Device passes the monitor name to an AudioClient, and its initialize opens the
 * stream paused until start(). From then on the event thread copies audio into StreamState and
 * signals the Event, while CaptureClient takes it out packet by packet. The main loop lock guards
 * the PulseAudio objects and StreamState's mutex guards the buffers; where both are held, the loop
 * lock comes first.
 */
#include "platform/wasapi/audio_layer.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace harkwell::wasapi {
namespace {

// The layer's one event thread, shared by every connection for the life of the process
// (like the apartment a capture thread joins, it is never torn down).
std::mutex g_loop_mutex;
pa_threaded_mainloop* g_loop = nullptr;

// The pointer stays usable after the mutex is released because a loop that was started and
// published is not freed again.
pa_threaded_mainloop* event_loop() {
  std::lock_guard lock(g_loop_mutex);
  if (!g_loop) throw AudioError("audio layer not initialized");
  return g_loop;
}

// Holds the main loop lock for one scope. PulseAudio objects are not thread-safe, so code outside
// the event thread needs this around its calls on them; callbacks already run with the lock held
// and must not wait on the loop.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(ml_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

// Device period reported by this layer: the sound server has no fixed engine period, 10 ms is
// its usual fragment and keeps wake-ups modest.
constexpr std::int64_t kPeriod = 100'000;

}  // namespace

void initialize() {
  // Held across both the check and the creation, so two threads calling at once cannot each start
  // a loop.
  std::lock_guard lock(g_loop_mutex);
  if (g_loop) return;
  pa_threaded_mainloop* ml = pa_threaded_mainloop_new();
  if (!ml) throw AudioError("cannot create the sound-server event loop");
  if (pa_threaded_mainloop_start(ml) < 0) {
    pa_threaded_mainloop_free(ml);
    throw AudioError("cannot start the sound-server event thread");
  }
  // Published only after the thread runs: a failed attempt leaves g_loop null and a later call can
  // try again.
  g_loop = ml;
}

void Event::set() {
  {
    // Changing the flag under the mutex keeps a waiter from missing it between testing the
    // predicate and going to sleep. Several calls before a wait merge into one signal.
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  cv_.notify_one();
}

bool Event::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups and also returns at once when set() came before the
  // wait.
  if (!cv_.wait_for(lock, timeout, [&] { return signalled_; })) return false;
  signalled_ = false;
  return true;
}

// Owns one context reference; the loop is only borrowed from g_loop.
class Connection {
 public:
  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;

  static std::shared_ptr<Connection> open() {
    auto c = std::make_shared<Connection>();
    c->ml = event_loop();
    // Taken after c is created, so if anything below throws, the lock is released first and the
    // destructor then takes it afresh.
    LoopLock lock(c->ml);
    c->ctx = pa_context_new(pa_threaded_mainloop_get_api(c->ml), "Harkwell");
    if (!c->ctx) throw AudioError("cannot create a sound-server context");
    // Runs on the event thread and only wakes the loop below, which reads the state itself.
    pa_context_set_state_callback(
        c->ctx, [](pa_context*, void* ml) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0); },
        c->ml);
    if (pa_context_connect(c->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      throw AudioError(std::string("no sound server: ") + pa_strerror(pa_context_errno(c->ctx)));
    // Waiting releases the loop lock so the event thread can make progress, and holds it again on
    // return. All connections and streams signal the same loop, so a wake-up may belong to another
    // object and the state has to be read again.
    for (;;) {
      pa_context_state_t st = pa_context_get_state(c->ctx);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st))
        throw AudioError(std::string("no sound server: ") + pa_strerror(pa_context_errno(c->ctx)));
      pa_threaded_mainloop_wait(c->ml);
    }
    return c;
  }

  std::string last_error() const { return pa_strerror(pa_context_errno(ctx)); }

  // Waits (lock held) until the operation has run its callbacks.
  void await(pa_operation* op, const char* what) {
    // A null operation means the request could not even be issued, so no callback will come.
    if (!op) throw AudioError(std::string(what) + ": " + last_error());
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml);
    // Read before the unref, which may free the operation. A cancelled operation, for example
    // after a lost connection, ends without its callback having delivered a result.
    bool cancelled = pa_operation_get_state(op) == PA_OPERATION_CANCELLED;
    pa_operation_unref(op);
    if (cancelled) throw AudioError(std::string(what) + ": " + last_error());
  }

  ~Connection() {
    // Also covers open() failing before a loop was found, when ml is still null and must not be
    // locked.
    if (!ctx) return;
    LoopLock lock(ml);
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
  }
};

// One record stream plus the audio it delivered and nobody has taken yet. The sound server's
// callbacks fill `pending`; the capture client swaps it out as one packet.
class StreamState {
 public:
  // Keeps the context alive as long as the stream: members are destroyed after the destructor
  // body, so the stream is released before its connection can go.
  std::shared_ptr<Connection> conn;
  pa_stream* stream = nullptr;
  std::uint32_t block_align = 4;

  // Guards the fields below. The callbacks take it while holding the loop lock, so taking the loop
  // lock with this mutex held could deadlock.
  std::mutex mutex;
  std::vector<std::uint8_t> pending;
  // Backs CapturePacket::data. It is separate from pending so that the event thread can append,
  // and reallocate, without moving bytes the caller is still reading.
  std::vector<std::uint8_t> packet;
  bool packet_out = false;
  std::optional<std::string> failure;
  std::shared_ptr<Event> event;

  void signal() {
    // The local copy keeps the event alive if set_event_handle replaces it meanwhile, and lets
    // set() run without the stream mutex.
    std::shared_ptr<Event> ev;
    {
      std::lock_guard lock(mutex);
      ev = event;
    }
    if (ev) ev->set();
  }

  static void on_state(pa_stream* s, void* self) {
    auto* st = static_cast<StreamState*>(self);
    pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      {
        std::lock_guard lock(st->mutex);
        // The first reason is kept; a later state change does not overwrite it.
        if (!st->failure)
          st->failure = std::string("capture stream ended: ") +
                        pa_strerror(pa_context_errno(pa_stream_get_context(s)));
      }
      st->signal();
    }
    // Sent for every state, since AudioClient::initialize waits on this loop for the stream to
    // become ready.
    pa_threaded_mainloop_signal(st->conn->ml, 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* st = static_cast<StreamState*>(self);
    bool any = false;
    // Drains all queued fragments in one callback and signals the event once at the end, not once
    // per fragment.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      // Zero bytes means the queue is empty, and then there is nothing to drop. A null pointer
      // with a nonzero size is a hole instead, which is filled below and must be dropped like
      // data.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      {
        std::lock_guard lock(st->mutex);
        auto* p = static_cast<const std::uint8_t*>(data);
        if (p)
          st->pending.insert(st->pending.end(), p, p + n);
        else
          st->pending.resize(st->pending.size() + n, 0);  // a hole: keep the timeline with silence
      }
      // Only after the copy, because the peeked memory is valid just until the drop.
      pa_stream_drop(s);
      any = true;
    }
    if (any) st->signal();
  }

  ~StreamState() {
    if (!stream) return;
    LoopLock lock(conn->ml);
    // The callbacks hold a raw pointer to this object. Clearing them under the loop lock ensures
    // that none is running now and none can start later.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};

namespace {

// Pauses the stream with cork 1, resumes it with cork 0, and blocks until the server has answered.
void run_cork(StreamState& st, int cork, const char* what) {
  struct Result {
    pa_threaded_mainloop* ml;
    int ok = 0;
  } result{st.conn->ml};
  // The result can live on the stack because await returns only once the operation has finished or
  // been cancelled, after which the callback no longer runs.
  LoopLock lock(st.conn->ml);
  pa_operation* op = pa_stream_cork(
      st.stream, cork,
      [](pa_stream*, int success, void* r) {
        auto* res = static_cast<Result*>(r);
        res->ok = success;
        pa_threaded_mainloop_signal(res->ml, 0);
      },
      &result);
  st.conn->await(op, what);
  if (!result.ok) throw AudioError(std::string(what) + ": " + st.conn->last_error());
}

}  // namespace

// ---- enumerator and device ----

DeviceEnumerator DeviceEnumerator::create() { return DeviceEnumerator(Connection::open()); }

Device DeviceEnumerator::default_audio_endpoint(DataFlow flow, Role) {
  if (flow != DataFlow::Render) throw AudioError("only output devices are offered");
  Connection& c = *connection_;
  LoopLock lock(c.ml);

  // The server's structures are valid only inside the callbacks, so the names are copied here.
  struct Query {
    pa_threaded_mainloop* ml = nullptr;
    std::string sink;
    std::string monitor;
    bool found = false;
  } q;
  q.ml = c.ml;

  c.await(pa_context_get_server_info(
              c.ctx,
              [](pa_context*, const pa_server_info* info, void* qp) {
                auto* q = static_cast<Query*>(qp);
                if (info && info->default_sink_name) q->sink = info->default_sink_name;
                pa_threaded_mainloop_signal(q->ml, 0);
              },
              &q),
          "cannot read the sound server's information");
  if (q.sink.empty()) throw AudioError("No default output device");

  c.await(pa_context_get_sink_info_by_name(
              c.ctx, q.sink.c_str(),
              [](pa_context*, const pa_sink_info* info, int eol, void* qp) {
                auto* q = static_cast<Query*>(qp);
                // The callback runs once for the sink with eol 0, then again with a nonzero eol
                // and no info to end the list or report an error. An unknown sink therefore leaves
                // found false.
                if (eol == 0 && info && info->monitor_source_name) {
                  q->monitor = info->monitor_source_name;
                  q->found = true;
                }
                pa_threaded_mainloop_signal(q->ml, 0);
              },
              &q),
          "cannot read the default output device");
  if (!q.found || q.monitor.empty()) throw AudioError("No default output device");
  return Device(connection_, q.sink, q.monitor);
}

AudioClient Device::activate() { return AudioClient(connection_, monitor_); }

// ---- audio client ----

AudioClient::AudioClient(std::shared_ptr<Connection> connection, std::string source)
    : connection_(std::move(connection)), source_(std::move(source)) {}
AudioClient::AudioClient(AudioClient&&) noexcept = default;
AudioClient::~AudioClient() = default;

DevicePeriod AudioClient::device_period() const { return {kPeriod, kPeriod}; }

void AudioClient::initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_duration,
                             std::int64_t periodicity, const WaveFormatExtensible& f, const void*) {
  // stream_ is assigned only at the very end, so a failed call leaves the client uninitialized and
  // it may be tried again.
  if (stream_) throw AudioError("audio client already initialized");
  if (mode != ShareMode::Shared) throw AudioError("only shared mode is offered");
  // Only the loopback bit is examined; the other flags are accepted without effect.
  if (!(flags & kStreamLoopback)) throw AudioError("only loopback capture is offered");
  if (periodicity != 0) throw AudioError("periodicity must be 0 in shared mode");
  // Stereo, for instance, needs a block_align of 2 * 4 = 8. The channel limit also makes the
  // narrowing cast below lossless.
  if (f.format_tag != kFormatExtensible || f.sub_format != SubFormat::IeeeFloat || f.bits_per_sample != 32 ||
      f.valid_bits_per_sample != 32 || f.channels == 0 || f.channels > PA_CHANNELS_MAX ||
      f.block_align != f.channels * 4u || f.samples_per_sec == 0 || f.samples_per_sec > PA_RATE_MAX)
    throw AudioError("unsupported stream format (32-bit float extensible expected)");

  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, f.samples_per_sec, static_cast<std::uint8_t>(f.channels)};
  pa_channel_map map;
  if (f.channels == 1)
    pa_channel_map_init_mono(&map);
  else
    pa_channel_map_init_extend(&map, f.channels, PA_CHANNEL_MAP_DEFAULT);

  auto st = std::make_shared<StreamState>();
  st->conn = connection_;
  st->block_align = f.block_align;
  const std::int64_t duration = buffer_duration > 0 ? buffer_duration : kPeriod;
  // Multiplies before dividing to keep precision: the default 100'000 units at 48000 Hz give 480
  // frames, at 44100 Hz 441. A duration of 100 units at 48000 Hz would give 0 and is raised to 1
  // frame.
  const auto frames = static_cast<std::uint32_t>(duration * f.samples_per_sec / 10'000'000);
  buffer_frames_ = frames > 0 ? frames : 1;

  Connection& c = *connection_;
  // Taken after st exists, so on an exception it is released before the StreamState destructor
  // locks the loop again.
  LoopLock lock(c.ml);
  st->stream = pa_stream_new(c.ctx, "Harkwell system audio", &spec, &map);
  if (!st->stream) throw AudioError("cannot create the capture stream: " + c.last_error());
  pa_stream_set_state_callback(st->stream, &StreamState::on_state, st.get());
  pa_stream_set_read_callback(st->stream, &StreamState::on_read, st.get());
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: server defaults
  // The fragment size is in bytes: 480 mono frames make 1920. With the adjust-latency flag the
  // server tunes the source's latency towards it.
  attr.fragsize = buffer_frames_ * f.block_align;
  auto stream_flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
  if (pa_stream_connect_record(st->stream, source_.c_str(), &attr, stream_flags) < 0)
    throw AudioError("cannot open the output device's monitor: " + c.last_error());
  for (;;) {
    pa_stream_state_t s = pa_stream_get_state(st->stream);
    if (s == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(s)) throw AudioError("cannot open the output device's monitor: " + c.last_error());
    pa_threaded_mainloop_wait(c.ml);
  }
  stream_ = std::move(st);
}

void AudioClient::set_event_handle(std::shared_ptr<Event> event) {
  if (!stream_) throw AudioError("audio client not initialized");
  // Audio that arrived before the event was attached stays in pending but does not signal it; the
  // next delivery does.
  std::lock_guard lock(stream_->mutex);
  stream_->event = std::move(event);
}

std::uint32_t AudioClient::buffer_size() const {
  if (!stream_) throw AudioError("audio client not initialized");
  return buffer_frames_;
}

CaptureClient AudioClient::capture_client() {
  if (!stream_) throw AudioError("audio client not initialized");
  // The capture client shares the stream state, so the stream stays open even if this AudioClient
  // is destroyed first.
  return CaptureClient(stream_);
}

void AudioClient::start() {
  if (!stream_) throw AudioError("audio client not initialized");
  run_cork(*stream_, 0, "cannot start the capture stream");
}

void AudioClient::stop() {
  if (!stream_) throw AudioError("audio client not initialized");
  run_cork(*stream_, 1, "cannot stop the capture stream");
}

// ---- capture client ----

CapturePacket CaptureClient::get_buffer() {
  std::lock_guard lock(stream_->mutex);
  // Checked before any pending audio is handed out. The failure is never cleared, so each later
  // call throws too.
  if (stream_->failure) throw AudioError(*stream_->failure);
  if (stream_->packet_out) throw AudioError("the previous packet was not released");
  stream_->packet.clear();
  // Rounds down to whole frames: with 10 bytes pending and a block of 4, 8 are delivered and 2
  // wait for the rest of their frame.
  const std::size_t whole = stream_->pending.size() / stream_->block_align * stream_->block_align;
  if (whole == stream_->pending.size()) {
    // Hands over the storage without copying; the emptied packet vector becomes the new pending
    // and keeps its capacity.
    std::swap(stream_->packet, stream_->pending);
  } else {
    stream_->packet.assign(stream_->pending.begin(), stream_->pending.begin() + static_cast<std::ptrdiff_t>(whole));
    stream_->pending.erase(stream_->pending.begin(), stream_->pending.begin() + static_cast<std::ptrdiff_t>(whole));
  }
  CapturePacket p;
  p.frames = static_cast<std::uint32_t>(stream_->packet.size() / stream_->block_align);
  p.data = stream_->packet.data();
  // An empty packet does not count as taken, so the caller may ask again without releasing it.
  stream_->packet_out = p.frames > 0;
  return p;
}

void CaptureClient::release_buffer(std::uint32_t frames) {
  std::lock_guard lock(stream_->mutex);
  const auto held = static_cast<std::uint32_t>(stream_->packet.size() / stream_->block_align);
  // Partial releases are refused, and the packet then stays out until the right count is given.
  if (frames != held) throw AudioError("released frame count does not match the packet");
  stream_->packet.clear();
  stream_->packet_out = false;
}

}  // namespace harkwell::wasapi
