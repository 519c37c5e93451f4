// The speech recognition runner as the rest of the system sees it: load a Parakeet model folder
// (TDT or CTC flavour) and turn 16 kHz mono audio into text with timed pieces.
//
// Failures are thrown as SpeechModelError; its what() is the display text ("Config error: ...").
// Callers that only need the message can catch std::exception.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace harkwell {
namespace ort {
class KeepGraphsMapped;
}

// One timed piece of a transcription (a sentence for TDT, a word for CTC); seconds from the
// start of the samples given to transcribe_samples.
struct TimedToken {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
  bool operator==(const TimedToken&) const = default;
};

struct TranscriptionResult {
  std::string text;
  std::vector<TimedToken> tokens;
};

class SpeechModelError : public std::runtime_error {
 public:
  enum class Kind { Io, Ort, Audio, Model, Tokenizer, Config };

  SpeechModelError(Kind kind, std::string payload);

  static SpeechModelError io(std::string msg) { return {Kind::Io, std::move(msg)}; }
  static SpeechModelError ort(std::string msg) { return {Kind::Ort, std::move(msg)}; }
  static SpeechModelError audio(std::string msg) { return {Kind::Audio, std::move(msg)}; }
  static SpeechModelError model(std::string msg) { return {Kind::Model, std::move(msg)}; }
  static SpeechModelError tokenizer(std::string msg) { return {Kind::Tokenizer, std::move(msg)}; }
  static SpeechModelError config(std::string msg) { return {Kind::Config, std::move(msg)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& payload() const noexcept { return payload_; }
  // The variant name with its payload, e.g. Config("vocab.txt not found in /m").
  std::string debug_string() const;

 private:
  Kind kind_;
  std::string payload_;
};

const char* to_string(SpeechModelError::Kind kind) noexcept;

// A loaded model of either flavour. Owns its inference sessions; move it to its user, use it
// from one thread at a time.
class SpeechModel {
 public:
  enum class Flavour { Tdt, Ctc };
  struct Impl;

  explicit SpeechModel(std::unique_ptr<Impl> impl);
  SpeechModel(SpeechModel&&) noexcept;
  SpeechModel& operator=(SpeechModel&&) noexcept;
  ~SpeechModel();

  Flavour flavour() const;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Where model loads keep the optimized graphs of model files between loads, set once at
// start-up by the application (its cache folder); empty, the default: every load optimizes the
// model afresh. Thread-safe.
void set_graph_cache_folder(std::filesystem::path folder);
std::filesystem::path graph_cache_folder();

// While one exists, loads of the same model take the mapping of its cached graphs that an earlier
// load made instead of mapping them in again (for a loop that loads the model for every chunk).
class KeepModelGraphsMapped {
 public:
  KeepModelGraphsMapped();
  ~KeepModelGraphsMapped();
  KeepModelGraphsMapped(const KeepModelGraphsMapped&) = delete;
  KeepModelGraphsMapped& operator=(const KeepModelGraphsMapped&) = delete;

 private:
  std::unique_ptr<ort::KeepGraphsMapped> keep_;
};

// Whether the folder (or the folder holding the file) has a vocab.txt, i.e. is a TDT model.
bool model_dir_has_vocab(const std::filesystem::path& path);

// Loads the inference runtime, once per process (later calls return at once). Throws
// SpeechModelError (Ort) with the loader's reason when it cannot be loaded.
void load_speech_runtime();

// Prints the detected flavour on standard output, then loads the model with default session
// settings. Throws SpeechModelError.
SpeechModel load_speech_model(const std::filesystem::path& path);

// Transcribes mono samples at the model's rate (16000 Hz); no resampling, no splitting. TDT
// models return sentences, CTC models words. Prints nothing; throws SpeechModelError.
TranscriptionResult transcribe_samples(SpeechModel& model, std::span<const float> samples,
                                       uint32_t sample_rate);

}  // namespace harkwell
