// plugin:store: stores read on first use from one JSON file each in the application's data
// folder, written atomically after changes, the denied saves, the collection path kept within
// the file scope, when the strategies, options and autosave write, store files that are not
// plain files, the bound on stores, and argument errors.
#include "tests/services/support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <future>
#include <thread>

namespace harkwell::services::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class StoreTest : public ServicesTest {
 protected:
  fs::path stores() const { return dir(BaseDirectory::AppData) / "stores"; }
  std::string file_of(const std::string& id) const {
    std::error_code ec;
    return fs::exists(stores() / (id + ".json"), ec) ? read_file(stores() / (id + ".json")) : "<none>";
  }
  // Waits (up to 10 s) until the store's file holds the text; returns when it did.
  std::optional<Clock::time_point> written(const std::string& id, const std::string& text) const {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      if (file_of(id) == text) return Clock::now();
      std::this_thread::sleep_for(milliseconds(5));
    }
    return std::nullopt;
  }
};

TEST_F(StoreTest, EveryGrantedCommandIsRegistered) {
  for (const char* name :
       {"allow_save", "allow_sync", "clear_autosave", "deny_save", "deny_sync", "destroy", "get_default_save_strategy",
        "get_save_strategy", "get_store_collection_path", "get_store_ids", "get_store_path", "get_store_state", "load",
        "patch", "save", "save_all", "save_all_now", "save_now", "save_some", "save_some_now", "set_autosave",
        "set_save_strategy", "set_store_collection_path", "set_store_options", "unload"}) {
    EXPECT_NE(registry.find(std::string("plugin:store|") + name), nullptr) << name;
  }
}

TEST_F(StoreTest, LoadsOnFirstUseSavesAtomicallyAndSurvivesAReload) {
  write_file(stores() / "prefs.json", R"({"theme":"dark","n":1})");
  EXPECT_EQ(call("plugin:store|load", {{"id", "prefs"}}).json(), (Json{{"theme", "dark"}, {"n", 1}}));
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "prefs"}, {"state", {{"n", 2}, {"list", {1, 2}}}}}).ok());
  EXPECT_EQ(Json::parse(read_file(stores() / "prefs.json")), (Json{{"theme", "dark"}, {"n", 2}, {"list", {1, 2}}}));
  EXPECT_EQ(call("plugin:store|get_store_ids").json(), Json::array({"prefs"}));
  EXPECT_EQ(call("plugin:store|get_store_path", {{"id", "prefs"}}).json(), (stores() / "prefs.json").string());

  // No temporary file is left beside it.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(stores())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  // A new store starts empty and has no file until it holds something.
  EXPECT_EQ(call("plugin:store|load", {{"id", "fresh"}}).json(), Json::object());
  EXPECT_FALSE(fs::exists(stores() / "fresh.json"));
  ASSERT_TRUE(call("plugin:store|unload", {{"id", "fresh"}}).ok());
  EXPECT_EQ(read_file(stores() / "fresh.json"), "{}");

  // Another process (a fresh context) reads what was saved.
  ServiceContext again;
  again.dirs = context.dirs;
  Request request;
  request.args = {{"id", "prefs"}};
  auto state = rt::Runtime::global().block_on((*registry.find("plugin:store|get_store_state"))(request, again));
  EXPECT_EQ(state.value["n"], 2);

  ASSERT_TRUE(call("plugin:store|destroy", {{"id", "prefs"}}).ok());
  EXPECT_FALSE(fs::exists(stores() / "prefs.json"));
  EXPECT_EQ(call("plugin:store|get_store_ids").json(), Json::array());
}

TEST_F(StoreTest, DeniedSavesWriteNothingUntilAllowed) {
  ASSERT_TRUE(call("plugin:store|deny_save", {{"ids", {"a"}}}).ok());
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "a"}, {"state", {{"k", 1}}}}).ok());
  ASSERT_TRUE(call("plugin:store|save_all_now").ok());
  EXPECT_FALSE(fs::exists(stores() / "a.json"));
  ASSERT_TRUE(call("plugin:store|allow_save", {{"ids", {"a"}}}).ok());
  ASSERT_TRUE(call("plugin:store|save_some", {{"ids", {"a"}}}).ok());
  EXPECT_EQ(read_file(stores() / "a.json"), R"({"k":1})");
}

TEST_F(StoreTest, StrategiesAndAutosaveAreKeptAndReported) {
  EXPECT_EQ(call("plugin:store|get_default_save_strategy").json(), (Json{{"strategy", "immediate"}, {"interval", 0}}));
  EXPECT_EQ(call("plugin:store|get_save_strategy", {{"id", "s"}}).json(), (Json{{"strategy", "immediate"}, {"interval", 0}}));
  ASSERT_TRUE(call("plugin:store|set_save_strategy", {{"id", "s"}, {"strategy", {{"strategy", "debounce"}, {"interval", 500}}}}).ok());
  EXPECT_EQ(call("plugin:store|get_save_strategy", {{"id", "s"}}).json(), (Json{{"strategy", "debounce"}, {"interval", 500}}));
  EXPECT_TRUE(call("plugin:store|set_autosave", {{"interval", 1000}}).ok());
  EXPECT_TRUE(call("plugin:store|clear_autosave").ok());
  EXPECT_TRUE(call("plugin:store|set_store_options", {{"id", "s"}, {"options", {{"saveOnChange", true}}}}).ok());
  ASSERT_TRUE(call("plugin:store|set_store_options", {{"id", "s"}, {"options", {{"saveStrategy", "throttle"}, {"saveInterval", 20}}}}).ok());
  EXPECT_EQ(call("plugin:store|get_save_strategy", {{"id", "s"}}).json(), (Json{{"strategy", "throttle"}, {"interval", 20}}));
}

// Without saving on change a patch stays in memory; an autosave writes changed stores every
// interval until it is cleared; the _now forms write at once.
TEST_F(StoreTest, AutosaveWritesChangedStoresEveryIntervalUntilCleared) {
  ASSERT_TRUE(call("plugin:store|set_store_options", {{"id", "a"}, {"options", {{"saveOnChange", false}}}}).ok());
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "a"}, {"state", {{"n", 1}}}}).ok());
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(file_of("a"), "<none>");

  const auto set = Clock::now();
  ASSERT_TRUE(call("plugin:store|set_autosave", {{"interval", 200}}).ok());
  const auto first = written("a", R"({"n":1})");
  ASSERT_TRUE(first) << "the autosave never wrote";
  EXPECT_GE(*first - set, milliseconds(200)) << "not before its interval";
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "a"}, {"state", {{"n", 2}}}}).ok());
  EXPECT_TRUE(written("a", R"({"n":2})")) << "every interval, not once";

  ASSERT_TRUE(call("plugin:store|clear_autosave").ok());
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "a"}, {"state", {{"n", 3}}}}).ok());
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(file_of("a"), R"({"n":2})") << "cleared";
  ASSERT_TRUE(call("plugin:store|save_now", {{"id", "a"}}).ok());
  EXPECT_EQ(file_of("a"), R"({"n":3})");
}

// Time that moves only when the test moves it. The store's timer looks at it when woken and
// otherwise every 2 ms of real time; `settled` waits until the timer has looked since the last
// move and gone back to waiting, so whatever was due by then has been written.
class HandClock final : public ServiceClock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    read_by_[std::this_thread::get_id()] = moves_;
    return now_;
  }
  void wait(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point) override {
    {
      std::lock_guard own(mutex_);
      seen_ = read_by_[std::this_thread::get_id()];
    }
    settled_.notify_all();
    wake.wait_for(lock, milliseconds(2));
  }
  void advance(milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    ++moves_;
  }
  bool settled() {
    std::unique_lock lock(mutex_);
    return settled_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_ == moves_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  time_point now_{};
  std::uint64_t moves_ = 0, seen_ = 0;
  std::map<std::thread::id, std::uint64_t> read_by_;
};

// Saving on change follows the store's strategy: debounce writes once, its interval after the
// last change; throttle writes at once, then at most once per interval, the last state last.
TEST_F(StoreTest, SavesOnChangeFollowTheStrategy) {
  auto clock = std::make_shared<HandClock>();
  context.clock = clock;
  // Moves the clock, then says what the file holds once the timer has seen the new time.
  auto after = [&](milliseconds by, const std::string& id) {
    clock->advance(by);
    EXPECT_TRUE(clock->settled()) << "the timer did not look at the clock";
    return file_of(id);
  };
  ASSERT_TRUE(call("plugin:store|set_store_options",
                   {{"id", "d"}, {"options", {{"saveStrategy", "debounce"}, {"saveInterval", 400}}}}).ok());
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(call("plugin:store|patch", {{"id", "d"}, {"state", {{"n", i}}}}).ok());
    EXPECT_EQ(after(milliseconds(100), "d"), "<none>") << "written before its time, change " << i;
  }
  EXPECT_EQ(after(milliseconds(299), "d"), "<none>") << "written before its time";
  EXPECT_EQ(after(milliseconds(1), "d"), R"({"n":4})");

  ASSERT_TRUE(call("plugin:store|set_save_strategy", {{"id", "t"}, {"strategy", {{"strategy", "throttle"}, {"interval", 500}}}}).ok());
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "t"}, {"state", {{"n", 1}}}}).ok());
  EXPECT_EQ(file_of("t"), R"({"n":1})") << "the first change is written at once";
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "t"}, {"state", {{"n", 2}}}}).ok());
  EXPECT_EQ(after(milliseconds(200), "t"), R"({"n":1})") << "written before its time";
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "t"}, {"state", {{"n", 3}}}}).ok());
  EXPECT_EQ(after(milliseconds(299), "t"), R"({"n":1})") << "written before its time";
  EXPECT_EQ(after(milliseconds(1), "t"), R"({"n":3})") << "the last state, its interval after the first write";

  // save follows the strategy too; save_now does not wait.
  ASSERT_TRUE(call("plugin:store|set_store_options", {{"id", "d"}, {"options", {{"saveOnChange", false}}}}).ok());
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "d"}, {"state", {{"n", 5}}}}).ok());
  ASSERT_TRUE(call("plugin:store|save", {{"id", "d"}}).ok());
  EXPECT_EQ(after(milliseconds(399), "d"), R"({"n":4})") << "written before its time";
  EXPECT_EQ(after(milliseconds(1), "d"), R"({"n":5})");
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "d"}, {"state", {{"n", 6}}}}).ok());
  ASSERT_TRUE(call("plugin:store|save_now", {{"id", "d"}}).ok());
  EXPECT_EQ(file_of("d"), R"({"n":6})");
}

// When the service goes, changed stores are written unless their option says not to.
TEST_F(StoreTest, ChangedStoresAreWrittenWhenTheServiceGoes) {
  {
    ServiceContext other;
    other.dirs = context.dirs;
    auto run = [&](const std::string& command, Json args) {
      Request request;
      request.args = std::move(args);
      rt::Runtime::global().block_on((*registry.find("plugin:store|" + command))(request, other));
    };
    run("set_store_options", {{"id", "kept"}, {"options", {{"saveOnChange", false}}}});
    run("set_store_options", {{"id", "dropped"}, {"options", {{"saveOnChange", false}, {"saveOnExit", false}}}});
    run("set_store_options", {{"id", "slow"}, {"options", {{"saveStrategy", {{"strategy", "debounce"}, {"interval", 60000}}}}}});
    for (const char* id : {"kept", "dropped", "slow"}) run("patch", {{"id", id}, {"state", {{"v", id}}}});
    EXPECT_EQ(file_of("kept"), "<none>");
    EXPECT_EQ(file_of("slow"), "<none>");
  }
  EXPECT_EQ(file_of("kept"), R"({"v":"kept"})");
  EXPECT_EQ(file_of("slow"), R"({"v":"slow"})") << "a debounced save does not wait for its time then";
  EXPECT_EQ(file_of("dropped"), "<none>");
}

// A store file that is not a plain file is refused with a readable reason, at once, and the
// other stores go on; a link in the store's place is never followed, neither read nor written.
TEST_F(StoreTest, StoreFilesThatAreNotPlainFilesAreRefused) {
  fs::create_directories(stores());
  const fs::path outside = tmp.path() / "outside.json";
  write_file(outside, R"({"secret":1})");
  ASSERT_EQ(::mkfifo((stores() / "fifo.json").c_str(), 0600), 0);
  fs::create_directories(stores() / "folder.json");
  fs::create_symlink(outside, stores() / "link.json");
  write_file(stores() / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
  { std::ofstream(stores() / "big.json") << "{}"; }
  fs::resize_file(stores() / "big.json", (8u << 20) + 1);
  const std::string s = stores().string();
  const std::pair<const char*, std::string> cases[] = {
      {"fifo", "failed to load store fifo: " + s + "/fifo.json is not a regular file"},
      {"folder", "failed to load store folder: " + s + "/folder.json is not a regular file"},
      {"link", "failed to load store link: " + s + "/link.json is a link, not a regular file"},
      {"deep", "failed to load store deep: " + s + "/deep.json nests deeper than 256 levels"},
      {"big", "failed to load store big: " + s + "/big.json is larger than 8 MiB"},
  };
  for (const auto& [id, error] : cases) {
    auto answer = std::async(std::launch::async, [&, id = std::string(id)] { return call("plugin:store|load", {{"id", id}}); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << id << " hangs";
    EXPECT_EQ(answer.get().error(), error);
    EXPECT_TRUE(call("plugin:store|patch", {{"id", "other"}, {"state", {{"k", id}}}}).ok());
  }
  EXPECT_EQ(call("plugin:store|get_store_ids").json(), Json::array({"other"}));

  // A link put in place of a loaded store's file is replaced, not written through.
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "w"}, {"state", {{"v", 1}}}}).ok());
  fs::remove(stores() / "w.json");
  fs::create_symlink(outside, stores() / "w.json");
  ASSERT_TRUE(call("plugin:store|save_now", {{"id", "w"}}).ok());
  EXPECT_EQ(read_file(outside), R"({"secret":1})");
  EXPECT_FALSE(fs::is_symlink(stores() / "w.json"));
  EXPECT_EQ(read_file(stores() / "w.json"), R"({"v":1})");
}

// A page may hold a bounded number of stores; unloading one makes room.
TEST_F(StoreTest, LoadedStoresAreBounded) {
  std::string refused;
  std::size_t loaded = 0;
  for (int i = 0; i < 100 && refused.empty(); ++i) {
    auto out = call("plugin:store|load", {{"id", "s" + std::to_string(i)}});
    if (out.ok()) ++loaded;
    else refused = out.error();
  }
  EXPECT_EQ(loaded, 64u);
  EXPECT_EQ(refused, "too many stores loaded (64): unload one before loading s64");
  ASSERT_TRUE(call("plugin:store|unload", {{"id", "s0"}}).ok());
  EXPECT_TRUE(call("plugin:store|load", {{"id", "s64"}}).ok());

  // And so is what they hold, each and together; a refused patch changes nothing.
  const std::string mib(1 << 20, 'x');
  Json seven = Json::object();
  for (int i = 0; i < 7; ++i) seven["k" + std::to_string(i)] = mib;
  EXPECT_EQ(call("plugin:store|patch", {{"id", "s1"}, {"state", {{"a", seven}, {"b", mib}}}}).error(),
            "failed to patch store s1: it would hold more than 8 MiB");
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(call("plugin:store|patch", {{"id", "s" + std::to_string(i)}, {"state", seven}}).ok());
  EXPECT_EQ(call("plugin:store|patch", {{"id", "s5"}, {"state", {{"k", seven}}}}).error(),
            "failed to patch store s5: the loaded stores would hold more than 32 MiB");
  EXPECT_EQ(call("plugin:store|get_store_state", {{"id", "s5"}}).json(), Json::object());
  ASSERT_TRUE(call("plugin:store|unload", {{"id", "s1"}}).ok());
  EXPECT_TRUE(call("plugin:store|patch", {{"id", "s5"}, {"state", {{"k", seven}}}}).ok()) << "unloading made room";
}

TEST_F(StoreTest, CollectionPathStaysWithinTheFileScope) {
  const fs::path inside = dir(BaseDirectory::AppLocalData) / "my-stores";
  context.fs_scope = [&](const fs::path& p) {
    auto rel = p.lexically_relative(dir(BaseDirectory::AppLocalData));
    return !rel.empty() && *rel.begin() != "..";
  };
  EXPECT_EQ(call("plugin:store|get_store_collection_path").json(), stores().string());
  EXPECT_EQ(call("plugin:store|set_store_collection_path", {{"path", "/etc"}}).error(), "forbidden path: /etc");
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "m"}, {"state", {{"x", true}}}}).ok());
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "n"}, {"state", {{"y", 1}}}}).ok());

  // A move that fails changes nothing: the folder cannot be made, or one store cannot be
  // written there (what was written there goes again).
  write_file(dir(BaseDirectory::AppLocalData) / "a-file", "x");
  const fs::path blocked = dir(BaseDirectory::AppLocalData) / "blocked";
  fs::create_directories(blocked / "n.json");  // a folder where a store's file would go
  for (const fs::path& target : {dir(BaseDirectory::AppLocalData) / "a-file" / "sub", blocked}) {
    SCOPED_TRACE(target.string());
    EXPECT_EQ(call("plugin:store|set_store_collection_path", {{"path", target.string()}}).error().rfind("failed to ", 0), 0u);
    EXPECT_EQ(call("plugin:store|get_store_collection_path").json(), stores().string());
  }
  EXPECT_FALSE(fs::exists(blocked / "m.json"));
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "m"}, {"state", {{"x", false}}}}).ok());
  EXPECT_EQ(read_file(stores() / "m.json"), R"({"x":false})");

  ASSERT_TRUE(call("plugin:store|set_store_collection_path", {{"path", inside.string()}}).ok());
  EXPECT_EQ(read_file(inside / "m.json"), R"({"x":false})");
  EXPECT_EQ(read_file(inside / "n.json"), R"({"y":1})");
  EXPECT_EQ(call("plugin:store|get_store_path", {{"id", "m"}}).json(), (inside / "m.json").string());
}

TEST_F(StoreTest, BadArgumentsAndBrokenFiles) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"load", Json::object(), "invalid args `id` for command `load`"},
      {"load", {{"id", "../../escape"}}, "invalid args `id` for command `load`: expected a store name"},
      {"load", {{"id", ".hidden"}}, "invalid args `id` for command `load`: expected a store name"},
      {"load", {{"id", "a/b"}}, "invalid args `id` for command `load`: expected a store name"},
      {"patch", {{"id", "a"}, {"state", {1, 2}}}, "invalid args `state` for command `patch`: expected an object"},
      {"save_some", {{"ids", "a"}}, "invalid args `ids` for command `save_some`: expected a list of store names"},
      {"set_save_strategy", {{"id", "a"}, {"strategy", {{"strategy", "sometimes"}}}}, "invalid args `strategy`"},
      {"set_store_collection_path", {{"path", "relative/dir"}}, "invalid args `path` for command `set_store_collection_path`: expected an absolute path"},
      {"set_store_collection_path", {{"path", std::string("/tmp/x\0/../y", 12)}}, "invalid args `path` for command `set_store_collection_path`: the text holds a NUL character"},
      {"load", {{"id", std::string("a\0b", 3)}}, "invalid args `id` for command `load`: the text holds a NUL character"},
      {"set_autosave", {{"interval", 0}}, "invalid args `interval` for command `set_autosave`: expected at least 1 millisecond"},
      {"set_autosave", {{"interval", -5}}, "invalid args `interval` for command `set_autosave`: expected milliseconds"},
      {"set_store_options", {{"id", "a"}, {"options", {{"saveOnChange", false}, {"sometimes", 1}}}}, "invalid args `options` for command `set_store_options`: unknown option `sometimes`"},
      {"set_store_options", {{"id", "a"}, {"options", {{"saveOnExit", "no"}}}}, "invalid args `options` for command `set_store_options`: expected `saveOnExit` to be true or false"},
  };
  for (const auto& c : cases) {
    const std::string error = call(std::string("plugin:store|") + c.command, c.args).error();
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.command << " " << c.args.dump() << ": " << error;
  }
  write_file(stores() / "broken.json", "[1,");
  EXPECT_EQ(call("plugin:store|load", {{"id", "broken"}}).error(),
            "failed to load store broken: " + (stores() / "broken.json").string() + " does not hold a JSON object");
  EXPECT_EQ(read_file(stores() / "broken.json"), "[1,") << "a file it cannot read is left as it is";
  // The refused options above changed nothing: "a" still saves on change.
  ASSERT_TRUE(call("plugin:store|patch", {{"id", "a"}, {"state", {{"k", 1}}}}).ok());
  EXPECT_EQ(read_file(stores() / "a.json"), R"({"k":1})");
}

}  // namespace
}  // namespace harkwell::services::testing
