// The meeting transcription pipeline: both recordings of a meeting in, a merged WAV
// file, a transcript file and the transcript record out. Progress goes to stdout.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "speech_model/speech_model.h"
#include "src/segments/speech_segments.h"
#include "src/transcription/conversation.h"

namespace harkwell {

// The arguments of a transcription, named after the command's camelCase keys.
struct TranscribeMeetingArgs {
  std::string model_path;                 // modelPath: the speech-model folder
  std::string denoise_model_path;         // denoiseModelPath
  std::string mic_audio_path;             // micAudioPath
  std::string system_audio_path;          // systemAudioPath
  std::string audio_output_path;          // audioOutputPath: the merged WAV file
  std::string transcription_output_path;  // transcriptionOutputPath: the transcript JSON
  std::string tmp_output_path;            // tmpOutputPath: "<it>/temp" holds the chunk files; the speech
                                          // found meanwhile waits in unnamed temporary files in it
};

// A failure that ends a transcription; what() is the text the caller receives.
struct PipelineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr float kMinChunkSeconds = 0.3f;
inline constexpr float kLongAudioSeconds = 480.0f;
inline constexpr float kWindowSeconds = 300.0f;
inline constexpr float kWindowOverlapSeconds = 10.0f;

// Transcribes one chunk file: (model folder, WAV path) -> result; throws on failure.
using ChunkTranscriber =
    std::function<rt::Task<TranscriptionResult>(const std::string& model_path, const std::string& wav_path)>;

// Steps 1 to 5: load and prepare, detect speech, merge, transcribe every chunk of at
// least 0.3 s, write the merged WAV and the transcript. Throws PipelineError.
// (Coroutines here take their arguments by value: they outlive the caller's expression.)
rt::Task<ConversationResult> run_transcription_pipeline(TranscribeMeetingArgs args);
// The same with another chunk transcriber in place of transcribe_wav_file.
rt::Task<ConversationResult> run_transcription_pipeline(TranscribeMeetingArgs args, ChunkTranscriber transcribe_chunk);

// "temp_segment_<digits>.wav": the name of a chunk file, and only that.
bool is_chunk_file_name(std::string_view name);
// Deletes chunk files (plain files of that name) that an earlier run left in the folder; a
// folder that is a link is not entered. Also called at start-up.
void remove_stale_chunk_files(const std::string& temp_dir);

// Step 4 of the pipeline: every chunk of at least 0.3 s written to
// "<tmp_output_path>/temp/temp_segment_<position>.wav" and transcribed; failures are
// printed as warnings and leave the chunk out. Throws PipelineError when the working
// folder or a chunk file cannot be written, and with the first chunk's reason when chunks
// were given to the model and not one of them went through. The chunks must outlive the task.
rt::Task<std::vector<TranscribedSegment>> transcribe_chunks(const std::vector<SpeechSegment>& chunks,
                                                           std::string model_path,
                                                           std::string tmp_output_path,
                                                           ChunkTranscriber transcribe_chunk);
rt::Task<std::vector<TranscribedSegment>> transcribe_chunks(const MergedChunks& chunks, std::string model_path,
                                                           std::string tmp_output_path,
                                                           ChunkTranscriber transcribe_chunk);

// Loads the model afresh, reads the file and transcribes it, all on the blocking pool.
// The model and samples live only for this call.
rt::Task<TranscriptionResult> transcribe_wav_file(std::string model_path, std::string wav_path);

// One pass for up to 480 s; longer audio in 300 s windows overlapping by 10 s, token
// times shifted to the whole audio's timeline.
TranscriptionResult transcribe_audio(SpeechModel& model, std::span<const float> samples, std::uint32_t sample_rate);

// transcribe_audio's windowing with any transcriber of one window.
using WindowTranscriber = std::function<TranscriptionResult(std::span<const float>)>;
TranscriptionResult transcribe_in_windows(std::span<const float> samples, std::uint32_t sample_rate,
                                          const WindowTranscriber& transcribe_window);

// Leading and trailing Unicode White_Space removed from UTF-8 text.
std::string trim_white_space(std::string_view text);

}  // namespace harkwell
