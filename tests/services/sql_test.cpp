#include "tests/services/support.h"

namespace harkwell::services::testing {
namespace {

class ServicesSql : public ServicesTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(call("plugin:sql|load", {{"db", "sqlite:notes.db"}}).json(), "sqlite:notes.db");
  }
  Outcome execute(const std::string& query, Json values = Json::array()) {
    return call("plugin:sql|execute", {{"db", "sqlite:notes.db"}, {"query", query}, {"values", values}});
  }
  Outcome select(const std::string& query, Json values = Json::array()) {
    return call("plugin:sql|select", {{"db", "sqlite:notes.db"}, {"query", query}, {"values", values}});
  }
};

TEST_F(ServicesSql, LoadCreatesTheDatabaseInTheConfigurationFolder) {
  const fs::path file = dir(BaseDirectory::AppConfig) / "notes.db";
  EXPECT_TRUE(fs::is_regular_file(file)) << file;
  // Loading again answers the same key and keeps the one connection.
  ASSERT_TRUE(execute("CREATE TABLE t (x INTEGER)").ok());
  EXPECT_EQ(call("plugin:sql|load", {{"db", "sqlite:notes.db"}}).json(), "sqlite:notes.db");
  EXPECT_EQ(select("SELECT count(*) AS n FROM t").json(), Json::parse(R"([{"n":0}])"));
}

TEST_F(ServicesSql, NumberedAndPlainParametersBindInListOrder) {
  ASSERT_TRUE(execute("CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT, slug TEXT UNIQUE,"
                      " score REAL, json_data TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)")
                  .ok());
  // $n may appear out of order: each takes the n-th value.
  auto insert = execute("INSERT INTO notes (score, title, slug, json_data) VALUES ($3, $1, $2, $4)",
                        {"First", "abc", 2.5, nullptr});
  EXPECT_EQ(insert.json(), Json::array({1, 1}));
  EXPECT_EQ(execute("INSERT INTO notes (title, slug, score, json_data) VALUES (?, ?, ?, ?)",
                    {"Second", "def", 7, R"({"a":1})"})
                .json(),
            Json::array({1, 2}));

  const Json rows = select("SELECT id, title, slug, score, json_data FROM notes WHERE slug = ?", {"abc"}).json();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], Json::parse(R"({"id":1,"title":"First","slug":"abc","score":2.5,"json_data":null})"));
  EXPECT_TRUE(rows[0]["id"].is_number_integer());

  const Json second = select("SELECT * FROM notes WHERE id = $1", {2}).json();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["score"], 7);
  EXPECT_EQ(second[0]["json_data"], R"({"a":1})");
  EXPECT_TRUE(second[0]["created_at"].is_string());
}

TEST_F(ServicesSql, ValuesAreNeverPartOfTheStatement) {
  ASSERT_TRUE(execute("CREATE TABLE t (name TEXT)").ok());
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(execute("INSERT INTO t (name) VALUES (?)", {hostile}).ok());
  EXPECT_EQ(select("SELECT name FROM t").json(), Json::array({Json{{"name", hostile}}}));
}

TEST_F(ServicesSql, ExecuteAnswersRowsAffectedAndLastInsertId) {
  ASSERT_TRUE(execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
  ASSERT_TRUE(execute("INSERT INTO t (v) VALUES ('a'), ('b'), ('c')").ok());
  EXPECT_EQ(execute("UPDATE t SET v = ? WHERE id >= ?", {"z", 2}).json(), Json::array({2, 3}));
  EXPECT_EQ(execute("UPDATE t SET v = ? WHERE id = ?", {"z", 99}).json()[0], 0);
  // A statement that changes no rows does not repeat the count of the one before it.
  EXPECT_EQ(execute("CREATE TABLE IF NOT EXISTS u (x)").json()[0], 0);
}

TEST_F(ServicesSql, BlobsAndBooleans) {
  ASSERT_TRUE(execute("CREATE TABLE t (b BLOB, f INTEGER)").ok());
  ASSERT_TRUE(execute("INSERT INTO t VALUES (x'00ff10', ?)", {true}).ok());
  EXPECT_EQ(select("SELECT b, f FROM t").json(), Json::parse(R"([{"b":[0,255,16],"f":1}])"));
}

TEST_F(ServicesSql, FailuresAnswerWithTheirReason) {
  ASSERT_TRUE(execute("CREATE TABLE t (slug TEXT UNIQUE NOT NULL)").ok());
  ASSERT_TRUE(execute("INSERT INTO t VALUES (?)", {"a"}).ok());
  struct Case {
    const char* name;
    std::string key;
    Json args;
    std::string error_start;
  } cases[] = {
      {"syntax", "plugin:sql|execute", {{"db", "sqlite:notes.db"}, {"query", "INSERT INTO"}, {"values", Json::array()}},
       "error returned from database: (code: 1) "},
      {"unique", "plugin:sql|execute", {{"db", "sqlite:notes.db"}, {"query", "INSERT INTO t VALUES (?)"}, {"values", {"a"}}},
       "error returned from database: (code: 2067) UNIQUE constraint failed: t.slug"},
      {"not null", "plugin:sql|execute",
       {{"db", "sqlite:notes.db"}, {"query", "INSERT INTO t VALUES (?)"}, {"values", {nullptr}}},
       "error returned from database: (code: 1299) NOT NULL constraint failed: t.slug"},
      {"too few values", "plugin:sql|select",
       {{"db", "sqlite:notes.db"}, {"query", "SELECT * FROM t WHERE slug = ? OR slug = ?"}, {"values", {"a"}}},
       "no value given for parameter ?2 (1 values given)"},
      {"not loaded", "plugin:sql|select", {{"db", "sqlite:other.db"}, {"query", "SELECT 1"}}, "database sqlite:other.db not loaded"},
      {"no db", "plugin:sql|select", {{"query", "SELECT 1"}}, "invalid args `db` for command `select`: missing field `db`"},
      {"climbs out", "plugin:sql|load", {{"db", "sqlite:../elsewhere.db"}}, "invalid database name sqlite:../elsewhere.db"},
      {"absolute", "plugin:sql|load", {{"db", "sqlite:/tmp/x.db"}}, "invalid database name sqlite:/tmp/x.db"},
      {"other driver", "plugin:sql|load", {{"db", "postgres://x"}}, "unsupported database postgres://x"},
  };
  for (const auto& c : cases) {
    auto out = call(c.key, c.args);
    EXPECT_EQ(out.error().substr(0, c.error_start.size()), c.error_start) << c.name;
  }
  // The failed insert left the table as it was.
  EXPECT_EQ(select("SELECT count(*) AS n FROM t").json()[0]["n"], 1);
}

TEST_F(ServicesSql, CloseEndsTheConnectionAndDataPersists) {
  ASSERT_TRUE(execute("CREATE TABLE t (v TEXT)").ok());
  ASSERT_TRUE(execute("INSERT INTO t VALUES (?)", {"kept"}).ok());
  EXPECT_EQ(call("plugin:sql|close", {{"db", "sqlite:notes.db"}}).json(), true);
  EXPECT_EQ(execute("SELECT 1").error(), "database sqlite:notes.db not loaded");
  ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:notes.db"}}).ok());
  EXPECT_EQ(select("SELECT v FROM t").json(), Json::parse(R"([{"v":"kept"}])"));
}

}  // namespace
}  // namespace harkwell::services::testing
