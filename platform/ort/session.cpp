#include "platform/ort/session.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <fstream>

#include <fmt/format.h>

#include "platform/io/fd.h"
#include "platform/io/replacement.h"
#include "platform/ort/digest.h"
#include "platform/ort/env.h"
#include "platform/ort/graph_cache.h"

namespace harkwell::ort {
namespace fs = std::filesystem;

namespace {

// A saved graph at the highest optimization level may hold kernels laid out for this processor.
const std::string& processor_identity() {
  static const std::string identity = [] {
    std::ifstream in("/proc/cpuinfo");
    std::string line, model, flags;
    while (std::getline(in, line) && (model.empty() || flags.empty())) {
      if (model.empty() && line.starts_with("model name")) model = line;
      if (flags.empty() && line.starts_with("flags")) flags = line;
    }
    return model + "\n" + flags;
  }();
  return identity;
}

bool ort_format(LoadMode mode) {
  return mode == LoadMode::OrtCache || mode == LoadMode::OrtCacheMapped || mode == LoadMode::OrtCacheInPlace;
}

// The graph file inside an entry folder.
const char* graph_file(LoadMode mode) { return ort_format(mode) ? "graph.ort" : "graph.onnx"; }

// The files of an entry folder, in the order the digest reads them.
std::vector<std::string> entry_files(LoadMode mode) {
  if (mode == LoadMode::OnnxCachePrepacked) return {"graph.onnx", "graph.data"};
  return {graph_file(mode)};
}

// The mappings KeepGraphsMapped keeps, by path.
struct KeptMappings {
  std::mutex mutex;
  std::size_t keepers = 0;
  std::map<std::string, std::shared_ptr<const MappedFile>> files;
};

KeptMappings& kept_mappings() {
  static KeptMappings kept;
  return kept;
}

// The file mapped, or the kept mapping of it while the file is as it was when mapped.
std::shared_ptr<const MappedFile> map_file(const fs::path& file) {
  KeptMappings& kept = kept_mappings();
  std::shared_ptr<const MappedFile> replaced;  // unmapped outside the lock
  std::lock_guard lock(kept.mutex);
  if (kept.keepers == 0) return MappedFile::open(file);
  std::shared_ptr<const MappedFile>& slot = kept.files[file.string()];
  if (slot && file_identity(file) == slot->identity()) return slot;
  replaced = std::move(slot);
  slot = MappedFile::open(file);
  return slot;
}

// The memory of sessions that pack their weights at load (OrtCacheMapped). While a
// KeepGraphsMapped exists, a freed block of 1 MiB or more is kept, up to a bound, for the next
// request of the same size: the next session of the same model packs into memory that is
// already there instead of faulting in tens of megabytes anew for every chunk (on a virtual
// machine that cost up to a second per load). Smaller blocks, and every block while nothing
// keeps them, go back at once. Thread-safe.
class PackedWeightsMemory {
 public:
  static constexpr std::size_t kKeptFrom = std::size_t{1} << 20;
  static constexpr std::size_t kKeptBytes = std::size_t{256} << 20;

  PackedWeightsMemory() {
    allocator_.version = ORT_API_VERSION;
    allocator_.Alloc = [](OrtAllocator* self, std::size_t size) { return owner(self).allocate(size); };
    allocator_.Free = [](OrtAllocator* self, void* p) { owner(self).release(p); };
    allocator_.Info = [](const OrtAllocator* self) -> const OrtMemoryInfo* { return owner(self).info_; };
    allocator_.Reserve = [](OrtAllocator* self, std::size_t size) { return owner(self).allocate(size); };
  }

  // Registers it with the runtime's environment, once; the sessions that ask for the
  // environment's allocators then use it.
  void register_once() {
    std::call_once(registered_, [this] {
      info_ = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
      Ort::ThrowOnError(Ort::GetApi().RegisterAllocator(env(), &allocator_));
    });
  }

  void keep(bool keep) {
    std::vector<void*> released;
    {
      std::lock_guard lock(mutex_);
      keeping_ = keep;
      if (keep) return;
      for (auto& [size, p] : kept_) released.push_back(p);
      for (void* p : released) sizes_.erase(p);
      kept_.clear();
      kept_bytes_ = 0;
    }
    for (void* p : released) std::free(p);
  }

 private:
  struct Allocator : OrtAllocator {
    PackedWeightsMemory* owner;
  };
  static PackedWeightsMemory& owner(const OrtAllocator* a) { return *static_cast<const Allocator*>(a)->owner; }

  void* allocate(std::size_t size) {
    size = (std::max<std::size_t>(size, 1) + 63) / 64 * 64;  // the runtime's alignment
    if (size >= kKeptFrom) {
      std::lock_guard lock(mutex_);
      if (auto it = kept_.find(size); it != kept_.end()) {
        void* p = it->second;
        kept_.erase(it);
        kept_bytes_ -= size;
        return p;
      }
    }
    void* p = std::aligned_alloc(64, size);
    if (p && size >= kKeptFrom) {
      std::lock_guard lock(mutex_);
      sizes_[p] = size;
    }
    return p;
  }

  void release(void* p) {
    if (!p) return;
    {
      std::lock_guard lock(mutex_);
      const auto it = sizes_.find(p);
      if (it != sizes_.end()) {
        if (keeping_ && kept_bytes_ + it->second <= kKeptBytes) {
          kept_.emplace(it->second, p);
          kept_bytes_ += it->second;
          return;
        }
        sizes_.erase(it);
      }
    }
    std::free(p);
  }

  Allocator allocator_{{}, this};
  Ort::MemoryInfo info_{nullptr};  // made with the registration, once the runtime is loaded
  std::once_flag registered_;
  std::mutex mutex_;
  bool keeping_ = false;
  std::unordered_map<void*, std::size_t> sizes_;   // the blocks of kKeptFrom or more, in use or kept
  std::multimap<std::size_t, void*> kept_;          // freed blocks by size
  std::size_t kept_bytes_ = 0;
};

PackedWeightsMemory& packed_weights_memory() {
  static PackedWeightsMemory* memory = new PackedWeightsMemory;  // the environment holds it to the end
  return *memory;
}

graph_cache::Files map_files(const fs::path& entry, LoadMode mode) {
  graph_cache::Files files;
  for (const std::string& name : entry_files(mode)) {
    auto f = map_file(entry / name);
    if (!f) return {};
    files.push_back(std::move(f));
  }
  return files;
}

Ort::SessionOptions base_options(const SessionSettings& settings) {
  load_runtime();
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(settings.intra_threads);
  options.SetInterOpNumThreads(settings.inter_threads);
  // Idle pool threads would spin for the next operator: with more threads than cores (four on
  // two) they took the cores from the threads doing the work and doubled the run's time.
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  options.AddConfigEntry("session.inter_op.allow_spinning", "0");
  return options;
}

Session open_plain(const fs::path& model, const SessionSettings& settings) {
  Ort::SessionOptions options = base_options(settings);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  return {nullptr, Ort::Session(env(), model.c_str(), options)};
}

// Everything that shapes a saved graph.
std::string key_text(const graph_cache::Model& m, const SessionSettings& settings, LoadMode mode) {
  return fmt::format("graph-cache 2\n{}\n{} {} {} {}\n{}\n{} {} {}\n{}", m.path.string(), m.size, m.modified_ns,
                     m.device, m.inode, runtime_version(), settings.intra_threads, settings.inter_threads,
                     static_cast<int>(mode), processor_identity());
}

std::string entry_name(const std::string& key) {
  Digest first, second;
  first.update(key);
  second.update("\x01");
  second.update(key);
  return first.hex() + second.hex();
}

struct Wanted {
  graph_cache::Model model;
  std::string key;
  std::string name;
};

std::optional<Session> open_entry(const fs::path& folder, const Wanted& wanted, const SessionSettings& settings,
                                  LoadMode mode) {
  const fs::path entry = folder / wanted.name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(entry, ec))) return std::nullopt;
  if (!fs::is_directory(fs::symlink_status(entry, ec))) {  // a link or a file planted at the name
    fs::remove(entry, ec);
    return std::nullopt;
  }
  const fs::path graph = entry / graph_file(mode);
  try {
    const std::optional<graph_cache::Record> record = graph_cache::read_record(entry);
    const graph_cache::Files files = map_files(entry, mode);
    if (!record || record->name != wanted.name || !(record->model == wanted.model) || files.empty() ||
        !graph_cache::intact(entry, files, *record, wanted.key))
      throw Ort::Exception("damaged entry", ORT_FAIL);
    const std::shared_ptr<const MappedFile>& bytes = files.front();
    Ort::SessionOptions options = base_options(settings);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
    Session session;
    if (mode == LoadMode::OrtCacheMapped || mode == LoadMode::OrtCacheInPlace) {
      options.AddConfigEntry("session.use_ort_model_bytes_directly", "1");
      options.AddConfigEntry("session.use_ort_model_bytes_for_initializers", "1");
      if (mode == LoadMode::OrtCacheInPlace) {
        options.AddConfigEntry("session.disable_prepacking", "1");
      } else {
        packed_weights_memory().register_once();
        options.AddConfigEntry("session.use_env_allocators", "1");
      }
      session = Session{bytes, Ort::Session(env(), bytes->data(), bytes->size(), options)};
    } else {
      session = Session{nullptr, Ort::Session(env(), graph.c_str(), options)};
    }
    graph_cache::touch(entry);
    return session;
  } catch (const Ort::Exception&) {
    fs::remove_all(entry, ec);
    return std::nullopt;
  }
}

// Optimizes the model and saves the graph with its record into a private folder, then renames
// that into place. False when anything fails.
bool write_entry(const fs::path& model, const fs::path& folder, const Wanted& wanted, const SessionSettings& settings,
                 LoadMode mode) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  io::Replacement entry((folder / wanted.name).string(), io::Replacement::Kind::Folder);
  if (entry.error() != 0) return false;
  const fs::path tmp = entry.temporary();
  try {
    Ort::SessionOptions options = base_options(settings);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetOptimizedModelFilePath((tmp / graph_file(mode)).c_str());
    if (ort_format(mode)) options.AddConfigEntry("session.save_model_format", "ORT");
    if (mode == LoadMode::OnnxCachePrepacked) {
      options.AddConfigEntry("session.optimized_model_external_initializers_file_name", "graph.data");
      options.AddConfigEntry("session.save_external_prepacked_constant_initializers", "1");
    } else {
      options.AddConfigEntry("session.disable_prepacking", "1");  // this session only writes the graph
    }
    options.SetLogSeverityLevel(ORT_LOGGING_LEVEL_ERROR);  // the "hardware specific" notice is expected
    Ort::Session writer(env(), model.c_str(), options);
  } catch (const Ort::Exception&) {
    return false;
  }
  const graph_cache::Files files = map_files(tmp, mode);
  if (files.empty()) return false;
  std::uint64_t total = 0;
  for (const auto& f : files) total += f->size();
  const graph_cache::Record record{wanted.name, total, graph_cache::content_digest(wanted.key, files), wanted.model};
  if (io::replace_file((tmp / "entry.txt").string(), graph_cache::record_text(record)) != 0) return false;
  return entry.commit() == 0;
}

std::optional<Wanted> wanted_entry(const fs::path& model, const SessionSettings& settings, LoadMode mode) {
  std::optional<graph_cache::Model> m = graph_cache::examine(model);
  if (!m) return std::nullopt;
  std::string key = key_text(*m, settings, mode);
  std::string name = entry_name(key);
  return Wanted{std::move(*m), std::move(key), std::move(name)};
}

}  // namespace

KeepGraphsMapped::KeepGraphsMapped() {
  std::lock_guard lock(kept_mappings().mutex);
  if (++kept_mappings().keepers == 1) packed_weights_memory().keep(true);
}

KeepGraphsMapped::~KeepGraphsMapped() {
  KeptMappings& kept = kept_mappings();
  std::map<std::string, std::shared_ptr<const MappedFile>> released;  // unmapped outside the lock
  std::lock_guard lock(kept.mutex);
  if (--kept.keepers == 0) {
    released.swap(kept.files);
    packed_weights_memory().keep(false);
  }
}

std::optional<std::string> cache_name(const fs::path& model, const SessionSettings& settings, LoadMode mode) {
  load_runtime();  // the key holds the runtime's version
  auto wanted = wanted_entry(model, settings, mode);
  if (!wanted) return std::nullopt;
  return std::move(wanted->name);
}

void check_model_file(const fs::path& model) {
  const io::Fd file = io::open_regular(model.c_str(), O_RDONLY, io::Links::Follow);
  if (file.fd < 0 && errno == EINVAL)
    throw Ort::Exception(fmt::format("Load model from {} failed: not a regular file", model.string()), ORT_NO_SUCHFILE);
}

Session open_session(const fs::path& model, const SessionSettings& settings, const fs::path& cache_folder,
                     LoadMode mode, std::uintmax_t cache_bytes) {
  load_runtime();
  check_model_file(model);
  if (mode == LoadMode::Plain || cache_folder.empty()) return open_plain(model, settings);
  const std::optional<Wanted> wanted = wanted_entry(model, settings, mode);
  if (!wanted) return open_plain(model, settings);
  graph_cache::tidy_once(cache_folder, cache_bytes);
  if (auto session = open_entry(cache_folder, *wanted, settings, mode)) return std::move(*session);
  // Another process may have put the same entry in place first: either way, try it.
  if (write_entry(model, cache_folder, *wanted, settings, mode)) graph_cache::tidy(cache_folder, wanted->name, cache_bytes);
  if (auto session = open_entry(cache_folder, *wanted, settings, mode)) return std::move(*session);
  return open_plain(model, settings);
}

}  // namespace harkwell::ort
