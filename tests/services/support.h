// Shared by the service tests: a temporary folder, a context over it and a way to call a
// command by its key as a transport would.
#pragma once

#include "platform/desktop/services/services.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

namespace harkwell::services::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "harkwell-services-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using harkwell::test_support::read_file;

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The answer of one call: the response, or the text the page's call would reject with.
struct Outcome {
  std::variant<Response, std::string> value;
  bool ok() const { return value.index() == 0; }
  const Json& json() const {
    if (!ok()) throw std::runtime_error("call failed: " + std::get<1>(value));
    return std::get<0>(value).value;
  }
  const std::string& bytes() const {
    if (!ok()) throw std::runtime_error("call failed: " + std::get<1>(value));
    return *std::get<0>(value).bytes;
  }
  std::string error() const { return ok() ? std::string("<no error>") : std::get<1>(value); }
};

// A context with every XDG folder inside one temporary folder; scopes admit nothing
// until a test sets them.
class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() {
    home = tmp.path() / "home";
    fs::create_directories(home);
    context.app = AppInfo{"Harkwell", "2.0.3", "com.harkwell.test"};
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp.path() / "cache").c_str(), 1);
    context.dirs = BaseDirs::from_environment(context.app.identifier, tmp.path() / "resources");
    register_services(registry);
  }

  Outcome call(const std::string& key, Json args = Json::object()) {
    Request request;
    request.args = std::move(args);
    request.channel = channel;
    return call_raw(key, std::move(request));
  }

  Outcome call_raw(const std::string& key, Request request) {
    const Handler* handler = registry.find(key);
    if (!handler) return Outcome{std::string("Command " + key + " not found")};
    try {
      return Outcome{rt::Runtime::global().block_on((*handler)(std::move(request), context))};
    } catch (const ServiceError& e) {
      return Outcome{std::string(e.what())};
    }
  }

  fs::path dir(BaseDirectory d) const { return *context.dirs.get(d); }

  TempDir tmp;
  fs::path home;
  ServiceContext context;
  Registry registry;
  std::function<std::optional<ChannelSink>(const Json&)> channel;
};

}  // namespace harkwell::services::testing
