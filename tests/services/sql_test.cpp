/*
 * Runs the SQL plugin's load, execute, select and close commands against real SQLite files and
 * compares their JSON answers or error texts. The fixture loads notes.db before each test, and its
 * two helpers send statements to that one database; tests that need another database, a bad
 * argument or a page id make the call themselves. A load answers with a key such as
 * sqlite:notes.db, and later commands must name that key until a close drops it. Tables made in a
 * test live in the database file, so they outlast a close and a new load.
 */
#include "tests/services/support.h"

#include <future>

namespace harkwell::services::testing {
namespace {

class ServicesSql : public ServicesTest {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests can take it for granted
  // that notes.db is loaded under this key.
  void SetUp() override {
    ASSERT_EQ(call("plugin:sql|load", {{"db", "sqlite:notes.db"}}).json(), "sqlite:notes.db");
  }
  // Answers a pair: rows affected, then last insert id. The default is an empty list, so a
  // statement without parameters still sends `values`.
  Outcome execute(const std::string& query, Json values = Json::array()) {
    return call("plugin:sql|execute", {{"db", "sqlite:notes.db"}, {"query", query}, {"values", values}});
  }
  // Answers a list with one object per row, keyed by column name or alias.
  Outcome select(const std::string& query, Json values = Json::array()) {
    return call("plugin:sql|select", {{"db", "sqlite:notes.db"}, {"query", query}, {"values", values}});
  }
};

TEST_F(ServicesSql, LoadCreatesTheDatabaseInTheConfigurationFolder) {
  // The part of the key after `sqlite:` is the file name inside the configuration folder. Only the
  // load in SetUp has run by now, so the load alone must have made the file.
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
  // One row was added and it got id 1, the first that AUTOINCREMENT hands out.
  EXPECT_EQ(insert.json(), Json::array({1, 1}));
  // Plain `?` marks take the values from left to right. The second row gets id 2, hence the pair
  // 1, 2.
  EXPECT_EQ(execute("INSERT INTO notes (title, slug, score, json_data) VALUES (?, ?, ?, ?)",
                    {"Second", "def", 7, R"({"a":1})"})
                .json(),
            Json::array({1, 2}));

  // SQLite treats `$3` as a name and numbers such names by first appearance, so binding by
  // SQLite's own index would put "First" into score. The row read back shows 2.5 there, the third
  // value of the list.
  const Json rows = select("SELECT id, title, slug, score, json_data FROM notes WHERE slug = ?", {"abc"}).json();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], Json::parse(R"({"id":1,"title":"First","slug":"abc","score":2.5,"json_data":null})"));
  // JSON numbers compare by value, so the equality above would also accept 1.0; this pins the id
  // to an integer.
  EXPECT_TRUE(rows[0]["id"].is_number_integer());

  const Json second = select("SELECT * FROM notes WHERE id = $1", {2}).json();
  ASSERT_EQ(second.size(), 1u);
  // The bound 7 went into a REAL column and may come back as 7.0, which still compares equal to 7.
  EXPECT_EQ(second[0]["score"], 7);
  // Text that happens to be JSON comes back as the same string, not parsed into an object.
  EXPECT_EQ(second[0]["json_data"], R"({"a":1})");
  // The insert left this column to its default, the current time, so only the type can be checked.
  EXPECT_TRUE(second[0]["created_at"].is_string());
}

TEST_F(ServicesSql, ValuesAreNeverPartOfTheStatement) {
  ASSERT_TRUE(execute("CREATE TABLE t (name TEXT)").ok());
  // Spliced into the statement, the quote and bracket would close the literal and the DROP would
  // run. Bound as a value, the whole text is stored and read back unchanged.
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(execute("INSERT INTO t (name) VALUES (?)", {hostile}).ok());
  EXPECT_EQ(select("SELECT name FROM t").json(), Json::array({Json{{"name", hostile}}}));
}

TEST_F(ServicesSql, ExecuteAnswersRowsAffectedAndLastInsertId) {
  ASSERT_TRUE(execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
  ASSERT_TRUE(execute("INSERT INTO t (v) VALUES ('a'), ('b'), ('c')").ok());
  // The three inserts got ids 1 to 3, so `id >= 2` matches two rows. An UPDATE leaves the last
  // insert id alone, so it is still 3.
  EXPECT_EQ(execute("UPDATE t SET v = ? WHERE id >= ?", {"z", 2}).json(), Json::array({2, 3}));
  EXPECT_EQ(execute("UPDATE t SET v = ? WHERE id = ?", {"z", 99}).json()[0], 0);
  // A statement that changes no rows does not repeat the count of the one before it.
  EXPECT_EQ(execute("CREATE TABLE IF NOT EXISTS u (x)").json()[0], 0);
}

TEST_F(ServicesSql, BlobsAndBooleans) {
  ASSERT_TRUE(execute("CREATE TABLE t (b BLOB, f INTEGER)").ok());
  ASSERT_TRUE(execute("INSERT INTO t VALUES (x'00ff10', ?)", {true}).ok());
  // A blob is answered as a list of byte values: 00, ff and 10 in hex become 0, 255 and 16. SQLite
  // has no boolean type, so the bound true comes back as 1.
  EXPECT_EQ(select("SELECT b, f FROM t").json(), Json::parse(R"([{"b":[0,255,16],"f":1}])"));
}

TEST_F(ServicesSql, FailuresAnswerWithTheirReason) {
  ASSERT_TRUE(execute("CREATE TABLE t (slug TEXT UNIQUE NOT NULL)").ok());
  // This row is what the "unique" case collides with, and the one row the count at the end
  // expects.
  ASSERT_TRUE(execute("INSERT INTO t VALUES (?)", {"a"}).ok());
  struct Case {
    const char* name;
    std::string key;
    // Texts with a NUL are built with an explicit length, since a plain literal would be cut at
    // the NUL. For `SELECT 1;`, the NUL and `DROP TABLE t` that is 9 + 1 + 12 = 22.
    Json args;
    // Only the start of the error is compared, which leaves the wording after the syntax error's
    // code open. The constraint codes are SQLite's extended ones, with the general code 19 in the
    // low byte: 2067 is 19 + 8 * 256 and 1299 is 19 + 5 * 256.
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
      // SQLite reads no further than a NUL: such a text is refused, never run in part (or for ever).
      {"NUL in a statement", "plugin:sql|execute",
       {{"db", "sqlite:notes.db"}, {"query", std::string("SELECT 1\0", 9)}},
       "invalid args `query` for command `execute`: the text holds a NUL character"},
      {"NUL before a second statement", "plugin:sql|select",
       {{"db", "sqlite:notes.db"}, {"query", std::string("SELECT 1;\0DROP TABLE t", 22)}},
       "invalid args `query` for command `select`: the text holds a NUL character"},
      {"NUL in a name", "plugin:sql|load", {{"db", std::string("sqlite:a.db\0/../../x.db", 24)}},
       "invalid args `db` for command `load`: the text holds a NUL character"},
  };
  for (const auto& c : cases) {
    auto out = call(c.key, c.args);
    EXPECT_EQ(out.error().substr(0, c.error_start.size()), c.error_start) << c.name;
  }
  // The failed insert left the table as it was.
  EXPECT_EQ(select("SELECT count(*) AS n FROM t").json()[0]["n"], 1);
}

// A statement that never ends keeps no core busy once nobody waits for it: closing its
// database or the end of the page that ran it interrupts it, and the database serves the next
// call. The end of another page changes nothing.
TEST_F(ServicesSql, AStatementThatNeverEndsIsInterruptedByCloseOrItsPagesEnd) {
  // The recursion has no end condition, and count(*) must read every row before it can answer, so
  // no result ever comes. It needs no table.
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "page gone");
    // Built by hand because the statement has to belong to a known page, load-1.
    Request request;
    request.args = {{"db", "sqlite:notes.db"}, {"query", endless}};
    request.page = "load-1";
    // The call blocks until the statement ends, so it needs its own thread. The lambda holds
    // `request` by reference; that stays valid because `request` is declared first and the
    // future's destructor waits for the thread.
    auto running = std::async(std::launch::async, [&] { return call_raw("plugin:sql|select", request); });
    page_gone(context, "load-2");
    // A timeout is the wanted outcome: the end of load-2 must not stop a statement of load-1. The
    // wait also gives the thread time to get into the statement.
    ASSERT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "it runs on";
    if (by_close) {
      ASSERT_TRUE(call("plugin:sql|close", {{"db", "sqlite:notes.db"}}).ok());
    } else {
      page_gone(context, "load-1");
    }
    // The 20 seconds are an upper limit; the wait returns as soon as the interrupted call does.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(running.get().error(), "error returned from database: (code: 9) interrupted");
    // Closing dropped the key, so it is loaded again for the select below and for the second pass.
    // The end of a page leaves the database loaded.
    if (by_close) { ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:notes.db"}}).ok()); }
    EXPECT_EQ(select("SELECT 2 AS n").json(), Json::parse(R"([{"n":2}])"));
  }
}

TEST_F(ServicesSql, CloseEndsTheConnectionAndDataPersists) {
  ASSERT_TRUE(execute("CREATE TABLE t (v TEXT)").ok());
  ASSERT_TRUE(execute("INSERT INTO t VALUES (?)", {"kept"}).ok());
  EXPECT_EQ(call("plugin:sql|close", {{"db", "sqlite:notes.db"}}).json(), true);
  // A closed database gives the same error as one that was never loaded.
  EXPECT_EQ(execute("SELECT 1").error(), "database sqlite:notes.db not loaded");
  ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:notes.db"}}).ok());
  EXPECT_EQ(select("SELECT v FROM t").json(), Json::parse(R"([{"v":"kept"}])"));
}

// A page's statements reach no file but the database it loaded.
TEST_F(ServicesSql, StatementsCannotAttachWriteOrLoadOtherFiles) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  {  // a database outside the configuration folder, with something to steal
    // A load only reaches the configuration folder, so the victim is made there, closed, and then
    // moved out.
    ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:victim.db"}}).ok());
    ASSERT_TRUE(call("plugin:sql|execute", {{"db", "sqlite:victim.db"}, {"query", "CREATE TABLE s (v); INSERT INTO s VALUES ('secret')"}}).ok());
    ASSERT_TRUE(call("plugin:sql|close", {{"db", "sqlite:victim.db"}}).ok());
    fs::rename(dir(BaseDirectory::AppConfig) / "victim.db", outside / "victim.db");
  }
  const std::string victim = (outside / "victim.db").string();
  const std::string copy = (outside / "copy.db").string();
  ASSERT_TRUE(execute("CREATE TABLE t (v)").ok());
  struct Case {
    const char* name;
    std::string query;
  } cases[] = {
      {"attach a file", "ATTACH DATABASE '" + victim + "' AS v"},
      {"attach by a bound name", "ATTACH DATABASE ? AS v"},
      {"attach a new file", "ATTACH '" + copy + "' AS c"},
      {"attach a URI", "ATTACH 'file:" + victim + "?mode=ro' AS v"},
      {"detach", "DETACH DATABASE main"},
      {"vacuum into a file", "VACUUM INTO '" + copy + "'"},
      {"vacuum into a bound name", "VACUUM INTO ?"},
      {"load an extension", "SELECT load_extension('/usr/lib/x86_64-linux-gnu/libsqlite3.so.0')"},
      {"a second statement attaches", "SELECT 1; ATTACH '" + victim + "' AS v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The victim's path goes along with every case, so those with a `?` have a value to bind and
    // cannot fail merely for lacking one.
    auto out = execute(c.query, {victim});
    EXPECT_FALSE(out.ok());
    // `rfind` with position 0 returns 0 only when the text starts with the prefix, so the refusal
    // must come from the database rather than from an argument check.
    EXPECT_EQ(out.error().rfind("error returned from database: (code: ", 0), 0u) << out.error();
  }
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(select("SELECT v FROM v.s").ok());  // nothing was attached
  // Nor does a link named as the database lead to it.
  fs::create_symlink(victim, dir(BaseDirectory::AppConfig) / "link.db");
  // The link has a plain name inside the folder, just like notes.db, so a check of the name alone
  // would let it through.
  EXPECT_FALSE(call("plugin:sql|load", {{"db", "sqlite:link.db"}}).ok());
  // What the connection itself needs still works: a plain VACUUM uses a temporary database.
  EXPECT_TRUE(execute("VACUUM").ok()) << execute("VACUUM").error();
}

// The notes database's own statements, as the UI runs them, pass the restrictions.
TEST_F(ServicesSql, TheNotesStatementsStillRun) {
  // The text is sent with its line breaks. They matter: the `--` comment runs to the end of its
  // line and would otherwise swallow the columns after it.
  const char* create_transcriptions = R"(
  CREATE TABLE IF NOT EXISTS transcriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT, 
    title TEXT NOT NULL, 
    datetime TIMESTAMP DEFAULT CURRENT_TIMESTAMP, 
    category TEXT NOT NULL, 
    slug TEXT UNIQUE NOT NULL, 
    json_data TEXT, -- new column to store JSON
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
  );
)";
  const char* create_workspaces = R"(
  CREATE TABLE IF NOT EXISTS workspaces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
  );
)";
  ASSERT_TRUE(execute(create_workspaces).ok());
  ASSERT_TRUE(execute(create_transcriptions).ok());
  auto insert = execute(
      "INSERT INTO transcriptions (title, datetime, category, slug, json_data)\n  VALUES ($1, $2, $3, $4, $5)\n",
      {"Meeting", "2026-01-01T10:00:00Z", "default", "meeting-1", "{}"});
  ASSERT_TRUE(insert.ok()) << insert.error();
  EXPECT_TRUE(execute("UPDATE transcriptions SET title = ? WHERE slug = ?", {"Renamed", "meeting-1"}).ok());
  EXPECT_EQ(select("SELECT * FROM transcriptions WHERE slug = ?", {"meeting-1"}).json()[0]["title"], "Renamed");
  EXPECT_EQ(select("SELECT * FROM transcriptions").json().size(), 1u);
}

// Every loaded database holds descriptors: past the bound a load fails clearly, a name
// loaded again reuses its connection, and a closed one makes room.
TEST_F(ServicesSql, OpenDatabasesAreBounded) {
  std::size_t loaded = 1;  // notes.db
  std::string refused;
  // Stops at the first refusal; the 100 only ends the loop should no load be refused.
  for (int i = 0; i < 100 && refused.empty(); ++i) {
    auto out = call("plugin:sql|load", {{"db", "sqlite:many-" + std::to_string(i) + ".db"}});
    if (out.ok()) ++loaded;
    else refused = out.error();
  }
  // notes.db plus many-0 to many-30 makes 1 + 31 = 32, so many-31 is the first one refused.
  EXPECT_EQ(loaded, 32u);
  EXPECT_EQ(refused, "too many databases loaded (32): close one before loading sqlite:many-31.db");
  EXPECT_TRUE(call("plugin:sql|load", {{"db", "sqlite:notes.db"}}).ok()) << "a loaded name is reused";
  ASSERT_TRUE(call("plugin:sql|close", {{"db", "sqlite:many-0.db"}}).ok());
  // The name refused before now takes the place that many-0 gave up.
  EXPECT_TRUE(call("plugin:sql|load", {{"db", "sqlite:many-31.db"}}).ok());
}

}  // namespace
}  // namespace harkwell::services::testing
