#include "platform/ort/session.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "platform/ort/env.h"
#include "platform/xdg/folders.h"

namespace harkwell::ort {
namespace fs = std::filesystem;

namespace {

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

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

bool ort_format(LoadMode mode) { return mode == LoadMode::OrtCache || mode == LoadMode::OrtCacheMapped || mode == LoadMode::OrtCacheInPlace; }

// The graph file inside an entry folder.
const char* graph_file(LoadMode mode) { return ort_format(mode) ? "graph.ort" : "graph.onnx"; }

Ort::SessionOptions base_options(const SessionSettings& settings) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(settings.intra_threads);
  options.SetInterOpNumThreads(settings.inter_threads);
  return options;
}

Session open_plain(const fs::path& model, const SessionSettings& settings) {
  Ort::SessionOptions options = base_options(settings);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  return {nullptr, Ort::Session(env(), model.c_str(), options)};
}

uintmax_t folder_bytes(const fs::path& folder, std::error_code& ec) {
  uintmax_t total = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    total += fs::file_size(it->path(), ec);
    if (ec) return 0;
  }
  return total;
}

// An entry is the folder "<name>-<bytes>": the byte count of its files tells a complete entry
// from one cut short. Anything else under the name is removed.
std::optional<fs::path> find_entry(const fs::path& folder, const std::string& name) {
  const std::string prefix = name + "-";
  std::error_code ec;
  std::vector<fs::path> spoilt;
  std::optional<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with(prefix)) continue;
    const std::string_view digits(file.data() + prefix.size(), file.size() - prefix.size());
    uintmax_t expected = 0;
    const auto [end_ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
    std::error_code size_ec;
    const uintmax_t actual = folder_bytes(it->path(), size_ec);
    if (!found && err == std::errc() && end_ptr == digits.data() + digits.size() && !size_ec && actual == expected) {
      found = it->path();
    } else {
      spoilt.push_back(it->path());
    }
  }
  for (const fs::path& p : spoilt) fs::remove_all(p, ec);
  return found;
}

std::optional<Session> open_entry(const fs::path& folder, const std::string& name, const SessionSettings& settings,
                                  LoadMode mode) {
  const std::optional<fs::path> entry = find_entry(folder, name);
  if (!entry) return std::nullopt;
  const fs::path graph = *entry / graph_file(mode);
  try {
    Ort::SessionOptions options = base_options(settings);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
    if (mode == LoadMode::OrtCacheMapped || mode == LoadMode::OrtCacheInPlace) {
      std::shared_ptr<const MappedFile> bytes = MappedFile::open(graph);
      if (!bytes) throw Ort::Exception("graph not mapped", ORT_FAIL);
      options.AddConfigEntry("session.use_ort_model_bytes_directly", "1");
      options.AddConfigEntry("session.use_ort_model_bytes_for_initializers", "1");
      if (mode == LoadMode::OrtCacheInPlace) options.AddConfigEntry("session.disable_prepacking", "1");
      Ort::Session session(env(), bytes->data(), bytes->size(), options);
      return Session{std::move(bytes), std::move(session)};
    }
    return Session{nullptr, Ort::Session(env(), graph.c_str(), options)};
  } catch (const Ort::Exception&) {
    std::error_code ec;
    fs::remove_all(*entry, ec);
    return std::nullopt;
  }
}

// "<pid>-<n>" of a temporary folder: whether that process still runs.
bool writer_alive(const std::string& tail) {
  const int pid = std::atoi(tail.c_str());
  return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

// Optimizes the model and saves the graph into a private folder, then renames that into place
// and drops older entries of the same model. False when anything fails.
bool write_entry(const fs::path& model, const fs::path& folder, const std::string& name,
                 const SessionSettings& settings, LoadMode mode) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  const fs::path tmp = folder / fmt::format("{}.tmp-{}-{}", name, ::getpid(), counter++);
  fs::create_directories(tmp, ec);
  if (ec) return false;
  try {
    Ort::SessionOptions options = base_options(settings);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetOptimizedModelFilePath((tmp / graph_file(mode)).c_str());
    if (ort_format(mode)) options.AddConfigEntry("session.save_model_format", "ORT");
    // This session only writes the graph. (Saving the packed weights too, which would spare the
    // packing at later loads, crashes ONNX Runtime 1.22.)
    options.AddConfigEntry("session.disable_prepacking", "1");
    options.SetLogSeverityLevel(ORT_LOGGING_LEVEL_ERROR);  // the "hardware specific" notice is expected
    Ort::Session writer(env(), model.c_str(), options);
  } catch (const Ort::Exception&) {
    fs::remove_all(tmp, ec);
    return false;
  }
  const uintmax_t size = folder_bytes(tmp, ec);
  const std::string final_name = fmt::format("{}-{}", name, size);
  if (!ec) fs::rename(tmp, folder / final_name, ec);
  if (ec) {
    fs::remove_all(tmp, ec);
    return false;
  }
  // Entries of this model's earlier versions (same path part, other key) are stale now, and so
  // are temporary folders of writers that died.
  const std::string model_part = name.substr(0, name.find('-') + 1);
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with(model_part) || file == final_name) continue;
    const auto tmp_at = file.find(".tmp-");
    if (tmp_at == std::string::npos || !writer_alive(file.substr(tmp_at + 5))) stale.push_back(it->path());
  }
  for (const fs::path& p : stale) fs::remove_all(p, ec);
  return true;
}

}  // namespace

std::optional<std::string> cache_name(const fs::path& model, const SessionSettings& settings, LoadMode mode) {
  std::error_code ec;
  fs::path path = fs::weakly_canonical(fs::absolute(model, ec), ec);
  if (ec) return std::nullopt;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const std::string key =
      fmt::format("graph-cache 1\n{}\n{}\n{}\n{}\n{} {} {}\n{}", path.string(), size,
                  mtime.time_since_epoch().count(), Ort::GetVersionString(), settings.intra_threads,
                  settings.inter_threads, static_cast<int>(mode), processor_identity());
  return fmt::format("{:016x}-{:016x}", fnv1a(path.string()), fnv1a(key));
}

fs::path default_cache_folder() { return xdg::app_folders("com.olvenmark.harkwell").cache / "onnx-graphs"; }

Session open_session(const fs::path& model, const SessionSettings& settings, const fs::path& cache_folder,
                     LoadMode mode) {
  if (mode == LoadMode::Plain || cache_folder.empty()) return open_plain(model, settings);
  const std::optional<std::string> name = cache_name(model, settings, mode);
  if (!name) return open_plain(model, settings);
  if (auto session = open_entry(cache_folder, *name, settings, mode)) return std::move(*session);
  // Another process may have put the same entry in place first: either way, try it.
  write_entry(model, cache_folder, *name, settings, mode);
  if (auto session = open_entry(cache_folder, *name, settings, mode)) return std::move(*session);
  return open_plain(model, settings);
}

}  // namespace harkwell::ort
