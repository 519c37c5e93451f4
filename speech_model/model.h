// Model types and loaders of both flavours (internal to the runner and its tests).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "platform/ort/mapped_file.h"
#include "platform/ort/session.h"
#include "platform/tokenizer/tokenizer.h"
#include "speech_model/speech_model.h"

namespace harkwell::speech {

// Feature settings; fixed per flavour, never read from a file.
struct PreprocessorConfig {
  std::string feature_extractor_type;
  std::string padding_side;
  std::string processor_class;
  uint32_t feature_size = 0;  // mel bands
  uint32_t hop_length = 0;
  uint32_t n_fft = 0;
  uint32_t sampling_rate = 0;
  uint32_t win_length = 0;
  float preemphasis = 0.0f;
};

struct CtcModelConfig {
  std::vector<std::string> architectures;
  uint32_t vocab_size = 0;
  uint32_t pad_token_id = 0;
};

enum class ExecutionProvider { Cpu, DirectMl };

struct ExecutionConfig {
  uint32_t intra_threads = 4;
  uint32_t inter_threads = 1;
  ExecutionProvider execution_provider = ExecutionProvider::Cpu;
  // Where optimized graphs are kept between loads; empty: optimize at every load.
  std::filesystem::path graph_cache = graph_cache_folder();
};

// Mapped graph files the sessions read their weights from; declared before the sessions in the
// models below so that they outlive them.
using SessionMemory = std::vector<std::shared_ptr<const ort::MappedFile>>;

// Token texts indexed by id; an id that vocab.txt does not list has an empty text.
struct Vocabulary {
  std::vector<std::string> tokens;
};

struct TdtModel {
  SessionMemory memory;
  Ort::Session encoder{nullptr};
  Ort::Session decoder_joint{nullptr};
  uint32_t vocab_size = 0;
  Vocabulary vocabulary;
  PreprocessorConfig preprocessor;
  std::filesystem::path model_dir;
};

struct CtcModel {
  SessionMemory memory;
  tok::Tokenizer tokenizer;
  uint32_t blank_id = 0;
  Ort::Session session{nullptr};
  CtcModelConfig config;
  PreprocessorConfig preprocessor;
  std::filesystem::path model_dir;
};

// The largest id vocab.txt may use; a larger one would make the table absurdly big.
inline constexpr uint64_t kMaxVocabId = (1u << 24) - 1;

PreprocessorConfig default_preprocessor_config();  // CTC values
PreprocessorConfig tdt_preprocessor_config();
CtcModelConfig default_ctc_config();

std::filesystem::path find_encoder_file(const std::filesystem::path& dir);
std::filesystem::path find_decoder_joint_file(const std::filesystem::path& dir);
std::filesystem::path find_ctc_model_file(const std::filesystem::path& dir);
Vocabulary parse_vocab(const std::filesystem::path& file);

// The process-wide runtime environment shared by every session.
Ort::Env& ort_env();
// A session optimized from the file itself (no graph cache).
Ort::Session build_onnx_session(const ExecutionConfig& config, const std::filesystem::path& file);
// A session through the graph cache of config.graph_cache, built the cache's way `mode`; the
// mapping it reads, if any, is added to memory.
Ort::Session build_onnx_session(const ExecutionConfig& config, const std::filesystem::path& file,
                                SessionMemory& memory, ort::LoadMode mode = ort::kCached);

SpeechModel load_tdt_model(const std::filesystem::path& path,
                           std::optional<ExecutionConfig> config = std::nullopt);
SpeechModel load_ctc_model(const std::filesystem::path& path,
                           std::optional<ExecutionConfig> config = std::nullopt);

}  // namespace harkwell::speech

namespace harkwell {
struct SpeechModel::Impl {
  std::variant<speech::TdtModel, speech::CtcModel> model;
};
}  // namespace harkwell
