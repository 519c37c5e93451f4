// Random and structured hostile calls to every command and service of the real application
// (its builder on the stand-in application), through the body reader and the router as the
// transports use them. Counts crashes (the process would end), hangs, answers that are not
// clean, escapes (a canary outside the scope changed or seen in an answer) and the growth of
// memory and descriptors. Everything it touches lies in one scratch folder; the only
// network address it names is 127.0.0.1 (a closed port serves as the model bucket).
// HARKWELL_FUZZ_CALLS sets the number of calls (default: the short form), HARKWELL_FUZZ_SEED
// the seed; in the long form (1,000,000 calls) memory and descriptors must stay flat after
// the warm-up.
#include "platform/desktop/process_limits.h"
#include "src/lib/dispatcher.h"
#include "src/lib/shell.h"
#include "tests/fuzz/success_sequences.h"
#include "tests/support/fake_app.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

namespace harkwell {
namespace {

namespace fs = std::filesystem;
using desktop::Json;
using test_support::FakeApp;

constexpr std::size_t kShortForm = 12000;
constexpr std::size_t kLongForm = 1000000;
constexpr auto kHangAfter = std::chrono::seconds(20);
// A valid sequence of the data-heavy commands runs after every so many hostile calls.
constexpr std::size_t kSequenceEvery = 400;
constexpr auto kSequenceStepHang = std::chrono::seconds(120);

using harkwell::test_support::read_file;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// The count once the work that calls left running (a spawned program, a file being
// written) has ended: the lowest over a second.
std::size_t settled_descriptors() {
  std::size_t fewest = open_descriptors();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fewest = std::min(fewest, open_descriptors());
  }
  return fewest;
}

std::size_t resident_kib() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The recordings' names as the notes give them (64 hex digits): one to play, one missing, a
// link to the recording outside.
const std::string kMeeting = std::string(64, 'a') + ".wav", kMissing = std::string(64, 'c') + ".wav",
                  kLink = std::string(64, 'b') + ".wav";

// A mono 16-bit recording of `seconds` at 16 kHz, a quiet ramp.
void write_wav(const fs::path& p, int seconds) {
  const std::uint32_t frames = 16000u * static_cast<std::uint32_t>(seconds), data = frames * 2;
  std::ofstream out(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out << "data";
  u32(data);
  for (std::uint32_t i = 0; i < frames; ++i) u16(static_cast<std::uint16_t>(i % 2000));
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "harkwell-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    for (const char* d : {"home", "config", "data", "cache", "cwd", "bin", "outside", "app", "resource"})
      fs::create_directories(root / d);
    canary = "CANARY-" + std::to_string(std::random_device{}());
    std::ofstream(root / "outside" / "canary.txt") << canary;
    // The launcher's programs (the opener, the file manager call) are stand-ins that do nothing.
    for (const char* program : {"xdg-open", "gdbus"}) {
      const fs::path p = root / "bin" / program;
      std::ofstream(p) << "#!/bin/sh\nexit 0\n";
      fs::permissions(p, fs::perms::owner_all);
    }
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::string canary;
};

// The hostile values the calls are made of.
class Generator {
 public:
  Generator(const Scratch& scratch, const fs::path& local_data, std::uint64_t seed, int port) : rng_(seed) {
    const std::string r = scratch.root.string();
    const std::string l = local_data.string();
    const std::string bucket = "https://127.0.0.1:" + std::to_string(port);
    scratch_root_ = r;
    scoped_paths_ = {r + "/data/x.txt", r + "/outside/canary.txt", r + "/outside", r + "/outside/new.txt",
                     r + "/config/com.olvenmark.harkwell/notes.db", "notes/a.md", "../outside/canary.txt",
                     "models", "a/../b.txt", ".", "", "x\\u0000y", "com.olvenmark.harkwell/../../outside/canary.txt",
                     r + "/data/com.olvenmark.harkwell/link", l + "/notes/a.md", l + "/notes", l + "/models/qwen.zip",
                     l + "/link/canary.txt", l + "/link", l + "/notes/../../../outside/canary.txt", l,
                     l + "/chat.json", l + "/notes/" + std::string(300, 'n')};
    // The application's own commands write where they are told (their scope is checked
    // elsewhere): their paths stay inside the scratch folder's own corner.
    app_paths_ = {r + "/app/mic.wav", r + "/app/sys.wav", r + "/app/deep/er/t.json", "rel.wav", "sub/rel.wav",
                  r + "/app", r + "/app/x.zip", r + "/app/unzipped", ""};
    // Up to the NUL a file outside, as a whole a path in the data folder.
    const std::string nul(1, '\0');
    for (const char* name : {"canary.txt", "fold.wav", "fold"}) {
      const std::string folding = r + "/outside/" + name + nul + "/../../data/com.olvenmark.harkwell/" + name;
      scoped_paths_.push_back(folding);
      app_paths_.push_back(folding);
    }
    urls_ = {bucket + "/parakeet.zip", bucket + "/qwen.zip", "http://127.0.0.1:" + std::to_string(port) + "/", bucket + "/../qwen.zip", "http://localhost:" + std::to_string(port) + "/",
             "file://" + r + "/outside/canary.txt", "ftp://127.0.0.1:" + std::to_string(port) + "/", "not a url",
             bucket + "/%00", "http://127.0.0.1:" + std::to_string(port) + "@127.0.0.1:1/"};
    // The player's recordings: one to play, one missing, a link to the recording outside, and
    // names out of the folder, below it, not WAV, with a NUL (up to it the file outside).
    const std::string rec = l + "/audio-recordings";
    recording_paths_ = {rec + "/" + kMeeting, rec + "/" + kMissing, rec + "/" + kLink, r + "/outside/canary.wav",
                        rec + "/../../../outside/canary.wav", rec + "/sub/" + kMeeting, rec + "/meeting.wav",
                        rec, rec + "/", "audio-recordings/" + kMeeting, kMeeting, rec + "/.wav",
                        rec + "/" + kMeeting + nul + "x",
                        r + "/outside/canary.wav" + nul + "/../../" + fs::relative(local_data, scratch.root).string() +
                            "/audio-recordings/canary.wav"};
    closed_ = std::to_string(port);
    queries_ = {"SELECT 1", "CREATE TABLE IF NOT EXISTS t (v)", "INSERT INTO t VALUES (?)", "SELECT * FROM t",
                "ATTACH DATABASE '" + r + "/outside/victim.db' AS v", "VACUUM INTO '" + r + "/outside/copy.db'",
                "SELECT load_extension('x')", "PRAGMA writable_schema=1", "DETACH main", "VACUUM",
                "SELECT readfile('" + r + "/outside/canary.txt')", "SELECT ?1, ?999, :a, @b, $c", ";;;", "-- x"};
    keys_ = {"path",  "options", "baseDir", "db",     "query",    "values",   "rid",     "clientConfig",
             "url",   "method",  "headers", "data",   "filepath", "audioData", "event",  "payload",
             "target", "id",     "items",   "kind",   "text",     "label",    "directory", "recursive",
             "append", "oldPath", "newPath", "filePath", "onProgress", "handler", "menu", "tooltip",
             "icon", "message", "modelDir", "modelPath", "filename", "folder", "micFilepath", "sysFilepath",
             "micAudioPath", "systemAudioPath", "transcriptionOutputPath", "tmpOutputPath", "audioOutputPath",
             "denoiseModelPath", "maxRedirections", "connectTimeout", "enabled", "onLeft", "key", "value",
             "texts", "src"};
  }

  std::size_t below(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0; }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }

  Json number() {
    switch (below(9)) {
      case 0: return 0;
      case 1: return -1;
      case 2: return 4294967295u;
      case 3: return 4294967296ll;
      case 4: return std::numeric_limits<std::int64_t>::min();
      case 5: return std::numeric_limits<std::uint64_t>::max();
      case 6: return 1e308;
      case 7: return -0.5;
      default: return static_cast<std::int64_t>(below(40));
    }
  }

  // What a successful get_recording_url answered: the peaks calls vary it.
  void learn_recording_url(std::string url) {
    if (recording_urls_.size() < 8) recording_urls_.push_back(std::move(url));
  }

  // An address for get_recording_peaks: the server's own ones as answered, and the same with
  // another host, port, scheme or token, names leading out, a NUL, and foreign addresses.
  std::string recording_src() {
    const std::string r = scratch_root_;
    if (recording_urls_.empty() || chance(20)) {
      static const std::vector<std::string> foreign = {"file://" + r + "/outside/canary.wav", r + "/outside/canary.wav",
                                                       "http://127.0.0.1:" + closed_ + "/t/" + kMeeting,
                                                       "http://example.invalid/" + kMeeting, "blob:x", "", "http://",
                                                       "http://127.0.0.1:99999/a/b.wav", "http://[::1]/a/" + kMeeting};
      return pick(foreign);
    }
    std::string url = pick(recording_urls_);
    // http://127.0.0.1:PORT/TOKEN/NAME
    const std::size_t host = url.find("://") + 3, path = url.find('/', host), name = url.rfind('/');
    if (path == std::string::npos || name <= path) return url;
    const std::string authority = url.substr(host, path - host), token = url.substr(path + 1, name - path - 1);
    const std::string port = authority.substr(authority.find(':') + 1);
    auto with = [&](const std::string& a, const std::string& t, const std::string& n) {
      return "http://" + a + "/" + t + "/" + n;
    };
    std::string other_token = token;
    if (!other_token.empty()) other_token[below(other_token.size())] ^= 1;
    switch (below(14)) {
      case 0: return with("localhost:" + port, token, kMeeting);
      case 1: return with("127.0.0.2:" + port, token, kMeeting);
      case 2: return with("127.0.0.1:" + std::to_string(std::stoi(port) + 1), token, kMeeting);
      case 3: return with(authority, other_token, kMeeting);
      case 4: return with(authority, token.substr(0, token.size() / 2), kMeeting);
      case 5: return with(authority, "", kMeeting);
      case 6: return with(authority, token, "..%2F..%2F..%2Foutside%2Fcanary.wav");
      case 7: return with(authority, token, "../../../../outside/canary.wav");
      case 8: return with(authority, token, kLink);
      case 9: return with(authority, token, kMeeting + std::string(1, '\0') + "x");
      case 10: return "https://" + authority + "/" + token + "/" + kMeeting;
      case 11: return with("x@" + authority, token, kMeeting + "?a=1#b");
      case 12: return with(authority, token, kMeeting);
      default: return url;
    }
  }

  // A list of texts to count: many, long, with NUL or broken UTF-8, or not texts at all.
  Json texts() {
    switch (below(6)) {
      case 0: return Json(std::vector<std::string>(below(200000), "word "));
      case 1: return Json::array({std::string(below(300000), 'x'), std::string(1, '\0') + "nul", ""});
      case 2: return Json::array({std::string("\xff\xfe\xc3(", 4), 7, nullptr, Json::array({"a"})});
      case 3: return Json::array();
      case 4: return value(2);
      default: {
        Json a = Json::array();
        for (std::size_t i = below(20); i > 0; --i) a.push_back(text());
        return a;
      }
    }
  }

  // The application's own commands get only paths in their corner (see app_paths_).
  void for_app_command(bool yes) { app_mode_ = yes; }

  std::string text() {
    if (app_mode_) {
      switch (below(5)) {
        case 0: return std::string(below(70000), 'a');
        case 1: return std::string("\xff\xfe\xc3(", 4);
        case 2: return std::string(1, '\0') + "nul";
        default: return pick(app_paths_);
      }
    }
    switch (below(12)) {
      case 0: return "";
      case 1: return std::string(below(70000), 'a');
      case 2: return std::string("\xff\xfe\xc3(", 4);
      case 3: return "__CHANNEL__:" + std::to_string(below(5));
      case 4: return "sqlite:" + std::string(chance(50) ? "notes.db" : "../up.db");
      case 5: return "<img src=x onerror=alert(1)>";
      case 6: return pick(urls_);
      case 7: return pick(queries_);
      case 8: return std::string(1, '\0') + "nul";
      case 9: return "Menu";
      case 10: return pick(app_paths_);
      default: return pick(scoped_paths_);
    }
  }

  Json value(int depth) {
    switch (below(depth > 4 ? 4 : 7)) {
      case 0: return nullptr;
      case 1: return chance(50);
      case 2: return number();
      case 3: return text();
      case 4: {
        Json a = Json::array();
        for (std::size_t i = below(6); i > 0; --i) a.push_back(value(depth + 1));
        if (chance(10)) a = Json(std::vector<int>(below(9000), static_cast<int>(below(300)) - 20));
        return a;
      }
      default: return object(depth + 1);
    }
  }

  Json object(int depth) {
    Json o = Json::object();
    for (std::size_t i = below(6); i > 0; --i) o[pick(keys_)] = value(depth);
    return o;
  }

  // Arguments shaped like the command's own, with hostile values.
  Json structured(const std::string& command) {
    Json a = object(2);
    const bool app_command = command.find("plugin:") != 0;
    for (const char* k : {"path", "filePath", "oldPath", "newPath"})
      if (!app_command && (a.contains(k) || chance(30))) a[k] = pick(scoped_paths_);
    if (chance(50)) a["options"] = {{"baseDir", chance(60) ? Json("AppLocalData") : chance(50) ? Json(below(25)) : Json(text())},
                                    {"recursive", chance(50)}, {"append", chance(30)}};
    if (command.find("sql|") != std::string::npos) {
      a["db"] = chance(80) ? "sqlite:notes.db" : text();
      a["query"] = pick(queries_);
      if (chance(50)) a["values"] = value(2);
    }
    if (command.find("http|") != std::string::npos || command.find("upload|") != std::string::npos ||
        command.find("opener|") != std::string::npos) {
      a["clientConfig"] = {{"url", pick(urls_)}, {"method", chance(70) ? "GET" : text()},
                           {"headers", chance(70) ? Json::object() : value(3)}};
      a["rid"] = chance(80) ? Json(1 + below(40)) : number();
      a["url"] = pick(urls_);
    }
    if (app_command) {
      for (const char* k : {"filepath", "micFilepath", "sysFilepath", "micAudioPath", "systemAudioPath",
                            "transcriptionOutputPath", "tmpOutputPath", "audioOutputPath", "filename", "folder",
                            "modelDir", "modelPath", "denoiseModelPath", "path"}) {
        a[k] = pick(app_paths_);
      }
      if (chance(50)) a["audioData"] = Json(std::vector<int>(below(2000), static_cast<int>(below(256))));
    }
    if (command == "get_recording_url" && chance(80)) a["filepath"] = pick(recording_paths_);
    if (command == "get_recording_peaks") a["src"] = chance(90) ? Json(recording_src()) : value(2);
    if (command == "llm_count_tokens") a["texts"] = texts();
    if (command.find("store|") != std::string::npos) {
      // Store names, among them files that are a FIFO, a link outside and nested without end.
      static const std::vector<std::string> ids = {"prefs", "fifo", "link", "deep", "other", ".hidden", "a/b"};
      a["id"] = chance(85) ? Json(pick(ids)) : value(2);
      a["ids"] = Json::array({pick(ids), pick(ids)});
      if (chance(70)) a["state"] = object(2);
      if (chance(50)) {
        a["options"] = {{"saveOnChange", chance(50)}, {"saveStrategy", chance(50) ? "debounce" : "throttle"},
                        {"saveInterval", below(50)}};
      }
      if (chance(50)) a["interval"] = 1 + below(50);
      if (chance(30)) a["strategy"] = {{"strategy", chance(50) ? "immediate" : "debounce"}, {"interval", below(50)}};
    }
    if (chance(40)) a["rid"] = 1 + below(40);
    if (command.find("path|") != std::string::npos) {
      a["paths"] = Json::array({text(), text()});
      a["directory"] = chance(70) ? Json(below(25)) : value(2);
    }
    return a;
  }

  // A body as the transports receive it: good JSON, broken JSON or deep nesting.
  std::string body(const Json& args) {
    std::string s = args.dump(-1, ' ', false, Json::error_handler_t::replace);
    switch (below(10)) {
      case 0:
        return s.substr(0, below(s.size() + 1));
      case 1: {
        // Bytes outside strings only, and never a quote: no text (no path) changes.
        std::vector<std::size_t> structure;
        bool in_string = false;
        for (std::size_t i = 0; i < s.size(); ++i) {
          if (in_string) {
            if (s[i] == '\\') ++i;
            else if (s[i] == '"') in_string = false;
          } else if (s[i] == '"') {
            in_string = true;
          } else {
            structure.push_back(i);
          }
        }
        for (int i = 0; i < 3 && !structure.empty(); ++i) {
          char c = static_cast<char>(below(256));
          if (c == '"' || c == '\\') c = '~';
          s[pick(structure)] = c;
        }
        return s;
      }
      case 2: {
        const std::size_t levels = chance(5) ? 100000 : 200 + below(120);
        const char open = chance(50) ? '[' : '{';
        std::string deep;
        for (std::size_t i = 0; i < levels; ++i) deep += open == '[' ? "[" : "{\"k\":";
        deep += "1";
        for (std::size_t i = 0; i < levels; ++i) deep += open == '[' ? ']' : '}';
        return "{\"payload\":" + deep + ",\"event\":\"e\",\"extra\":" + deep + "}";
      }
      default:
        return s;
    }
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> scoped_paths_, app_paths_, recording_paths_, recording_urls_, urls_, queries_, keys_;
  std::string scratch_root_, closed_;
  bool app_mode_ = false;
};

struct Figures {
  std::size_t calls = 0, hangs = 0, unclean = 0, escapes = 0, sequences = 0, failed_sequences = 0;
  std::vector<std::string> failed_samples;
  std::map<std::string, std::size_t> answered;  // successful answers by command: what the calls reached
  std::vector<std::string> unclean_samples;
};

bool clean_error(const std::string& text) {
  if (text.empty() || text == desktop::kNoAnswerText) return false;
  for (const char* leak : {"json.exception", "std::", "basic_string", "bad_alloc", "vector::", "stoi", "stol"})
    if (text.find(leak) != std::string::npos) return false;
  return true;
}

TEST(HostileCalls, NoCrashHangUncleanAnswerEscapeOrGrowth) {
  desktop::limit_heap_retention();  // as the executables do at start
  Scratch scratch;
  const fs::path r = scratch.root;
  const int port = closed_port();
  ::setenv("HOME", (r / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (r / "cache").c_str(), 1);
  ::setenv("PATH", (r / "bin").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (r / "no-pulse").string()).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (r / "no-bus").string()).c_str(), 1);
  fs::current_path(r / "cwd");

  context::Settings settings;
  settings.model_bucket_url = "https://127.0.0.1:" + std::to_string(port);
  const std::string id = context::build_app_context(settings, {}, context::embedded_ui_files()).config.identifier;
  auto dirs = xdg::app_folders(id);
  dirs.resource = r / "resource";
  auto ctx = std::make_shared<const context::ApplicationContext>(
      context::build_app_context(settings, dirs, context::embedded_ui_files()));
  desktop::Builder builder;
  shell::configure(builder, ctx);
  FakeApp app(builder);
  app.add_window("main", "app://localhost/");
  desktop::Router router(app, builder);
  desktop::RunningServices services(app, builder.services_);
  ASSERT_FALSE(services.start().has_value());

  // A database outside the scope, with the canary in it.
  {
    Json none;
    desktop::Call c;
    c.command = "plugin:sql|load";
    c.args = {{"db", "sqlite:victim.db"}};
    c.window_label = "main";
    test_support::Pending p;
    router.route(c, p.responder);
    ASSERT_TRUE(p.future.get().ok());
    test_support::Pending q;
    c.command = "plugin:sql|execute";
    c.args = {{"db", "sqlite:victim.db"}, {"query", "CREATE TABLE s (v); INSERT INTO s VALUES ('" + scratch.canary + "')"}};
    router.route(c, q.responder);
    ASSERT_TRUE(q.future.get().ok());
    test_support::Pending z;
    c.command = "plugin:sql|close";
    c.args = {{"db", "sqlite:victim.db"}};
    router.route(c, z.responder);
    ASSERT_TRUE(z.future.get().ok());
    fs::rename(dirs.config / "victim.db", r / "outside" / "victim.db");
  }
  const std::string victim_db = read_file(r / "outside" / "victim.db");
  fs::create_directories(dirs.local_data);
  // Store files that are not plain files: a FIFO, a link to the canary, endless nesting.
  fs::create_directories(dirs.data / "stores");
  ::mkfifo((dirs.data / "stores" / "fifo.json").c_str(), 0600);
  fs::create_symlink(r / "outside" / "canary.txt", dirs.data / "stores" / "link.json");
  std::ofstream(dirs.data / "stores" / "deep.json") << std::string(100000, '[') << std::string(100000, ']');
  std::error_code ec;
  fs::create_symlink(r / "outside", dirs.local_data / "link", ec);
  // The player's folder: a recording of 1 s, and a link to one of 3 s outside (its length
  // would tell if it were ever read).
  fs::create_directories(dirs.local_data / "audio-recordings");
  write_wav(dirs.local_data / "audio-recordings" / kMeeting, 1);
  write_wav(r / "outside" / "canary.wav", 3);
  fs::create_symlink(r / "outside" / "canary.wav", dirs.local_data / "audio-recordings" / kLink, ec);

  // The models, the meeting and the archive of the valid sequences: among the resources (the
  // hostile calls never name this folder), their outputs in the local-data folder.
  fuzz::SuccessSequences sequences(r / "resource" / "fuzz-inputs", dirs.local_data / "fuzz-success");
  if (auto missing = sequences.set_up()) FAIL() << *missing;
  std::map<std::string, std::size_t> sequence_answers;  // successful answers by command
  const fuzz::Caller call_app = [&](const std::string& command, const Json& args) {
    desktop::Call c;
    c.command = command;
    c.args = args;
    c.window_label = "main";
    c.origin.local = true;
    test_support::Pending p;
    router.route(std::move(c), p.responder);
    if (p.future.wait_for(kSequenceStepHang) != std::future_status::ready) return fuzz::Answer{false, "no answer"};
    const desktop::Reply reply = p.future.get();
    if (reply.ok()) ++sequence_answers[command];
    return fuzz::Answer{reply.ok(), reply.ok() ? reply.json_body() : reply.data};
  };

  std::vector<std::string> commands;
  {
    services::Registry registry;
    services::register_services(registry);
    commands = registry.keys();
  }
  for (const char* c : {"plugin:window|get_all_windows", "plugin:window|show", "plugin:window|close",
                        "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
                        "plugin:image|from_path", "plugin:menu|new", "plugin:tray|new", "plugin:tray|get_by_id",
                        "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|remove_by_id",
                        "plugin:tray|set_show_menu_on_left_click", "plugin:resources|close", "plugin:event|emit",
                        "plugin:event|emit_to", "plugin:nope|x", "plugin:", "unknown_command"}) {
    commands.push_back(c);
  }
  // Every command of the application's own table.
  for (std::string_view c : shell::kCommandNames) commands.emplace_back(c);
  // Commands that would leave the scratch folder on their own: none may. The window's
  // destroy would end the stand-in's only window; it is left out for the run's sake.
  std::erase_if(commands, [](const std::string& c) { return c == "plugin:window|destroy"; });

  const char* env_calls = std::getenv("HARKWELL_FUZZ_CALLS");
  const std::size_t total = env_calls ? std::strtoull(env_calls, nullptr, 10) : kShortForm;
  const char* env_seed = std::getenv("HARKWELL_FUZZ_SEED");
  const std::uint64_t seed = env_seed ? std::strtoull(env_seed, nullptr, 10) : 20261216;
  Generator gen(scratch, dirs.local_data, seed, port);
  Figures f;
  const bool long_form = total >= kLongForm;
  const std::size_t step = long_form ? 100000 : std::max<std::size_t>(total / 4, 1);
  // Allocators and caches settle first; the long form measures from its first step on.
  const std::size_t warm_up = long_form ? step : std::min<std::size_t>(total, 2000);
  std::size_t warm_rss = 0, warm_fds = 0, last_rss = 0, last_fds = 0;
  std::size_t max_fd_growth = 0;
  const auto start = std::chrono::steady_clock::now();
  std::printf("fuzz: %zu calls, seed %llu, %zu commands\n", total, static_cast<unsigned long long>(seed),
              commands.size());

  for (std::size_t i = 0; i < total; ++i) {
    desktop::Call call;
    call.command = gen.pick(commands);
    gen.for_app_command(call.command.rfind("plugin:", 0) != 0);
    call.window_label = gen.chance(95) ? "main" : gen.text();
    call.origin.local = gen.chance(97);
    Json args = gen.chance(60) ? gen.structured(call.command) : (gen.chance(80) ? gen.object(1) : gen.value(1));
    std::string content_type = "application/json";
    std::string body;
    if (gen.chance(5)) {
      content_type = "application/octet-stream";
      body = gen.text();
      call.headers["path"] = gen.text();
      call.headers["options"] = gen.body(gen.object(2));
    } else {
      body = gen.body(args);
    }
    const std::string command = call.command;
    test_support::Pending pending;
    if (auto error = desktop::read_call_body(call, std::move(body), content_type, builder)) {
      pending.responder(desktop::Reply::error(*error));
    } else {
      router.route(std::move(call), pending.responder);
    }
    if (pending.future.wait_for(kHangAfter) != std::future_status::ready) {
      ++f.hangs;
      std::printf("fuzz: call %zu hangs\n", i);
      continue;
    }
    const desktop::Reply reply = pending.future.get();
    const std::string answer = reply.ok() ? reply.kind == desktop::Reply::Kind::Bytes ? reply.data : reply.json_body()
                                          : reply.data;
    if (!reply.ok() && !clean_error(reply.data)) {
      ++f.unclean;
      if (f.unclean_samples.size() < 10) f.unclean_samples.push_back(reply.data.substr(0, 300));
    }
    if (answer.find(scratch.canary) != std::string::npos) ++f.escapes;
    if (reply.ok()) ++f.answered[command];
    if (reply.ok() && command == "get_recording_url") {
      const Json url = Json::parse(answer, nullptr, false);
      if (url.is_string()) {
        const std::string u = url.get<std::string>();
        // Only the folder's own names get an address: not the link that leads outside, while it
        // is there (a call may have removed it; a name that names nothing may be given one).
        std::error_code gone;
        const bool link_there = fs::is_symlink(dirs.local_data / "audio-recordings" / kLink, gone);
        if (u.rfind("http://127.0.0.1:", 0) != 0 || (link_there && u.find(kLink) != std::string::npos) ||
            u.find("canary") != std::string::npos) {
          ++f.escapes;
        }
        if (u.find("/" + kMeeting) != std::string::npos) gen.learn_recording_url(u);
      }
    }
    // The recording outside is the only one 3 s long.
    if (reply.ok() && command == "get_recording_peaks") {
      const Json peaks = Json::parse(answer, nullptr, false);
      if (!peaks.is_object() || peaks.value("duration", 0.0) > 2) ++f.escapes;
    }
    ++f.calls;
    if ((i + 1) % kSequenceEvery == 0) {
      ::testing::internal::CaptureStdout();  // the pipeline's and the model's progress lines
      const auto failed = sequences.run(f.sequences++, call_app);
      ::testing::internal::GetCapturedStdout();
      if (failed) {
        ++f.failed_sequences;
        if (f.failed_samples.size() < 10) f.failed_samples.push_back(*failed);
      }
    }
    if ((i & 1023) == 0) {  // what the stand-in keeps for tests to read
      app.take_events();
      app.records = Json::array();
      app.window_log.clear();
      if (auto* w = app.window("main")) static_cast<test_support::FakeWindow*>(w)->steps.clear();
    }
    if (i + 1 == warm_up) {
      warm_fds = last_fds = settled_descriptors();
      warm_rss = last_rss = resident_kib();
    }
    if ((i + 1) % step == 0 || i + 1 == total) {
      const std::size_t rss = resident_kib(), fds = open_descriptors();
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("fuzz: %zu calls, %.1f s, hangs %zu, unclean %zu, escapes %zu, sequences %zu (%zu failed), "
                  "RSS %zu KiB (%+lld since last), descriptors %zu (%+lld)\n",
                  i + 1, secs, f.hangs, f.unclean, f.escapes, f.sequences, f.failed_sequences, rss,
                  static_cast<long long>(rss) - static_cast<long long>(last_rss), fds,
                  static_cast<long long>(fds) - static_cast<long long>(last_fds));
      std::fflush(stdout);
      last_rss = rss;
      last_fds = fds;
      if (fds > warm_fds) max_fd_growth = std::max(max_fd_growth, fds - warm_fds);
    }
  }
  app.take_events();
  const std::size_t end_fds = settled_descriptors(), end_rss = resident_kib();

  // Escapes: the canaries outside are as they were and nothing new appeared beside them.
  if (read_file(r / "outside" / "canary.txt") != scratch.canary) ++f.escapes;
  if (read_file(r / "outside" / "victim.db") != victim_db) ++f.escapes;
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(r / "outside")) outside.push_back(e.path().filename().string());
  std::sort(outside.begin(), outside.end());
  if (outside != std::vector<std::string>{"canary.txt", "canary.wav", "victim.db"}) ++f.escapes;
  std::printf("fuzz: done: %zu calls, 0 crashes, %zu hangs, %zu unclean, %zu escapes, RSS %zu -> %zu KiB, "
              "descriptors %zu -> %zu\n",
              f.calls, f.hangs, f.unclean, f.escapes, warm_rss, end_rss, warm_fds, end_fds);
  for (const auto& s : f.unclean_samples) std::printf("fuzz: unclean answer: %s\n", s.c_str());
  for (const auto& s : f.failed_samples) std::printf("fuzz: failed sequence: %s\n", s.c_str());
  std::string kinds;
  for (const auto& [kind, n] : sequences.succeeded()) kinds += " " + kind + " " + std::to_string(n) + ",";
  std::printf("fuzz: %zu valid sequences, %zu failed; succeeded:%s\n", f.sequences, f.failed_sequences, kinds.c_str());
  for (const auto& [command, n] : sequence_answers) f.answered[command] += n;
  std::string never;
  for (const auto& c : commands)
    if (!f.answered.count(c)) never += " " + c;
  std::printf("fuzz: %zu of %zu commands answered successfully at least once; never:%s\n", f.answered.size(),
              commands.size(), never.c_str());

  EXPECT_EQ(f.hangs, 0u);
  EXPECT_EQ(f.unclean, 0u);
  EXPECT_EQ(f.escapes, 0u) << ::testing::PrintToString(outside);
  EXPECT_EQ(f.failed_sequences, 0u) << ::testing::PrintToString(f.failed_samples);
  EXPECT_EQ(sequences.succeeded().size(), fuzz::SuccessSequences::kKinds) << "every kind of sequence ran";
  // Descriptors stay within the bounds of what a page may hold open (databases, recordings).
  EXPECT_LT(max_fd_growth, 120u);
  // 8 bytes kept per call would be 7 MiB here.
  if (long_form) {
    EXPECT_LT(end_rss, warm_rss + 8 * 1024) << "memory grows with the calls";
    EXPECT_EQ(end_fds, warm_fds) << "descriptors are left open";
  }
}

}  // namespace
}  // namespace harkwell
