/*
 * Turns a model path into a ready SpeechModel, in two flavours: TDT takes an encoder graph, a
 * decoder-joint graph and vocab.txt, CTC takes one graph and tokenizer.json. Both loaders locate
 * their files first, then build the sessions, then read the token data, and finally move the parts
 * into a SpeechModel::Impl. A session may read its weights from a mapped file, so each mapping is
 * collected in a SessionMemory that must outlive the session. Missing files and malformed
 * vocabularies surface as SpeechModelError, and ONNX Runtime exceptions are converted to it.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/io/fd.h"
#include "platform/ort/env.h"
#include "speech_model/model.h"
#include "speech_model/text_util.h"

namespace harkwell::speech {
namespace fs = std::filesystem;

namespace {

// "Exists" means the file system can report on the entry; a folder of that name counts.
bool entry_exists(const fs::path& p) {
  // The error_code overload returns false instead of throwing, so a path that cannot be examined
  // counts as missing.
  std::error_code ec;
  return fs::exists(p, ec);
}

// False on any error too: load_ctc_model then takes its single-file branch, where entry_exists
// rejects the path.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The order of names is the order of preference: the first one present wins, even if others are
// there too.
template <std::size_t N>
std::optional<fs::path> first_existing(const fs::path& dir, const std::array<const char*, N>& names) {
  for (const char* name : names) {
    fs::path candidate = dir / name;
    if (entry_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// Unsigned decimal with an optional leading '+', with the usual integer parser's messages.
std::optional<std::string> parse_id(std::string_view s, uint64_t& out) {
  // One '+' is dropped, so "+5" gives 5, "+" alone is reported as empty, and "++5" or "-5" as an
  // invalid digit. out is written only on success.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return "cannot parse integer from empty string";
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. At v =
    // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers
    // the limit to ...160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return "number too large to fit in target type";
    v = v * 10 + d;
  }
  out = v;
  return std::nullopt;
}

}  // namespace

// Values are matched to PreprocessorConfig's fields by position: 80 bands, hop 160, FFT 512, rate
// 16000, window 400. At 16 kHz that is a 25 ms window every 10 ms. Several neighbours share a
// type, so reordering the fields would swap settings without a compile error.
PreprocessorConfig default_preprocessor_config() {
  return {"ParakeetFeatureExtractor", "right", "ParakeetProcessor", 80, 160, 512, 16000, 400, 0.97f};
}

// Differs from the CTC settings only in its 128 mel bands, which set the height of the feature
// matrix.
PreprocessorConfig tdt_preprocessor_config() {
  return {"ParakeetFeatureExtractor", "right", "ParakeetProcessor", 128, 160, 512, 16000, 400, 0.97f};
}

// The pad id 1024 is the last of the 1025 ids, 0 to 1024; load_ctc_model passes the same number as
// blank_id, so the two must change together.
CtcModelConfig default_ctc_config() { return {{"ParakeetForCTC"}, 1025, 1024}; }

fs::path find_encoder_file(const fs::path& dir) {
  static constexpr std::array names{"encoder-model.onnx", "encoder.onnx"};
  if (auto p = first_existing(dir, names)) return *p;
  throw SpeechModelError::config(fmt::format("No encoder model found in {}", dir.string()));
}

fs::path find_decoder_joint_file(const fs::path& dir) {
  static constexpr std::array names{"decoder_joint-model.onnx", "decoder_joint.onnx", "decoder-model.onnx"};
  if (auto p = first_existing(dir, names)) return *p;
  throw SpeechModelError::config(fmt::format("No decoder_joint model found in {}", dir.string()));
}

fs::path find_ctc_model_file(const fs::path& dir) {
  static constexpr std::array names{"model.onnx", "model_fp16.onnx", "model_int8.onnx", "model_q4.onnx"};
  if (auto p = first_existing(dir, names)) return *p;

  // Any *.onnx entry, in the order the directory listing gives.
  std::error_code ec;
  // A folder that cannot be listed, or a listing that fails midway, ends in the same "No model
  // file" error below.
  fs::directory_iterator it(dir, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& entry = it->path();
      const std::string ext = entry.extension().string();
      if (ext == ".onnx" && is_valid_utf8(entry.filename().string())) return entry;
    }
  }
  throw SpeechModelError::config(
      fmt::format("No model file (*.onnx) found in directory: {}", dir.string()));
}

Vocabulary parse_vocab(const fs::path& file) {
  // Opened once, never waiting on a FIFO; links are followed (a model folder is the user's).
  std::string text;
  if (const int err = io::read_regular_file(file.c_str(), io::Links::Follow, text); err != 0) {
    // A folder opens, and fails only when read.
    throw SpeechModelError::config(fmt::format("Failed to {} vocab file: {} (os error {})",
                                               err == EISDIR ? "read" : "open", std::strerror(err), err));
  }
  std::istringstream in(std::move(text));

  Vocabulary vocab;
  std::string line;
  while (std::getline(in, line)) {
    if (!is_valid_utf8(line)) {
      throw SpeechModelError::config("Failed to read vocab file: stream did not contain valid UTF-8");
    }
    // getline leaves the '\r' of a CRLF line in place, and parse_id would reject it as a digit.
    if (!line.empty() && line.back() == '\r') line.pop_back();

    // Exactly one space: "<piece> <id>". Anything else is skipped silently.
    const auto space = line.find(' ');
    if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) continue;
    // Both views point into line and hold only until the next getline, so the piece is copied when
    // stored.
    std::string_view piece(line.data(), space);
    std::string_view number(line.data() + space + 1, line.size() - space - 1);

    uint64_t id = 0;
    // A line of the right shape with a bad number fails the whole load: "a b 7" is skipped, but "a
    // x" throws.
    if (auto err = parse_id(number, id)) {
      throw SpeechModelError::config(fmt::format("Invalid token ID in vocab: {}", *err));
    }
    // Checked before the resize below, so one stray id cannot demand a huge table or make id + 1
    // wrap to zero.
    if (id > kMaxVocabId) {
      throw SpeechModelError::config(
          fmt::format("Invalid token ID in vocab: {} is above the largest supported id {}", id, kMaxVocabId));
    }
    // Ids may come in any order: id 5 in an empty table makes six entries, 0 to 4 empty. A
    // repeated id replaces the earlier text.
    if (id >= vocab.tokens.size()) vocab.tokens.resize(id + 1);
    vocab.tokens[id] = std::string(piece);
  }
  if (in.bad()) {
    throw SpeechModelError::config(
        fmt::format("Failed to read vocab file: {} (os error {})", std::strerror(errno), errno));
  }
  return vocab;
}

Ort::Env& ort_env() { return ort::env(); }

// This build registers only the CPU provider: DirectML does not exist on Linux, so a DirectMl
// setting runs on the CPU provider like Cpu does.
Ort::Session build_onnx_session(const ExecutionConfig& config, const fs::path& file, SessionMemory& memory,
                                ort::LoadMode mode) {
  // Outside the try, so its own errors reach the caller unconverted.
  load_speech_runtime();
  try {
    const ort::SessionSettings settings{static_cast<int>(config.intra_threads),
                                        static_cast<int>(config.inter_threads)};
    ort::Session session = ort::open_session(file, settings, config.graph_cache, mode);
    // The mapping is handed to the caller before the local session struct dies; otherwise the
    // returned session could be left reading unmapped weights.
    if (session.bytes) memory.push_back(std::move(session.bytes));
    return std::move(session.session);
  } catch (const Ort::Exception& e) {
    throw SpeechModelError::ort(e.what());
  }
}

Ort::Session build_onnx_session(const ExecutionConfig& config, const fs::path& file) {
  ExecutionConfig uncached = config;
  uncached.graph_cache.clear();
  SessionMemory none;
  // The list is dropped on return, so this relies on an empty graph_cache yielding no mapping.
  return build_onnx_session(uncached, file, none);
}

SpeechModel load_tdt_model(const fs::path& path, std::optional<ExecutionConfig> config) {
  if (!is_dir(path)) {
    throw SpeechModelError::config(fmt::format("TDT model path must be a directory: {}", path.string()));
  }
  const fs::path vocab_file = path / "vocab.txt";
  if (!entry_exists(vocab_file)) {
    throw SpeechModelError::config(fmt::format("vocab.txt not found in {}", path.string()));
  }
  TdtModel model;
  model.preprocessor = tdt_preprocessor_config();
  const ExecutionConfig exec = config.value_or(ExecutionConfig{});

  // Both files are found before any session is built.
  const fs::path encoder_file = find_encoder_file(path);
  const fs::path decoder_file = find_decoder_joint_file(path);

  // If a later step throws, model's members are destroyed in reverse order: the sessions first,
  // then the mappings they may read.
  model.encoder = build_onnx_session(exec, encoder_file, model.memory);
  // Run at every step of the decoding: hundreds of times per load.
  model.decoder_joint = build_onnx_session(exec, decoder_file, model.memory, ort::kCachedManyRuns);
  model.vocab_size = 8193;
  model.vocabulary = parse_vocab(vocab_file);
  // Without a single token every chunk would read as silence: a damaged folder, not a model.
  if (std::all_of(model.vocabulary.tokens.begin(), model.vocabulary.tokens.end(),
                  [](const std::string& t) { return t.empty(); }))
    throw SpeechModelError::config(fmt::format("vocab.txt holds no tokens in {}", path.string()));
  model.model_dir = path;

  auto impl = std::make_unique<SpeechModel::Impl>(SpeechModel::Impl{std::move(model)});
  return SpeechModel(std::move(impl));
}

SpeechModel load_ctc_model(const fs::path& path, std::optional<ExecutionConfig> config) {
  fs::path model_file;
  fs::path model_dir;
  if (is_dir(path)) {
    model_file = find_ctc_model_file(path);
    model_dir = path;
  } else {
    if (!entry_exists(path)) {
      throw SpeechModelError::config(fmt::format("Path does not exist: {}", path.string()));
    }
    if (!path.has_filename()) throw SpeechModelError::config("Invalid model path");
    model_file = path;
    // For a bare "model.onnx" the parent is empty, so tokenizer.json is looked up in the working
    // directory.
    model_dir = path.parent_path();
  }
  const fs::path tokenizer_file = model_dir / "tokenizer.json";
  if (!entry_exists(tokenizer_file)) {
    throw SpeechModelError::config(
        fmt::format("Required file 'tokenizer.json' not found in {}", model_dir.string()));
  }

  const PreprocessorConfig preprocessor = default_preprocessor_config();
  const ExecutionConfig exec = config.value_or(ExecutionConfig{});
  CtcModelConfig ctc_config = default_ctc_config();

  // Declared before session so that, if the tokenizer fails to load, the session is destroyed
  // first.
  SessionMemory memory;
  Ort::Session session = build_onnx_session(exec, model_file, memory);

  // The optional lets the tokenizer be built inside the try and still be used after it.
  std::optional<tok::Tokenizer> tokenizer;
  try {
    tokenizer.emplace(tok::Tokenizer::from_file(tokenizer_file));
  } catch (const std::exception& e) {
    throw SpeechModelError::tokenizer(fmt::format("Failed to load tokenizer: {}", e.what()));
  }

  auto impl = std::make_unique<SpeechModel::Impl>(SpeechModel::Impl{CtcModel{
      std::move(memory), std::move(*tokenizer), 1024, std::move(session), std::move(ctc_config), preprocessor, model_dir}});
  return SpeechModel(std::move(impl));
}

}  // namespace harkwell::speech
