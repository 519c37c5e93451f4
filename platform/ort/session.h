// Building ONNX Runtime sessions whose optimized graph is saved once and mapped later.
//
// Optimizing a large model costs seconds on every load. The first load of a model file saves
// the optimized graph in ORT format into a cache folder; later loads map that file, read it with
// optimization off and let the session take its weights from the mapping (they are still packed
// for the matrix kernels at load, so results stay exactly those of a fresh load). A cache entry
// is named after the model file's identity (absolute path, size, modification time), the
// runtime version, the session settings and the processor, so a changed model or runtime never
// reads a stale graph. An entry that is missing, cut short or does not load is ignored and
// written again; when the folder cannot be written, the session is built from the model file as
// without a cache.
//
// Thread-safe: processes and threads loading the same model at once each write a private
// temporary folder and rename it into place. Errors of the model itself throw Ort::Exception.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <onnxruntime_cxx_api.h>

#include "platform/ort/mapped_file.h"

namespace harkwell::ort {

struct SessionSettings {
  int intra_threads = 1;
  int inter_threads = 1;
  bool operator==(const SessionSettings&) const = default;
};

// The ways a session can be built; the load benchmark compares them, the loaders use kCached.
enum class LoadMode {
  Plain,               // the model file, fully optimized and weights prepacked at every load
  OnnxCache,           // cached optimized graph in ONNX format
  OrtCache,            // cached optimized graph in ORT format, read as a file
  OrtCacheMapped,      // ORT format, mapped, weights read in place (prepacked at load)
  OrtCacheInPlace,     // ORT format, mapped, weights read in place, no prepacking: fastest, but
                       // the unpacked matrix products round differently (other output bits)
};
// Computes exactly what Plain computes.
inline constexpr LoadMode kCached = LoadMode::OrtCacheMapped;

// A session with the memory its weights live in; the session is released before the mapping.
struct Session {
  std::shared_ptr<const MappedFile> bytes;
  Ort::Session session{nullptr};
};

// The cache file name for a model under the given settings, or nothing when the file cannot be
// examined. Its first part depends on the model's path alone (older entries of the same model
// share it and are removed when a new one is written).
std::optional<std::string> cache_name(const std::filesystem::path& model, const SessionSettings& settings,
                                      LoadMode mode = kCached);

// $XDG_CACHE_HOME/com.olvenmark.harkwell/onnx-graphs
std::filesystem::path default_cache_folder();

// A session for the model; cache_folder empty or mode Plain: no cache.
Session open_session(const std::filesystem::path& model, const SessionSettings& settings,
                     const std::filesystem::path& cache_folder, LoadMode mode = kCached);

}  // namespace harkwell::ort
