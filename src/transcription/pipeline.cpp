#include "src/transcription/pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "platform/io/fd.h"
#include "platform/runtime/freed_memory.h"
#include "src/audio/number_format.h"
#include "src/audio/speaker_audio.h"
#include "src/audio/wav_float_writer.h"
#include "src/segments/speech_segments.h"

namespace harkwell {
namespace fs = std::filesystem;
namespace {

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Seconds of audio as a sample count: fraction dropped, saturating at both ends.
std::size_t seconds_to_samples(float seconds, std::uint32_t rate) {
  const float n = seconds * static_cast<float>(rate);
  if (!(n > 0.0f)) return 0;
  if (n >= static_cast<float>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(n);
}

// A chunk file of this run, removed when it goes: on every way out of the chunk loop.
struct ChunkFile {
  std::string path;  // empty until the file is ours
  ChunkFile() = default;
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;
  ~ChunkFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The chunk as a 48 kHz mono float file, written by the same writer as the recordings, into a
// file made now (never one planted at the name).
void write_chunk_file(const MergedChunks& chunks, std::size_t chunk, const std::string& path, ChunkFile& file) {
  std::optional<audio::WavFloatWriter> writer;
  try {
    writer.emplace(audio::WavFloatWriter::create_new(path, {48000, 1, 32}));
    file.path = path;
  } catch (const audio::WavWriteError& e) {
    throw PipelineError(fmt::format("Failed to create temp WAV: {}", e.what()));
  }
  try {
    chunks.samples(chunk, [&](std::span<const float> samples) { writer->write_samples(samples); });
  } catch (const audio::WavWriteError& e) {
    throw PipelineError(fmt::format("Failed to write sample: {}", e.what()));
  } catch (const std::exception& e) {
    throw PipelineError(e.what());
  }
  try {
    writer->finalize();
  } catch (const audio::WavWriteError& e) {
    throw PipelineError(fmt::format("Failed to finalize WAV: {}", e.what()));
  }
}

void write_text_file(const std::string& path, const std::string& text) {
  int err = 0;
  // Never through a link, never waiting on a FIFO at the name.
  const io::Fd file = io::open_regular(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, io::Links::Refuse, AT_FDCWD, 0666);
  if (file.fd < 0) {
    err = errno;
  } else {
    err = io::write_all_at(file.fd, text.data(), text.size(), 0);
  }
  if (err != 0)
    throw PipelineError(
        fmt::format("Failed to write JSON file: {}", std::error_code(err, std::generic_category()).message()));
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 character starting at text[i]; returns its length (1 for a stray byte).
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& c) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > text.size()) len = 1;
  c = len == 1 ? b : (b & (0x7F >> len));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return len;
}

// One speaker's recording streamed through loading, denoising and speech detection on
// the blocking pool; only its speech is kept, in a temporary file.
struct SpeakerLoad {
  SpeakerLoad(const std::string& folder, bool is_remote, bool live)
      : log(live), store(folder), speech(store, is_remote) {}
  ProgressLog log;
  std::atomic<bool> cancel{false};
  SpeechStore store;
  SpeechCollector speech;
  std::uint64_t samples = 0;
  std::exception_ptr failure;
};

// Blocking: the whole of one speaker's step 1 and the costly part of step 2.
void load_speaker(SpeakerLoad& load, const std::string& path, const std::string& denoise_model_path) {
  try {
    load.samples = stream_speaker_audio(path, denoise_model_path, load.log, load.speech, &load.cancel);
    load.speech.finish();
  } catch (...) {
    load.failure = std::current_exception();
  }
}

// load_speaker on the blocking pool; `done` tells when it is over.
rt::Task<void> load_in_background(std::shared_ptr<SpeakerLoad> load, std::string path, std::string model_path,
                                  rt::OneshotSender<bool> done) {
  auto job = [load, path, model_path] { load_speaker(*load, path, model_path); };
  co_await rt::spawn_blocking(std::move(job));
  done.send(true);
}

// The speech runtime loaded (mapping it in blocks); PipelineError with its error when it cannot be.
rt::Task<void> load_runtime_or_fail() {
  auto load = []() -> std::string {
    try {
      load_speech_runtime();
      return {};
    } catch (const SpeechModelError& e) {
      return e.what();
    }
  };
  const std::string failure = co_await rt::spawn_blocking(std::move(load));
  if (!failure.empty()) throw PipelineError(failure);
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const std::size_t len = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;  // back up to the lead byte
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    decode_at(text, start, c);
    if (!is_white_space(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

TranscriptionResult transcribe_in_windows(std::span<const float> samples, std::uint32_t sample_rate,
                                          const WindowTranscriber& transcribe_window) {
  const float rate = static_cast<float>(sample_rate);
  const float duration = static_cast<float>(samples.size()) / rate;
  if (sample_rate == 0 || duration <= kLongAudioSeconds) return transcribe_window(samples);

  fmt::print("⚠️  Long audio detected ({} min). Processing in chunks...\n", fixed(duration / 60.0f, 1));
  const std::size_t window = seconds_to_samples(kWindowSeconds, sample_rate);
  const std::size_t overlap = seconds_to_samples(kWindowOverlapSeconds, sample_rate);

  TranscriptionResult all;
  std::size_t n = 1;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(start + window, samples.size());
    const float d = static_cast<float>(end - start) / rate;
    const float offset = static_cast<float>(start) / rate;
    fmt::print("  Processing chunk {}: {}s - {}s ({}s)\n", n, fixed(offset, 1), fixed(offset + d, 1), fixed(d, 1));
    TranscriptionResult part = transcribe_window(samples.subspan(start, end - start));
    for (auto& token : part.tokens) {
      token.start += offset;
      token.end += offset;
      all.tokens.push_back(std::move(token));
    }
    if (!part.text.empty()) {
      if (!all.text.empty()) all.text += ' ';
      all.text += part.text;
    }
    if (end == samples.size()) break;
    ++n;
    start = end - overlap;
  }
  fmt::print("✓ Processed {} chunks\n", n);
  return all;
}

TranscriptionResult transcribe_audio(SpeechModel& model, std::span<const float> samples, std::uint32_t sample_rate) {
  return transcribe_in_windows(samples, sample_rate, [&](std::span<const float> window) {
    return transcribe_samples(model, window, sample_rate);
  });
}

rt::Task<TranscriptionResult> transcribe_wav_file(std::string model_path, std::string wav_path) {
  // Loading the model, reading the file and the inference all block: none of it on a
  // runtime worker. (A named callable: g++ 12 mishandles lambda temporaries inside
  // co_await expressions.)
  auto work = [model_path, wav_path] {
    SpeechModel model = load_speech_model(model_path);
    std::fflush(stdout);
    ModelAudio audio = load_wav_for_model(wav_path);
    return transcribe_audio(model, audio.samples, audio.sample_rate);
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

rt::Task<ConversationResult> run_transcription_pipeline(TranscribeMeetingArgs args) {
  ChunkTranscriber transcriber = [](const std::string& model, const std::string& wav) {
    return transcribe_wav_file(model, wav);
  };
  co_return co_await run_transcription_pipeline(std::move(args), std::move(transcriber));
}

bool is_chunk_file_name(std::string_view name) {
  constexpr std::string_view prefix = "temp_segment_", suffix = ".wav";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void remove_stale_chunk_files(const std::string& temp_dir) {
  // Chunk files of an earlier run that ended early; only our own names, only plain files, in
  // the folder itself (never one a link leads to).
  const int folder = ::open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  DIR* listing = ::fdopendir(folder);
  if (listing == nullptr) {
    ::close(folder);
    return;
  }
  while (const dirent* e = ::readdir(listing)) {
    struct stat st {};
    if (is_chunk_file_name(e->d_name) && ::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      ::unlinkat(folder, e->d_name, 0);
  }
  ::closedir(listing);
}

rt::Task<std::vector<TranscribedSegment>> transcribe_chunks(const std::vector<SpeechSegment>& chunks,
                                                           std::string model_path,
                                                           std::string tmp_output_path,
                                                           ChunkTranscriber transcribe_chunk) {
  const ChunksInMemory in_memory(chunks);
  co_return co_await transcribe_chunks(in_memory, std::move(model_path), std::move(tmp_output_path),
                                       std::move(transcribe_chunk));
}

rt::Task<std::vector<TranscribedSegment>> transcribe_chunks(const MergedChunks& chunks, std::string model_path,
                                                           std::string tmp_output_path,
                                                           ChunkTranscriber transcribe_chunk) {
  const auto started = std::chrono::steady_clock::now();
  const std::string temp_dir = tmp_output_path + "/temp";
  {
    std::error_code ec;
    fs::create_directories(temp_dir, ec);
    if (ec) throw PipelineError(fmt::format("Failed to create temp directory: {}", ec.message()));
  }
  remove_stale_chunk_files(temp_dir);
  const std::size_t n = chunks.size();
  fmt::print("  Transcribing {} conversation turns...\n", n);
  // Each chunk loads the model afresh; its graphs stay mapped from one chunk to the next.
  const KeepModelGraphsMapped keep_graphs_mapped;

  std::vector<TranscribedSegment> segments;
  std::size_t transcribed = 0;  // chunks the model ran on, whatever their text
  std::optional<std::string> first_failure;
  for (std::size_t i = 0; i < n; ++i) {
    const float start_time = chunks.start_time(i), end_time = chunks.end_time(i);
    if (end_time - start_time < kMinChunkSeconds) continue;
    const std::string wav = fmt::format("{}/temp_segment_{}.wav", temp_dir, i);
    ChunkFile chunk_file;
    write_chunk_file(chunks, i, wav, chunk_file);

    std::optional<TranscriptionResult> result;
    std::string error;
    try {
      result = co_await transcribe_chunk(model_path, wav);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    std::fflush(stdout);
    if (!result) {
      fmt::print(stderr, "    Warning: Failed to transcribe segment {}: {}\n", i, error);
      if (!first_failure) first_failure = std::move(error);
      continue;
    }
    ++transcribed;
    if (std::string text = trim_white_space(result->text); !text.empty()) {
      segments.push_back({std::move(text), start_time, end_time, chunks.is_remote(i)});
      if ((i + 1) % 5 == 0) fmt::print("    Progress: {}/{} turns transcribed\n", i + 1, n);
    }
  }
  {
    // Each chunk file is gone already; the folder goes only when nothing else is in it, so a
    // folder of the user's that happens to have this name never loses its content.
    std::error_code ignored;
    fs::remove(temp_dir, ignored);
  }
  // Not one chunk went through the model (a damaged or missing model, a model that cannot run):
  // an empty transcript would pass for a meeting where nobody spoke.
  if (first_failure && transcribed == 0) throw PipelineError(*first_failure);
  fmt::print("  Completed {} conversation turns\n", segments.size());
  const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
  fmt::print("  Transcription completed in {}s\n", fixed(elapsed, 2));
  co_return segments;
}

rt::Task<ConversationResult> run_transcription_pipeline(TranscribeMeetingArgs args,
                                                        ChunkTranscriber transcribe_chunk) {
  // A run's big buffers are freed by then; malloc would otherwise keep their memory.
  struct ReturnFreedMemory {
    ~ReturnFreedMemory() { rt::return_freed_memory(); }
  } return_freed_memory;
  fmt::print("\n=== Meeting Transcription ===\n");
  fmt::print("Model: {}\n", args.model_path);
  fmt::print("Microphone audio: {}\n", args.mic_audio_path);
  fmt::print("System audio: {}\n", args.system_audio_path);
  fmt::print("Audio Output path: {}\n", args.audio_output_path);
  fmt::print("Transcription Output path: {}\n", args.transcription_output_path);

  if (!path_exists(args.model_path)) throw PipelineError(fmt::format("Model file not found: {}", args.model_path));
  if (!path_exists(args.denoise_model_path))
    throw PipelineError(fmt::format("Model file not found: {}", args.denoise_model_path));
  if (!path_exists(args.mic_audio_path))
    throw PipelineError(fmt::format("Microphone audio file not found: {}", args.mic_audio_path));
  if (!path_exists(args.system_audio_path))
    throw PipelineError(fmt::format("System audio file not found: {}", args.system_audio_path));
  // Without the inference runtime the denoiser would be skipped and every chunk fail: the
  // meeting would be saved as one where nothing was said.
  co_await load_runtime_or_fail();

  // Each recording is streamed through loading, denoising and speech detection; only
  // its speech stays, in a temporary file, until the merged files are written.
  std::shared_ptr<SpeakerLoad> mic, system;
  try {
    mic = std::make_shared<SpeakerLoad>(args.tmp_output_path, false, true);
    system = std::make_shared<SpeakerLoad>(args.tmp_output_path, true, false);
  } catch (const std::exception& e) {
    throw PipelineError(e.what());
  }
  // (Outside the coroutine frame: held in it, g++ 12 warns falsely about the frame's deallocation.)
  std::unique_ptr<StoredChunks> chunks;
  {
    fmt::print("Step 1: Loading audio files...\n");
    fmt::print("Loading microphone audio...\n");
    std::fflush(stdout);
    // Both recordings are prepared at once on the blocking pool; the system audio's
    // lines are held back until the microphone's are out.
    auto [mic_tx, mic_rx] = rt::oneshot<bool>();
    auto [system_tx, system_rx] = rt::oneshot<bool>();
    rt::spawn(load_in_background(mic, args.mic_audio_path, args.denoise_model_path, std::move(mic_tx)));
    rt::spawn(load_in_background(system, args.system_audio_path, args.denoise_model_path, std::move(system_tx)));
    co_await mic_rx.recv();
    if (mic->failure) {
      system->cancel = true;
    } else {
      fmt::print("  Loaded {} samples ({}s)\n", mic->samples, fixed(mic->samples / 48000.0, 2));
      fmt::print("Loading system audio...\n");
      system->log.release();
    }
    co_await system_rx.recv();  // the background load is over, whatever its outcome
    rt::return_freed_memory();  // the denoisers' working memory
    try {
      if (mic->failure) std::rethrow_exception(mic->failure);
      if (system->failure) std::rethrow_exception(system->failure);
      fmt::print("  Loaded {} samples ({}s)\n", system->samples, fixed(system->samples / 48000.0, 2));

      fmt::print("\nStep 2: Detecting speech segments...\n");
      mic->speech.print();
      system->speech.print();
      const std::size_t user_count = mic->speech.segments().size();
      const std::size_t remote_count = system->speech.segments().size();
      fmt::print("Found {} user speech segments\n", user_count);
      fmt::print("Found {} remote speech segments\n", remote_count);
      if (user_count == 0 && remote_count == 0) throw PipelineError("No speech detected in either audio file!");

      fmt::print("\nStep 3: Merging segments...\n");
      chunks = std::make_unique<StoredChunks>(mic->speech.segments(), mic->store, system->speech.segments(),
                                              system->store);
    } catch (const PipelineError&) {
      throw;
    } catch (const std::exception& e) {
      throw PipelineError(e.what());
    }
  }
  fmt::print("Total segments: {}\n", chunks->size());

  fmt::print("\nStep 4: Transcribing conversation turns...\n");
  std::vector<TranscribedSegment> segments =
      co_await transcribe_chunks(*chunks, args.model_path, args.tmp_output_path, std::move(transcribe_chunk));

  std::string full_text;
  for (const auto& s : segments) {
    if (!full_text.empty()) full_text += ' ';
    full_text += s.text;
  }
  fmt::print("\nStep 5: Saving merged audio...\n");
  try {
    write_merged_wav(*chunks, args.audio_output_path);
  } catch (const std::exception& e) {
    throw PipelineError(e.what());
  }
  fmt::print("Merged audio saved to: {}\n", args.audio_output_path);

  ConversationResult result = build_conversation(segments, std::move(full_text));
  std::string pretty;
  try {
    pretty = write_conversation_pretty(result);
  } catch (const std::exception& e) {
    throw PipelineError(fmt::format("Failed to serialize JSON: {}", e.what()));
  }
  write_text_file(args.transcription_output_path, pretty);

  fmt::print("\nTranscript saved to: {}\n", args.transcription_output_path);
  fmt::print("✓ Meeting transcription complete!\n");
  std::fflush(stdout);
  co_return result;
}

}  // namespace harkwell
