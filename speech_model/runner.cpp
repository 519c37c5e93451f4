/*
 * Picks between the two model flavours and hides them behind SpeechModel, which holds the loaded
 * model in a variant. Loading looks for a vocabulary file to choose the flavour, and transcription
 * then follows whichever alternative the variant holds. Errors carry a kind and a payload, from
 * which the display and debug texts are built. The graph cache folder is process-wide state behind
 * a mutex.
 */
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "platform/ort/env.h"
#include "speech_model/ctc.h"
#include "speech_model/model.h"
#include "speech_model/tdt.h"

namespace harkwell {
namespace fs = std::filesystem;

namespace {

std::string display_text(SpeechModelError::Kind kind, const std::string& payload) {
  switch (kind) {
    case SpeechModelError::Kind::Io: return "IO error: " + payload;
    case SpeechModelError::Kind::Ort: return "ONNX Runtime error: " + payload;
    case SpeechModelError::Kind::Audio: return "Audio processing error: " + payload;
    case SpeechModelError::Kind::Model: return "Model error: " + payload;
    case SpeechModelError::Kind::Tokenizer: return "Tokenizer error: " + payload;
    case SpeechModelError::Kind::Config: return "Config error: " + payload;
  }
  return payload;
}

std::mutex graph_cache_mutex;
// Hold graph_cache_mutex while using the returned reference. graph_cache_folder returns a copy so
// that no reference outlives its lock.
fs::path& graph_cache() {
  static fs::path folder;
  return folder;
}

}  // namespace

void set_graph_cache_folder(fs::path folder) {
  std::lock_guard lock(graph_cache_mutex);
  graph_cache() = std::move(folder);
}

fs::path graph_cache_folder() {
  std::lock_guard lock(graph_cache_mutex);
  return graph_cache();
}

// Defined here because deleting through the unique_ptr needs the complete type, which the header
// only forward-declares.
KeepModelGraphsMapped::KeepModelGraphsMapped() : keep_(std::make_unique<ort::KeepGraphsMapped>()) {}
KeepModelGraphsMapped::~KeepModelGraphsMapped() = default;

// The base class is built first, so display_text reads payload before it is moved into payload_.
SpeechModelError::SpeechModelError(Kind kind, std::string payload)
    : std::runtime_error(display_text(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

const char* to_string(SpeechModelError::Kind kind) noexcept {
  switch (kind) {
    case SpeechModelError::Kind::Io: return "Io";
    case SpeechModelError::Kind::Ort: return "Ort";
    case SpeechModelError::Kind::Audio: return "Audio";
    case SpeechModelError::Kind::Model: return "Model";
    case SpeechModelError::Kind::Tokenizer: return "Tokenizer";
    case SpeechModelError::Kind::Config: return "Config";
  }
  return "?";
}

std::string SpeechModelError::debug_string() const {
  return fmt::format("{}({:?})", to_string(kind_), payload_);
}

SpeechModel::SpeechModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SpeechModel::SpeechModel(SpeechModel&&) noexcept = default;
SpeechModel& SpeechModel::operator=(SpeechModel&&) noexcept = default;
SpeechModel::~SpeechModel() = default;

SpeechModel::Flavour SpeechModel::flavour() const {
  return std::holds_alternative<speech::TdtModel>(impl_->model) ? Flavour::Tdt : Flavour::Ctc;
}

// The error_code overloads turn a failed lookup into false instead of a throw. For a file such as
// m/encoder.onnx the check is for m/vocab.txt, and a non-directory path ending in a slash has no
// file name and gives false.
bool model_dir_has_vocab(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fs::exists(path / "vocab.txt", ec);
  if (!path.has_filename()) return false;
  return fs::exists(path.parent_path() / "vocab.txt", ec);
}

void load_speech_runtime() {
  try {
    ort::load_runtime();
  } catch (const std::runtime_error& e) {
    throw SpeechModelError::ort(e.what());
  }
}

SpeechModel load_speech_model(const fs::path& path) {
  if (model_dir_has_vocab(path)) {
    std::fputs("Detected TDT model (multilingual)\n", stdout);
    // Flushed so that the line is out before loading starts, even when stdout is buffered.
    std::fflush(stdout);
    return speech::load_tdt_model(path);
  }
  std::fputs("Detected CTC model (English-only)\n", stdout);
  std::fflush(stdout);
  return speech::load_ctc_model(path);
}

TranscriptionResult transcribe_samples(SpeechModel& model, std::span<const float> samples, uint32_t sample_rate) {
  // Copied because a span does not own its samples, while transcription is handed a vector it can
  // consume.
  std::vector<float> buffer(samples.begin(), samples.end());
  std::pair<std::string, std::vector<TimedToken>> out;
  if (auto* tdt = std::get_if<speech::TdtModel>(&model.impl().model)) {
    out = speech::transcribe_tdt(*tdt, std::move(buffer), sample_rate, 1, speech::TimestampMode::Sentences);
  } else {
    auto& ctc = std::get<speech::CtcModel>(model.impl().model);
    out = speech::transcribe_ctc(ctc, std::move(buffer), sample_rate, 1, speech::TimestampMode::Words);
  }
  return {std::move(out.first), std::move(out.second)};
}

}  // namespace harkwell
