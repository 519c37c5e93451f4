// Building ONNX Runtime sessions whose optimized graph is saved once and mapped later.
//
// Optimizing a large model costs seconds on every load. The first load of a model file saves
// the optimized graph in ORT format into a cache folder the caller names (the application's
// cache folder); later loads map that file, read it with optimization off and let the session
// take its weights from the mapping as they are: repacking them for the matrix kernels cost more
// than the load itself on every chunk, and the unpacked products round their last bits only.
// A session run many times per load packs them at load instead (kCachedManyRuns).
//
// An entry is keyed by everything that shapes the saved graph: the model file's identity
// (absolute path, size, modification time, inode), the runtime version, the session settings,
// the load mode and the processor; so a changed model or runtime never reads a stale graph, and
// two settings of one model keep an entry each. An entry is used only when a digest over its
// graph and the model's identity, written with it, holds (see graph_cache.h); an entry that is
// missing, damaged, swapped or does not load is removed and written again. When the folder
// cannot be written, the session is built from the model file as without a cache. The folder
// stays within a size bound, least recently used entries out first, and entries of models that
// are gone or were replaced are removed.
//
// Thread-safe: processes and threads loading the same model at once each write a private
// temporary folder and rename it into place. Errors of the model itself throw Ort::Exception.
#pragma once

#include <cstdint>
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

// The ways a session can be built; the load benchmark compares them, the loaders use kCached
// and kCachedManyRuns.
enum class LoadMode {
  Plain,               // the model file, fully optimized and weights prepacked at every load
  OnnxCache,           // cached optimized graph in ONNX format
  OrtCache,            // cached optimized graph in ORT format, read as a file
  OrtCacheMapped,      // ORT format, mapped, weights read in place (prepacked at load)
  OrtCacheInPlace,     // ORT format, mapped, weights read in place, no prepacking: fastest, but
                       // the unpacked matrix products round differently (other output bits)
  OnnxCachePrepacked,  // ONNX format with its weights, packed for the matrix kernels, saved
                       // beside it and mapped at load: the runtime saves the unpacked weights
                       // too (1.2 GB for a 600 MB model) and loads no faster than OrtCacheMapped
};
// Outputs within float rounding of Plain's (about 4e-6 on a large encoder), loads in
// milliseconds instead of a second. Sharing packed weights between the sessions of one model
// (a prepacked-weights container with the weights as shared initializers) does not save the
// packing: the runtime (1.22) packs each shared weight again in every new session to compare it
// with the kept copy, so every load still pays for packing and faulting in a new buffer.
inline constexpr LoadMode kCached = LoadMode::OrtCacheInPlace;
// For a session run many times per load (the decoder and joint network, at every step of the
// decoding): packing its weights once at load costs a few hundredths of a second (in memory an
// earlier session gave back, see KeepGraphsMapped), and every run then streams packed weights
// through the faster kernels instead of the unpacked ones; its outputs are a plain load's bits.
// An encoder, run once per load, would pay for the packing at load instead of in its run, and
// for hundreds of megabytes more: a meeting ran slower so.
inline constexpr LoadMode kCachedManyRuns = LoadMode::OrtCacheMapped;

// The size a cache folder is kept within: three copies of a 600 MB speech model's graph.
inline constexpr std::uintmax_t kCacheBytes = std::uintmax_t{2} << 30;

// A session with the memory its weights live in; the session is released before the mapping.
struct Session {
  std::shared_ptr<const MappedFile> bytes;
  Ort::Session session{nullptr};
};

// While one exists, the cached graph files that sessions read their weights from stay mapped
// after those sessions end, and a session of the same unchanged file takes that mapping again:
// a model loaded for every chunk of a meeting is then not mapped and faulted in anew each time
// (mapping and faulting in 600 MB cost a tenth or more of a chunk's time). Likewise the memory a
// session that packed its weights at load gives back (blocks of 1 MiB or more, up to 256 MiB)
// is kept for the next such session, which packs into it instead of faulting in fresh memory.
// The last one to go lets the mappings and that memory go. Thread-safe.
class KeepGraphsMapped {
 public:
  KeepGraphsMapped();
  ~KeepGraphsMapped();
  KeepGraphsMapped(const KeepGraphsMapped&) = delete;
  KeepGraphsMapped& operator=(const KeepGraphsMapped&) = delete;
};

// The entry folder's name for a model under the given settings and mode, or nothing when the
// file cannot be examined.
std::optional<std::string> cache_name(const std::filesystem::path& model, const SessionSettings& settings,
                                      LoadMode mode = kCached);

// Throws Ort::Exception when what lies at the model's path is neither a regular file nor a
// folder (a FIFO, a device), found without waiting on it: the runtime opens the model by its
// name and would wait. Links are followed (a model folder is the user's); what is missing or
// unreadable the runtime reports in its own words.
void check_model_file(const std::filesystem::path& model);

// A session for the model (checked as above); cache_folder empty or mode Plain: no cache.
Session open_session(const std::filesystem::path& model, const SessionSettings& settings,
                     const std::filesystem::path& cache_folder, LoadMode mode = kCached,
                     std::uintmax_t cache_bytes = kCacheBytes);

}  // namespace harkwell::ort
