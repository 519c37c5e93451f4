#pragma once
// Recording a meeting from two sources: the microphone file fed by append_audio_data, and
// the system audio, captured natively and written by a recorder task of its own.
//
// Console lines (progress on standard output, failures on standard error) are the only
// report of the system-audio side once start_dual_recording has answered.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "audio_capture/blocking_channel.h"
#include "audio_capture/loopback_capture.h"
#include "platform/runtime/runtime.h"
#include "src/audio/wav_float_writer.h"
#include "src/recording/recorder_state.h"

namespace harkwell::recording {

using capture::Chunk;
using capture::RecorderCommand;

// nullopt: success; otherwise the error text.
using ErrorText = std::optional<std::string>;

struct RecordingConfig {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 1;
  std::uint16_t bits_per_sample = 32;
  bool resume = false;
};

// How long stop_dual_recording waits for the system-audio file to be finalized before it
// answers anyway (saying so on standard error).
inline constexpr std::chrono::seconds kSystemStopWait{5};

// How a writer task ended, as its handle reports it.
struct WriterOutcome {
  bool ran_to_end = true;  // false: it failed abnormally (the text says how)
  ErrorText error;
};

class SystemAudioRecorder {
 public:
  SystemAudioRecorder() = default;
  SystemAudioRecorder(const SystemAudioRecorder&) = delete;
  SystemAudioRecorder& operator=(const SystemAudioRecorder&) = delete;
  // Still recording: sends the writer stop and Stop without waiting for anything.
  ~SystemAudioRecorder();

  // `earlier` (may be null): the previous recorder of the same file, which the writer waits
  // for before creating the file. Throws LayerInitError when the audio layer cannot start.
  rt::Task<ErrorText> start_recording(std::string path, RecordingConfig config,
                                      std::shared_ptr<Completion> earlier = nullptr);
  rt::Task<ErrorText> stop_recording();

 private:
  std::optional<rt::Sender<RecorderCommand>> command_sender_;
  rt::OneshotReceiver<WriterOutcome> writer_task_;
  rt::OneshotReceiver<Unit> capture_task_;
  rt::OneshotSender<Unit> writer_stop_;
};

struct LayerInitError : std::runtime_error {
  LayerInitError() : std::runtime_error("audio layer initialization failed") {}
};

// The recorder task: start, wait for the stop channel (a signal or its closing), stop.
// Completes `finished` when it ends, whatever the outcome.
rt::Task<void> record_system_audio(std::string path, rt::Receiver<StopSignal> stop, RecordingConfig config,
                                   std::shared_ptr<Completion> finished, std::shared_ptr<Completion> earlier);

// Owns the system-audio file: creates it, appends chunks until the writer stop (or the end of
// the audio), finalizes it.
rt::Task<ErrorText> run_capture_writer(std::string path, rt::Receiver<Chunk> audio, rt::OneshotReceiver<Unit> stop,
                                       RecordingConfig config, std::shared_ptr<Completion> earlier);

rt::Task<void> run_channel_bridges(capture::BlockingSender<RecorderCommand> commands_out,
                                   capture::BlockingReceiver<Chunk> audio_in, rt::Receiver<RecorderCommand> commands_in,
                                   rt::Sender<Chunk> audio_out);
rt::Task<void> forward_recorder_commands(rt::Receiver<RecorderCommand> in,
                                         capture::BlockingSender<RecorderCommand> out);
void forward_audio_chunks(capture::BlockingReceiver<Chunk> in, rt::Sender<Chunk> out);

// Resume mode: reopens an existing file of the expected format, keeping its samples.
audio::WavFloatWriter append_to_existing_wav(const std::string& path, audio::WavFloatFormat format);

// The commands. Call them on the thread that receives the calls, in arrival order (the
// microphone file's turn is taken at the call). Answers:
//   start: "Dual recording started - Mic file: <mic>, System file: <sys>" | open_wav_writer's
//          errors | "Failed to create directory: ..."
//   stop:  "Dual recording stopped - Mic file: <mic>, System file: <sys>" | close_wav_writer's
//          errors. Waits (up to kSystemStopWait) until the system-audio file is finalized.
//          | "Another recording is in progress - Mic file: <mic>, System file: <sys>" while a dual
//          recording of other files runs (a start for the same two files restarts that recording).
// `page`: the page load that asks (see stop_recording_of_page); may be empty.
rt::Task<CommandResult> start_dual_recording(RecorderState& state, std::string mic_filepath,
                                             std::string sys_filepath, std::string page = {});
rt::Task<CommandResult> start_dual_recording(RecorderState& state, PathTurn mic_turn, std::string sys_filepath,
                                             std::string page = {});
rt::Task<CommandResult> stop_dual_recording(RecorderState& state, std::string mic_filepath,
                                            std::string sys_filepath);
rt::Task<CommandResult> stop_dual_recording(RecorderState& state, PathTurn mic_turn, std::string sys_filepath);

// The page load `page` is gone (reloaded, crashed, its window destroyed): the dual recording
// it started, if any, is stopped exactly as stop_dual_recording would, microphone files it
// opened and left open are finalized, and a stopped meeting it is waiting to take stays for
// the next page (take_stopped_recording). Takes the files' turns when called: call it on the
// thread that receives the calls.
rt::Task<void> stop_recording_of_page(RecorderState& state, const std::string& page);

// For quitting: stops every system-audio recording and finalizes every open microphone file,
// then waits (up to kSystemStopWait) for the system-audio files to be finalized.
rt::Task<void> finalize_all(RecorderState& state);

}  // namespace harkwell::recording
