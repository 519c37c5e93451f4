// plugin:store: stores read on first use from one JSON file each in the application's data
// folder, written atomically after changes, the denied saves, the collection path kept within
// the file scope, and argument errors.
#include "tests/services/support.h"

namespace harkwell::services::testing {
namespace {

class StoreTest : public ServicesTest {
 protected:
  fs::path stores() const { return dir(BaseDirectory::AppData) / "stores"; }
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
  ASSERT_TRUE(call("plugin:store|set_store_collection_path", {{"path", inside.string()}}).ok());
  EXPECT_EQ(read_file(inside / "m.json"), R"({"x":true})");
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
  };
  for (const auto& c : cases) {
    const std::string error = call(std::string("plugin:store|") + c.command, c.args).error();
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.command << " " << c.args.dump() << ": " << error;
  }
  write_file(stores() / "broken.json", "[1,");
  EXPECT_EQ(call("plugin:store|load", {{"id", "broken"}}).error(),
            "failed to load store broken: " + (stores() / "broken.json").string() + " does not hold a JSON object");
  EXPECT_EQ(read_file(stores() / "broken.json"), "[1,") << "a file it cannot read is left as it is";
}

}  // namespace
}  // namespace harkwell::services::testing
