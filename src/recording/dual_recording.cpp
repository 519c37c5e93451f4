/*
 * Records the microphone and the system sound as a pair of WAV files, and finalizes them when the
 * user stops, the page goes or the application quits. System audio flows from a blocking capture
 * through a bridge and a bounded channel to a writer task, while commands travel the other way.
 * The commands share one recorder state under several mutexes, held for short steps and never
 * across an await. Work on a microphone path is ordered by turns; a new recording of a system file
 * waits for the earlier one's completion before it creates the file.
 */
#include "src/recording/dual_recording.h"

#include <fmt/core.h>
#include <fcntl.h>
#include <sndfile.h>

#include <cstring>

#include "platform/io/fd.h"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

namespace harkwell::recording {
namespace fs = std::filesystem;

namespace {

// The longest the writer sleeps without audio before it looks at its stop signal again. During
// silence from the channel a stop is therefore noticed within about 100 ms.
constexpr auto kWriterWait = std::chrono::milliseconds(100);

template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stdout, "{}\n", fmt::format(f, std::forward<Args>(args)...));
  // Stdout is fully buffered when it is not a terminal; without the flush, progress lines would
  // appear late or be lost in a crash.
  std::fflush(stdout);
}

template <class... Args>
void complain(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(f, std::forward<Args>(args)...));
}

// Rethrowing is the only way to look inside an exception_ptr. The pointer must not be null here:
// callers test it first.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

// For tasks nothing waits for: an escaping exception is still worth a line.
void report_escape(std::exception_ptr e) {
  if (e) complain("{}", describe(e));
}

// Creates the folder part of a path, if any; the system's error text on failure.
ErrorText create_parent_folder(const std::string& path) {
  const auto folder = fs::path(path).parent_path();
  // A bare file name such as "a.wav" has no folder part, and create_directories would report an
  // error for an empty path.
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// Keeps the capture on the blocking pool for its whole run, so it does not hold up the runtime's
// own threads. The channel ends move into the job and live as long as it does.
rt::Task<void> run_capture_job(capture::BlockingSender<Chunk> audio, capture::BlockingReceiver<RecorderCommand> commands,
                               std::uint32_t sample_rate) {
  // Named, not a temporary inside the co_await: GCC 12 mishandles such temporaries.
  auto job = [audio = std::move(audio), commands = std::move(commands), sample_rate]() mutable {
    capture::start_loopback_capture(std::move(audio), std::move(commands), sample_rate);
  };
  co_await rt::spawn_blocking(std::move(job));
}

std::string format_text(int channels, int rate, int bits, bool is_float) {
  return fmt::format("{} channel(s), {} Hz, {}-bit {}", channels, rate, bits, is_float ? "float" : "integer");
}

int bits_of(int sf_format) {
  switch (sf_format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
    // Zero matches no real sample width, so a file in another encoding fails the comparison in
    // append_to_existing_wav.
    default: return 0;
  }
}

}  // namespace

// ---- the recorder ----

SystemAudioRecorder::~SystemAudioRecorder() {
  // The sender is present only between a successful start and the stop, so a recorder that never
  // started, or was stopped properly, has nothing to do. Otherwise both tasks are told to end, but
  // a destructor cannot await: they finish on their own afterwards.
  if (!command_sender_) return;
  writer_stop_.send(Unit{});
  command_sender_->try_send(RecorderCommand::Stop);
}

// Builds the whole pipeline: capture, bridges and writer, each a task of its own joined to the
// others by channels. The members are set only at the end, so an early return or a throw leaves
// the recorder as if never started, and the local channel ends close as they go. `earlier` is
// handed to the writer, so this call does not wait for an older recording.
rt::Task<ErrorText> SystemAudioRecorder::start_recording(std::string path, RecordingConfig config,
                                                         std::shared_ptr<Completion> earlier) {
  if (command_sender_) co_return "Recording is already in progress";
  {
    ErrorText folder_error;
    try {
      // The job borrows `path` by reference. That holds because this coroutine, which owns the
      // string, stays suspended until the job is done.
      auto job = [&path] { return create_parent_folder(path); };
      folder_error = co_await rt::spawn_blocking(job);
    } catch (...) {
      folder_error = "background task failed";
    }
    if (folder_error) co_return folder_error;
  }

  // Two sets of channels are needed because the capture side blocks its thread while the writer
  // and this recorder await. run_channel_bridges joins each pair.
  auto [commands_tx, commands_rx] = rt::unbounded_channel<RecorderCommand>();
  auto [audio_tx, audio_rx] = rt::channel<Chunk>(capture::kMaxQueuedChunks);
  auto [stop_tx, stop_rx] = rt::oneshot<Unit>();

  // Comes before the first co_spawn, so this throw leaves no task behind. It is a throw and not an
  // error text because record_system_audio handles it without printing a second message.
  if (!capture::init_audio_layer()) throw LayerInitError();

  auto [blocking_commands_tx, blocking_commands_rx] = capture::blocking_channel<RecorderCommand>();
  // Bounded: a writer that falls behind makes the capture drop (and count) audio rather than
  // fill memory (see kMaxQueuedChunks).
  auto [blocking_audio_tx, blocking_audio_rx] = capture::blocking_channel<Chunk>(capture::kMaxQueuedChunks);

  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 run_channel_bridges(std::move(blocking_commands_tx), std::move(blocking_audio_rx),
                                     std::move(commands_rx), std::move(audio_tx)),
                 report_escape);

  auto [capture_done_tx, capture_done_rx] = rt::oneshot<Unit>();
  asio::co_spawn(executor, run_capture_job(std::move(blocking_audio_tx), std::move(blocking_commands_rx), config.sample_rate),
                 [done = std::move(capture_done_tx)](std::exception_ptr e) mutable {
                   // The capture's outcome is not the recorder's business beyond this line.
                   if (e) complain("{}", describe(e));
                   // Sent after a failure too: stop_recording waits for this signal, and what it
                   // needs to know is that the capture has ended, not how.
                   done.send(Unit{});
                 });

  auto [writer_done_tx, writer_done_rx] = rt::oneshot<WriterOutcome>();
  // The writer has two ways to fail, kept apart in the outcome: an escaped exception gives false
  // with its text, while an error the writer caught itself gives true with that error.
  // stop_recording words its answer by this difference.
  asio::co_spawn(executor, run_capture_writer(path, std::move(audio_rx), std::move(stop_rx), config, std::move(earlier)),
                 [done = std::move(writer_done_tx)](std::exception_ptr e, ErrorText result) mutable {
                   if (e)
                     done.send(WriterOutcome{false, describe(e)});
                   else
                     done.send(WriterOutcome{true, std::move(result)});
                 });

  // The command is queued, not run: it reaches the capture once the bridge task passes it on. A
  // successful start therefore does not prove that the capture has begun.
  const bool started = co_await commands_tx.send(RecorderCommand::Start);
  if (!started) co_return "channel closed";

  // From here on the recorder counts as recording, since start, stop and the destructor all test
  // this member.
  command_sender_ = std::move(commands_tx);
  writer_task_ = std::move(writer_done_rx);
  capture_task_ = std::move(capture_done_rx);
  writer_stop_ = std::move(stop_tx);

  std::error_code ec;
  // For the message alone. The writer makes its own test later, after any earlier recording of the
  // file has finished.
  const bool resumed = config.resume && fs::exists(path, ec);
  say("{} recording to: {}", resumed ? "Resumed" : "Started", path);
  co_return std::nullopt;
}

rt::Task<ErrorText> SystemAudioRecorder::stop_recording() {
  if (!command_sender_) co_return "No recording in progress";
  // Moving out of an optional leaves it engaged, hence the reset below. Taking the sender before
  // the first co_await makes a second stop answer "No recording in progress" and leaves the
  // destructor nothing to send.
  rt::Sender<RecorderCommand> commands = std::move(*command_sender_);
  command_sender_.reset();

  // The writer is told directly as well as the capture, so the file can be finalized even if the
  // capture is slow to end or no longer listens.
  writer_stop_.send(Unit{});
  co_await commands.send(RecorderCommand::Stop);  // a closed channel: the capture is gone already

  // Both tasks are awaited before any result is judged, so even a failed stop returns with neither
  // of them running. The writer's result comes only after it has finalized the file or given up.
  auto outcome = co_await writer_task_.recv();
  co_await capture_task_.recv();

  if (!outcome || !outcome->ran_to_end) {
    // No outcome at all means the sender went without sending, which happens when the writer's
    // task is dropped before its completion handler runs.
    const std::string why = outcome ? outcome->error.value_or("unknown failure") : "the task was cancelled";
    complain("Recording task failed: {}", why);
    co_return "Recording task failed: " + why;
  }
  if (outcome->error) {
    complain("Recording error: {}", *outcome->error);
    co_return outcome->error;
  }
  say("Recording stopped and saved successfully");
  co_return std::nullopt;
}

// ---- tasks ----

rt::Task<void> record_system_audio(std::string path, rt::Receiver<StopSignal> stop, RecordingConfig config,
                                   std::shared_ptr<Completion> finished, std::shared_ptr<Completion> earlier) {
  // Declared before the recorder, so it is destroyed after it: waiters are released on every way
  // out, a failed start and an exception included, and not before the recorder is gone. Without
  // it, a later recording of the same file would wait forever.
  struct CompleteOnExit {
    std::shared_ptr<Completion> c;
    ~CompleteOnExit() { c->complete(); }
  } on_exit{finished};

  SystemAudioRecorder recorder;
  ErrorText error;
  try {
    // `path` and `config` are copied because the messages below still use the path; `earlier` is
    // moved, as only the writer needs it.
    error = co_await recorder.start_recording(path, config, std::move(earlier));
  } catch (const LayerInitError&) {
    co_return;  // init_audio_layer has said why
  }
  if (error) {
    complain("Failed to start system audio recording: {}", *error);
    co_return;
  }
  say("🔴 System audio recording started for file: {}", path);

  co_await stop.recv();  // a signal, or the sender gone (stopped or replaced): the same
  say("📡 Received stop signal for system audio recording: {}", path);

  error = co_await recorder.stop_recording();
  if (error)
    complain("Failed to stop system audio recording: {}", *error);
  else
    say("⏹️ System audio recording stopped for file: {}", path);
}

// Owns the WAV file from creation to finalizing. Errors that derive from std::exception come back
// as text; the loop ends on a stop, on a closed audio channel or on a failed write.
rt::Task<ErrorText> run_capture_writer(std::string path, rt::Receiver<Chunk> audio, rt::OneshotReceiver<Unit> stop,
                                       RecordingConfig config, std::shared_ptr<Completion> earlier) {
  // An earlier recording of this file finalizes first: it would otherwise write its sizes
  // into the file we are about to create. Chunks queue up meanwhile.
  if (earlier) {
    // Waits without a limit, since starting early would let two writers share one file. The wait
    // ends because the earlier recording's task completes its signal however it exits.
    co_await earlier->wait();
    earlier.reset();
  }

  const audio::WavFloatFormat format{config.sample_rate, config.channels, config.bits_per_sample};
  std::optional<audio::WavFloatWriter> writer;
  try {
    std::error_code ec;
    // Decided after the wait above, when the earlier recording has settled whether the file
    // exists. Resuming a file that is absent simply creates it.
    const bool resume = config.resume && fs::exists(path, ec);
    auto job = [&path, format, resume] {
      return resume ? append_to_existing_wav(path, format) : audio::WavFloatWriter::create(path, format);
    };
    auto created = co_await rt::spawn_blocking(job);
    writer.emplace(std::move(created));
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }

  for (;;) {
    // Checked ahead of every receive, so a steady flow of chunks cannot hold off a stop. Here a
    // timeout means "nothing sent yet". Chunks still in the queue when the stop is seen are not
    // written.
    if (!stop.try_recv().is_timeout()) break;  // sent, or its sender gone
    auto got = co_await audio.recv_for(kWriterWait);
    // The bridge has dropped its sender, so no more audio can come; what was received is finalized
    // as after a normal stop.
    if (got.is_closed()) break;
    if (got.is_timeout()) continue;
    try {
      writer->write_samples(*got);
    } catch (const std::exception& e) {
      co_return std::string(e.what());  // the dropped writer still writes its sizes
    }
  }

  try {
    // Finalizing touches the disk, so it runs on the blocking pool, and the writer moves into the
    // job because nothing uses it here any more.
    auto job = [w = std::move(*writer)]() mutable { w.finalize(); };
    co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

// Connects the blocking capture with the awaiting side. Commands and audio need separate tasks:
// the audio job lasts as long as the capture does, and a Stop must still get through in the
// meantime.
rt::Task<void> run_channel_bridges(capture::BlockingSender<RecorderCommand> commands_out,
                                   capture::BlockingReceiver<Chunk> audio_in, rt::Receiver<RecorderCommand> commands_in,
                                   rt::Sender<Chunk> audio_out) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, forward_recorder_commands(std::move(commands_in), std::move(commands_out)), report_escape);
  try {
    auto job = [in = std::move(audio_in), out = std::move(audio_out)]() mutable {
      forward_audio_chunks(std::move(in), std::move(out));
    };
    // Whatever ends this job also destroys its channel ends. The writer then sees its audio
    // channel closed and the capture finds no receiver, so a failure here needs no other report to
    // stop them.
    co_await rt::spawn_blocking(std::move(job));
  } catch (...) {
  }
}

// Ends when the recorder has dropped its sender or the capture has dropped its receiver. Commands
// keep their order, so Start arrives before Stop.
rt::Task<void> forward_recorder_commands(rt::Receiver<RecorderCommand> in,
                                         capture::BlockingSender<RecorderCommand> out) {
  for (;;) {
    auto command = co_await in.recv();
    if (!command || !out.send(*command)) break;
  }
}

// The blocking send waits while the writer's queue is full. The capture's own bounded channel then
// fills behind it, which is how a slow disk reaches the point where audio is dropped. Either end
// going away stops the loop.
void forward_audio_chunks(capture::BlockingReceiver<Chunk> in, rt::Sender<Chunk> out) {
  while (auto chunk = in.recv())
    if (!out.blocking_send(std::move(*chunk))) break;
}

// Resumes by rewriting: reads all old samples into memory, creates the file anew and writes them
// back, leaving the writer placed for more. The format must match exactly, as nothing is
// converted. Every check and the whole read come before the create, so a refused file keeps its
// content.
audio::WavFloatWriter append_to_existing_wav(const std::string& path, audio::WavFloatFormat format) {
  // The library expects a zeroed format when it opens a file for reading; it fills in the fields
  // itself.
  SF_INFO info{};
  // Ours: never read through a link, never waited on as a FIFO.
  const io::Fd fd = io::open_regular(path.c_str(), O_RDONLY, io::Links::Refuse);
  if (fd.fd < 0) throw std::runtime_error(std::strerror(errno));
  SNDFILE* file = sf_open_fd(fd.fd, SFM_READ, &info, SF_FALSE);  // fd stays ours to close
  if (!file) throw std::runtime_error(sf_strerror(nullptr));
  const bool is_float = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
  const int bits = bits_of(info.format);
  // A 64-bit float file is refused as well, because only the 32-bit float subtype counts as float
  // here. Integer samples of 32 bits pass the width test but fail the last one.
  if (info.channels != format.channels || info.samplerate != static_cast<int>(format.sample_rate) ||
      bits != format.bits_per_sample || !is_float) {
    sf_close(file);
    throw std::runtime_error("Incompatible file format. Expected: " +
                             format_text(format.channels, static_cast<int>(format.sample_rate),
                                         format.bits_per_sample, true) +
                             ", Found: " + format_text(info.channels, info.samplerate, bits, is_float));
  }
  // The old recording is held whole: ten minutes of one channel at 48,000 Hz are 28,800,000
  // samples, about 115 MB at four bytes each.
  std::vector<float> samples(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t read = sf_read_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  const int read_error = sf_error(file);
  // The text is copied before sf_close, because the handle it is asked from is gone afterwards.
  std::string read_error_text = read_error ? sf_strerror(file) : "";
  sf_close(file);
  if (read_error) throw std::runtime_error(read_error_text);
  // The header may promise more frames than the file holds. Cutting to the count really read keeps
  // the zero-filled rest from being written as silence.
  samples.resize(static_cast<std::size_t>(read));

  auto writer = audio::WavFloatWriter::create(path, format);
  writer.write_samples(samples);
  return writer;
}

// ---- commands ----

namespace {

// Claims the one dual recording for these files. A start for the files of the recording that
// runs restarts it (the earlier recorder is replaced); any other start while one runs is
// refused with the error text. Returns the claim's id (0: a restart, nothing new claimed).
std::variant<std::uint64_t, std::string> claim_dual(RecorderState& state, const std::string& mic,
                                                    const std::string& sys, const std::string& page) {
  std::lock_guard lock(state.dual_mutex);
  if (auto& running = state.active_dual) {
    // Both paths have to match. With a.wav and b.wav running, a start for a.wav and c.wav is
    // refused, though the system file differs. A restart that names no page leaves the earlier
    // page as the owner.
    if (running->mic == mic && running->sys == sys) {
      if (!page.empty()) running->page = page;
      return std::uint64_t{0};
    }
    return "Another recording is in progress - Mic file: " + running->mic + ", System file: " + running->sys;
  }
  state.active_dual = ActiveDualRecording{mic, sys, page, ++state.dual_starts};
  return state.dual_starts;
}

// For a start that failed after its claim. The id keeps it from releasing a claim made later for
// the same files, and a restart, with id 0, leaves the running recording's claim alone.
void release_dual(RecorderState& state, std::uint64_t id) {
  std::lock_guard lock(state.dual_mutex);
  if (id != 0 && state.active_dual && state.active_dual->id == id) state.active_dual.reset();
}

// For a stop, which knows the files but not the id. If another pair is running, its claim stays.
void release_dual(RecorderState& state, const std::string& mic, const std::string& sys) {
  std::lock_guard lock(state.dual_mutex);
  if (state.active_dual && state.active_dual->mic == mic && state.active_dual->sys == sys) state.active_dual.reset();
}

}  // namespace

// Takes its steps in a fixed order: wait for the microphone turn, claim the pair, open the
// microphone file, then start the system recorder as a separate task. The answer does not wait for
// that recorder, so its failure to start shows only in the log.
rt::Task<CommandResult> start_dual_recording(RecorderState& state, PathTurn mic_turn, std::string sys_filepath,
                                             std::string page) {
  co_await mic_turn.wait();
  const std::string mic_filepath = mic_turn.path();
  // Checked before the microphone file is opened: opening truncates it.
  const auto claim = claim_dual(state, mic_filepath, sys_filepath, page);
  if (const auto* refusal = std::get_if<std::string>(&claim)) co_return CommandResult::fail(*refusal);
  const std::uint64_t claim_id = std::get<std::uint64_t>(claim);

  CommandResult opened = open_wav_writer(mic_filepath, state, page);
  // Released on success and failure alike, and before the system part, so the next call for this
  // microphone file need not wait for it.
  mic_turn.release();
  if (!opened.ok) {
    release_dual(state, claim_id);
    co_return opened;
  }

  if (auto error = create_parent_folder(sys_filepath)) {
    release_dual(state, claim_id);
    co_return CommandResult::fail("Failed to create directory: " + *error);
  }
  // One place is enough, as a single stop is all the recorder waits for. Dropping the sender has
  // the same effect.
  auto [stop_tx, stop_rx] = rt::channel<StopSignal>(1);
  auto finished = std::make_shared<Completion>();
  // Exchanges completions for this file: ours is registered and the earlier one, if any, goes to
  // our writer. The earlier recorder is stopped only further down, so waiting for it here would
  // hold up the very step that ends it.
  auto earlier = state.claim_system_file(sys_filepath, finished);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 record_system_audio(sys_filepath, std::move(stop_rx), RecordingConfig{48000, 1, 32, false}, finished,
                                     std::move(earlier)),
                 report_escape);

  std::optional<SystemRecording> replaced;
  {
    std::lock_guard lock(state.system_recordings_mutex);
    // Indexing creates an empty entry for a new path; the test on `stop` tells that from a
    // recorder to replace. The old entry is moved out so that it is destroyed after the lock is
    // released.
    auto& slot = state.system_recordings[sys_filepath];
    if (slot.stop) replaced.emplace(std::move(slot));
    slot = SystemRecording{std::move(stop_tx), std::move(finished)};
  }
  // Dropping the replaced sender closes the earlier recorder's stop channel: it stops.
  replaced.reset();

  co_return CommandResult::text("Dual recording started - Mic file: " + mic_filepath + ", System file: " + sys_filepath);
}

rt::Task<CommandResult> start_dual_recording(RecorderState& state, std::string mic_filepath, std::string sys_filepath,
                                             std::string page) {
  // Not a coroutine: the turn is taken during the call itself, so calls for one file queue in the
  // order they were made, whenever their tasks get to run.
  return start_dual_recording(state, state.take_turn(mic_filepath), std::move(sys_filepath), std::move(page));
}

// Ends both halves, and closes the microphone file even when no system recorder is found. The
// system recorder is signalled before the wait for the microphone turn, so both can finish side by
// side.
rt::Task<CommandResult> stop_dual_recording(RecorderState& state, PathTurn mic_turn, std::string sys_filepath) {
  release_dual(state, mic_turn.path(), sys_filepath);
  std::optional<SystemRecording> recording;
  {
    std::lock_guard lock(state.system_recordings_mutex);
    // Extracting hands the entry to one caller. A second stop for the same file finds nothing and
    // sends no signal, but still goes through the microphone steps.
    if (auto node = state.system_recordings.extract(sys_filepath)) recording.emplace(std::move(node.mapped()));
  }
  if (recording) {
    co_await recording->stop.send(StopSignal{});  // fails quietly when the task is gone
    // Closes the channel as well, so the recorder stops on whichever it notices first. The entry's
    // `finished` is kept for the wait below.
    recording->stop = {};
  }

  co_await mic_turn.wait();
  const std::string mic_filepath = mic_turn.path();
  CommandResult closed = close_wav_writer(mic_filepath, state);
  mic_turn.release();

  // A transcription started right after the answer reads the system file: let it be whole.
  bool finished = true;
  // The microphone turn is already released, so a slow system file does not block other work on
  // the microphone path. Running out of time only logs a line; it does not turn the answer into an
  // error.
  if (recording) finished = co_await recording->finished->wait_for(kSystemStopWait);
  if (!finished)
    complain("System audio file not finalized within {} seconds, answering anyway: {}", kSystemStopWait.count(),
             sys_filepath);

  // Judged last, so that a failed microphone close does not skip the wait for the system file.
  if (!closed.ok) co_return closed;
  co_return CommandResult::text("Dual recording stopped - Mic file: " + mic_filepath + ", System file: " + sys_filepath);
}

rt::Task<CommandResult> stop_dual_recording(RecorderState& state, std::string mic_filepath, std::string sys_filepath) {
  return stop_dual_recording(state, state.take_turn(mic_filepath), std::move(sys_filepath));
}

namespace {

// Completes its completion when it goes, so that no waiter is left behind by a task dropped
// before it ran.
class CompleteOnDrop {
 public:
  explicit CompleteOnDrop(std::shared_ptr<Completion> c) : c_(std::move(c)) {}
  // A moved-from shared_ptr is null, so of all the objects a completion passes through only the
  // last holder completes it.
  CompleteOnDrop(CompleteOnDrop&&) noexcept = default;
  // Assigning would replace a completion that has not been completed and leave its waiters
  // hanging.
  CompleteOnDrop& operator=(CompleteOnDrop&&) = delete;
  ~CompleteOnDrop() {
    if (c_) c_->complete();
  }

 private:
  std::shared_ptr<Completion> c_;
};

// `stopped` completes once the stop has answered (the microphone file finalized).
rt::Task<void> stop_for_gone_page(RecorderState& state, PathTurn mic_turn, std::string sys_filepath,
                                  CompleteOnDrop stopped) {
  say("Page closed during a recording, finalizing - Mic file: {}, System file: {}", mic_turn.path(), sys_filepath);
  // `stopped` is not used in the body: being a parameter, it lives until the task ends, which is
  // after this stop has answered, and completes then.
  const CommandResult r = co_await stop_dual_recording(state, std::move(mic_turn), std::move(sys_filepath));
  if (!r.ok) complain("Failed to finalize the recording of a closed page: {}", r.error);
}

// A microphone file the page opened without a dual recording (it went before the start).
rt::Task<void> finalize_for_gone_page(RecorderState& state, PathTurn turn, std::string page) {
  // Ownership can change while this waits, so the page is compared after the turn has come and not
  // when it was requested.
  co_await turn.wait();
  {
    // Opened again since, by a later page: that page's file now.
    std::lock_guard lock(state.wav_writers_mutex);
    auto it = state.writer_pages.find(turn.path());
    if (it == state.writer_pages.end() || it->second != page) co_return;
  }
  say("Page closed before its recording started, finalizing - Mic file: {}", turn.path());
  const CommandResult r = close_wav_writer(turn.path(), state);
  if (!r.ok) complain("Failed to finalize the recording of a closed page: {}", r.error);
}

rt::Task<void> stop_all_of_page(std::vector<rt::Task<void>> stops) {
  // One after another, in list order, so the dual recording, which is added first, is finished
  // before the remaining microphone files.
  for (auto& stop : stops) co_await std::move(stop);
}

}  // namespace

// Not a coroutine: marks, lookups and turns are all done before it returns, and the returned task
// does only the finalizing. A call arriving just after it therefore queues behind. `page` is a
// reference, but the tasks get their own copies, so it need not outlive the call.
rt::Task<void> stop_recording_of_page(RecorderState& state, const std::string& page) {
  std::vector<rt::Task<void>> stops;
  // Recordings without an owner carry an empty page, and matching on it would stop all of those.
  // An empty list gives a task with nothing to do.
  if (page.empty()) return stop_all_of_page(std::move(stops));
  std::optional<ActiveDualRecording> running;
  auto stopped = std::make_shared<Completion>();
  {
    std::lock_guard lock(state.dual_mutex);
    // Marks takes that have not become the active recording, so that their starts can see that the
    // page is gone.
    for (const auto& take : state.pending_takes)
      if (take->page == page) take->page_gone = true;
    if (state.active_dual && state.active_dual->page == page) {
      // A copy, because it is used after the lock is released. The claim itself stays until
      // stop_dual_recording releases it.
      running = state.active_dual;
      std::shared_ptr<Completion> system_finished;
      {
        // Taken inside dual_mutex, so the active pair and its completion are read as one
        // consistent state. Code that needs both locks must keep this order; taking them the other
        // way round could deadlock.
        std::lock_guard system_lock(state.system_recordings_mutex);
        if (auto it = state.system_recordings.find(running->sys); it != state.system_recordings.end())
          system_finished = it->second.finished;
      }
      // Leaves both completions where a later call can find and wait for them: one for the stop's
      // answer, one for the system file. The second is null when no system recorder is registered.
      state.stopped_with_page = RecorderState::StoppedWithPage{running->mic, stopped, std::move(system_finished)};
    }
  }
  if (running)
    stops.push_back(
        stop_for_gone_page(state, state.take_turn(running->mic), running->sys, CompleteOnDrop(std::move(stopped))));
  std::vector<std::string> opened;
  {
    std::lock_guard lock(state.wav_writers_mutex);
    // The running pair's microphone file is skipped, as the stop above already closes it. Paths
    // are only collected here, which keeps take_turn outside this lock.
    for (const auto& [path, owner] : state.writer_pages)
      if (owner == page && !(running && path == running->mic)) opened.push_back(path);
  }
  // Turns are taken here, in arrival order with the calls; the work waits for them.
  for (const auto& path : opened) stops.push_back(finalize_for_gone_page(state, state.take_turn(path), page));
  return stop_all_of_page(std::move(stops));
}

// Shuts everything down for quitting: releases the claim, signals the system recorders, finalizes
// the microphone files, then waits for the system files. Signalling first lets the recorders
// finish while the microphone files are written. It takes no turns, so it does not wait behind
// queued calls.
rt::Task<void> finalize_all(RecorderState& state) {
  {
    std::lock_guard lock(state.dual_mutex);
    state.active_dual.reset();
  }
  std::unordered_map<std::string, SystemRecording> recordings;
  {
    std::lock_guard lock(state.system_recordings_mutex);
    // Swapping empties the shared map under the lock, and the entries are destroyed outside it.
    // The same is done with the writers below.
    recordings.swap(state.system_recordings);
  }
  recordings.clear();  // closing every stop channel stops its recorder

  std::unordered_map<std::string, audio::WavFloatWriter> writers;
  {
    std::lock_guard lock(state.wav_writers_mutex);
    writers.swap(state.wav_writers);
    state.writer_pages.clear();
  }
  for (auto& [path, writer] : writers) {
    // The catch is inside the loop, so one file that fails does not keep the others from being
    // finalized.
    try {
      writer.finalize();
    } catch (const std::exception& e) {
      complain("Failed to finalize WAV file: {}: {}", path, e.what());
    }
  }

  // One deadline for all files together, not a limit for each. If the limit were 5 seconds and the
  // first file took 3, the rest would share the remaining 2, so the number of files does not
  // lengthen the quit.
  const auto deadline = std::chrono::steady_clock::now() + kSystemStopWait;
  for (auto& finished : state.system_files_in_use()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    bool done = false;
    if (left > std::chrono::steady_clock::duration::zero()) done = co_await finished->wait_for(left);
    if (!done) {
      complain("System audio recording not finalized before quitting");
      // The time is used up for the remaining files too, so one message stands for all of them.
      break;
    }
  }
}

}  // namespace harkwell::recording
