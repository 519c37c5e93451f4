#include "platform/ort/session.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>
#include <fstream>

#include <fmt/format.h>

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
  if (!fs::exists(entry, ec)) return std::nullopt;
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
      if (mode == LoadMode::OrtCacheInPlace) options.AddConfigEntry("session.disable_prepacking", "1");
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
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  const fs::path tmp = folder / fmt::format("{}.tmp-{}-{}", wanted.name, ::getpid(), counter++);
  fs::create_directories(tmp, ec);
  if (ec) return false;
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
    fs::remove_all(tmp, ec);
    return false;
  }
  bool written = false;
  if (const graph_cache::Files files = map_files(tmp, mode); !files.empty()) {
    std::uint64_t total = 0;
    for (const auto& f : files) total += f->size();
    const graph_cache::Record record{wanted.name, total, graph_cache::content_digest(wanted.key, files), wanted.model};
    std::ofstream out(tmp / "entry.txt", std::ios::binary | std::ios::trunc);
    out << graph_cache::record_text(record);
    out.close();
    written = out.good();
  }
  if (written) fs::rename(tmp, folder / wanted.name, ec);
  if (!written || ec) {
    fs::remove_all(tmp, ec);
    return false;
  }
  return true;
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
  ++kept_mappings().keepers;
}

KeepGraphsMapped::~KeepGraphsMapped() {
  KeptMappings& kept = kept_mappings();
  std::map<std::string, std::shared_ptr<const MappedFile>> released;  // unmapped outside the lock
  std::lock_guard lock(kept.mutex);
  if (--kept.keepers == 0) released.swap(kept.files);
}

std::optional<std::string> cache_name(const fs::path& model, const SessionSettings& settings, LoadMode mode) {
  load_runtime();  // the key holds the runtime's version
  auto wanted = wanted_entry(model, settings, mode);
  if (!wanted) return std::nullopt;
  return std::move(wanted->name);
}

Session open_session(const fs::path& model, const SessionSettings& settings, const fs::path& cache_folder,
                     LoadMode mode, std::uintmax_t cache_bytes) {
  load_runtime();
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
