/*
 * Calls the desktop commands by key through the fixture's registry and compares their JSON
 * answers, error texts and effects with exact expectations. Each call receives the fixture's
 * context by reference, so a test steers a command by changing that context first: the executable
 * path, the scopes, the launcher or the deep-link source. For the opener commands a recording
 * launcher stands in for real programs, which lets the tests check argument lists and also that
 * refused calls launch nothing. The autostart tests read the entry written below the temporary
 * config folder, and the last two tests call launch_program directly with real child processes.
 */
#include "tests/services/support.h"

namespace harkwell::services::testing {
namespace {

// The loop finds a listed command that is missing, and the total finds one that is registered but
// not listed. A new command therefore needs a line here, and listing a key twice would throw the
// sum off.
TEST_F(ServicesTest, EveryCommandThePagesUseIsRegistered) {
  const char* keys[] = {
      "plugin:path|resolve_directory", "plugin:path|join", "plugin:path|basename", "plugin:path|dirname",
      "plugin:path|normalize", "plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|create",
      "plugin:fs|write_text_file", "plugin:fs|read_text_file", "plugin:fs|remove", "plugin:fs|rename",
      "plugin:fs|read_dir", "plugin:fs|stat", "plugin:sql|load", "plugin:sql|execute", "plugin:sql|select",
      "plugin:sql|close", "plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body",
      "plugin:http|fetch_cancel", "plugin:upload|download", "plugin:os|platform", "plugin:os|os_type",
      "plugin:os|arch", "plugin:os|family", "plugin:os|version", "plugin:os|locale", "plugin:os|exe_extension",
      "plugin:app|version", "plugin:app|name", "plugin:app|identifier", "plugin:autostart|is_enabled",
      "plugin:autostart|enable", "plugin:autostart|disable", "plugin:opener|open_url",
      "plugin:opener|reveal_item_in_dir", "plugin:notification|is_permission_granted",
      "plugin:notification|request_permission", "plugin:notification|notify", "plugin:deep-link|get_current",
  };
  for (const char* key : keys) EXPECT_NE(registry.find(key), nullptr) << key;
  // ... and the key-value store's 25 (store_test.cpp).
  EXPECT_EQ(registry.keys().size(), std::size(keys) + 25);
}

TEST_F(ServicesTest, InformationFromTheSystemAndTheConfiguration) {
  EXPECT_EQ(call("plugin:os|platform").json(), "linux");
  EXPECT_EQ(call("plugin:app|version").json(), "2.0.3");
  EXPECT_EQ(call("plugin:app|identifier").json(), "com.harkwell.test");
  EXPECT_FALSE(call("plugin:os|version").json().get<std::string>().empty());

  // The encoding after the dot and the modifier after the at sign are dropped and the underscore
  // becomes a hyphen, so sr_RS@latin gives sr-RS. C and POSIX name no language and answer JSON
  // null.
  struct Case {
    const char* lc_all;
    Json expected;
  } locales[] = {{"de_DE.UTF-8", "de-DE"}, {"en_US", "en-US"}, {"sr_RS@latin", "sr-RS"}, {"C", nullptr}, {"POSIX", nullptr}};
  // All cases run in one process with different answers, so the command has to read LC_ALL at each
  // call; a value kept from the first call would fail the second case.
  for (const auto& c : locales) {
    ::setenv("LC_ALL", c.lc_all, 1);
    EXPECT_EQ(call("plugin:os|locale").json(), c.expected) << c.lc_all;
  }

  // With no source set in the context the answer is null, not an error.
  EXPECT_EQ(call("plugin:deep-link|get_current").json(), nullptr);
  context.deep_link_current = [] { return std::optional<std::string>("harkwell://auth/callback?code=x"); };
  EXPECT_EQ(call("plugin:deep-link|get_current").json(), "harkwell://auth/callback?code=x");
}

class ServicesAutostart : public ServicesTest {
 protected:
  // The folder follows the XDG_CONFIG_HOME set by the fixture, and the file name is the
  // application name from AppInfo.
  fs::path entry() const { return tmp.path() / "config" / "autostart" / "Harkwell.desktop"; }
  // desktop-file-validate's complaints about the entry ("" when it is valid).
  std::string validate() const {
    const fs::path out = tmp.path() / "validate.txt";
    // Both output streams go to the file, so a warning printed with exit status 0 still makes the
    // result non-empty. A validator that is not installed gives a non-zero status and fails the
    // test too.
    const std::string cmd = "desktop-file-validate '" + entry().string() + "' >'" + out.string() + "' 2>&1";
    int status = std::system(cmd.c_str());
    return status == 0 ? read_file(out) : "exit " + std::to_string(status) + ": " + read_file(out);
  }
};

TEST_F(ServicesAutostart, EntryStartsTheProgramWithoutArguments) {
  EXPECT_EQ(call("plugin:autostart|is_enabled").json(), false);
  // Must be set before enabling, since the Exec line is built from it. The space in the path is
  // what makes the quotes necessary.
  context.executable = "/opt/Harkwell App/bin/harkwell";
  ASSERT_TRUE(call("plugin:autostart|enable").ok());
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Harkwell\n"
            "Comment=Harkwell startup script\n"
            "Exec=\"/opt/Harkwell App/bin/harkwell\"\n"
            "StartupNotify=false\n"
            "Terminal=false\n");
  EXPECT_EQ(validate(), "");
  EXPECT_EQ(call("plugin:autostart|is_enabled").json(), true);
  ASSERT_TRUE(call("plugin:autostart|disable").ok());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(call("plugin:autostart|is_enabled").json(), false);
  EXPECT_TRUE(call("plugin:autostart|disable").ok()) << "disabling twice is no failure";
}

// Quoted only where the Desktop Entry rules need it, and valid for desktop-file-validate.
TEST_F(ServicesAutostart, ExecQuotingOfUnusualPaths) {
  // Two layers of escaping add up inside quotes. Quoting puts a backslash before a double quote, a
  // dollar sign or a backslash, then the string value rules double every backslash: one backslash
  // in the path becomes two, then four in the file. A percent sign is doubled because it would
  // start a field code, and needs no quotes.
  struct Case {
    const char* exe;
    const char* exec_line;
  } cases[] = {
      {"/usr/bin/harkwell", "Exec=/usr/bin/harkwell\n"},
      {"/opt/100%/harkwell", "Exec=/opt/100%%/harkwell\n"},
      {"/opt/a\"b$c/harkwell", "Exec=\"/opt/a\\\\\"b\\\\$c/harkwell\"\n"},
      {"/opt/back\\slash/harkwell", "Exec=\"/opt/back\\\\\\\\slash/harkwell\"\n"},
  };
  for (const auto& c : cases) {
    context.executable = c.exe;
    // The entry is not removed between cases, so enabling again has to replace the previous Exec
    // line.
    ASSERT_TRUE(call("plugin:autostart|enable").ok()) << c.exe;
    // The expected text ends with the newline, so an argument added after the program would not
    // match.
    EXPECT_NE(read_file(entry()).find(c.exec_line), std::string::npos) << c.exe << "\n" << read_file(entry());
    EXPECT_EQ(validate(), "") << c.exe;
  }
}

TEST_F(ServicesTest, OpenerRunsOnlyAdmittedUrlsWithoutAShell) {
  std::vector<std::vector<std::string>> launched;
  context.launcher = [&](const std::vector<std::string>& argv) { launched.push_back(argv); };
  // Admits by scheme prefix at position 0; a file URL matches none of the four and is refused.
  context.opener_scope = [](std::string_view url) {
    for (const char* scheme : {"http://", "https://", "mailto:", "tel:"}) {
      if (url.rfind(scheme, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error(),
            "Not allowed to open url file:///etc/passwd");
  // The URL alone would be admitted; naming a program to open it with is what gets this call
  // refused.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://meet.example/a"}, {"with", "sh"}}).error(),
            "Not allowed to open url https://meet.example/a with sh");
  EXPECT_TRUE(launched.empty());

  // The semicolon and spaces would split this into two commands in a shell. Here the whole string
  // has to arrive as a single argument.
  const std::string url = "https://meet.example/abc-defg-hij?x=1;rm -rf ~";
  ASSERT_TRUE(call("plugin:opener|open_url", {{"url", url}}).ok());
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{"xdg-open", url}));

  // A ServiceError thrown by the launcher becomes the call's error with its text unchanged.
  context.launcher = [](const std::vector<std::string>& argv) { throw ServiceError(argv[0] + " exited with status 3"); };
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "mailto:a@b.c"}}).error(), "xdg-open exited with status 3");
}

TEST_F(ServicesTest, RevealShowsTheItemOrElseOpensItsFolder) {
  const fs::path file = tmp.path() / "audio recordings" / "mic-1.wav";
  write_file(file, "RIFF");
  const fs::path outside = tmp.path() / "outside" / "secret.txt";
  write_file(outside, "x");
  // A plain text prefix, which the recordings folder matches and the outside folder does not.
  context.fs_scope = [this](const fs::path& p) { return p.string().starts_with(tmp.path().string() + "/audio"); };
  std::vector<std::vector<std::string>> launched;
  bool file_manager = true;
  // Records every attempt before failing, so a gdbus call that throws still counts in the list.
  context.launcher = [&](const std::vector<std::string>& argv) {
    launched.push_back(argv);
    if (argv[0] == "gdbus" && !file_manager) throw ServiceError("gdbus exited with status 1");
  };
  ASSERT_TRUE(call("plugin:opener|reveal_item_in_dir", {{"path", file.string()}}).ok());
  ASSERT_EQ(launched.size(), 1u);
  // The tenth argument is the list of file URIs, in which the space of the folder name must be
  // encoded as %20.
  EXPECT_EQ(launched[0].at(9), "[\"file://" + tmp.path().string() + "/audio%20recordings/mic-1.wav\"]");

  file_manager = false;
  launched.clear();
  ASSERT_TRUE(call("plugin:opener|reveal_item_in_dir", {{"path", file.string()}}).ok());
  // The failed gdbus attempt comes first, then xdg-open gets the containing folder, not the file
  // itself.
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[1], (std::vector<std::string>{"xdg-open", file.parent_path().string()}));

  const fs::path gone = tmp.path() / "audio recordings" / "gone.wav";
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", gone.string()}}).error(),
            "failed to reveal path: " + gone.string() + " does not exist");

  // Outside the fs scope nothing is shown, however the path gets there.
  launched.clear();
  // The second path begins with the admitted prefix as text but leaves it through the parent step.
  // Expecting the resolved path in the error shows that it is normalized before the scope is
  // asked.
  for (const fs::path& p : {outside, tmp.path() / "audio recordings" / ".." / "outside" / "secret.txt"}) {
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", p.string()}}).error(),
              "forbidden path: " + outside.string());
  }
  // One forbidden path refuses the whole call: the admitted file listed before it is not shown
  // either.
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"paths", {file.string(), outside.string()}}}).error(),
            "forbidden path: " + outside.string());
  EXPECT_TRUE(launched.empty());
}

// Variables the application sets for its own engine processes stay out of launched programs;
// the person's own ones, even of the same name, reach them.
TEST_F(ServicesTest, LaunchedProgramsGetThePersonsEnvironmentNotTheEnginesVariables) {
  ::setenv("HARKWELL_TEST_PERSONS", "theirs", 1);
  // A variable that already exists is left alone and reported as false, so it does not count as
  // the engine's and must still reach launched programs.
  EXPECT_FALSE(set_engine_variable("HARKWELL_TEST_PERSONS", "ours"));
  EXPECT_STREQ(std::getenv("HARKWELL_TEST_PERSONS"), "theirs");
  ::unsetenv("HARKWELL_TEST_ENGINE");
  EXPECT_TRUE(set_engine_variable("HARKWELL_TEST_ENGINE", "1"));
  EXPECT_STREQ(std::getenv("HARKWELL_TEST_ENGINE"), "1");

  const fs::path out = tmp.path() / "env.txt";
  // The shell takes the first argument after the script as $0, so the output path needs no quoting
  // within the script. The file is read right afterwards, which relies on launch_program returning
  // after the program has ended.
  launch_program({"sh", "-c", "env > \"$0\"", out.string()});
  std::ifstream in(out);
  const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(env.find("HARKWELL_TEST_PERSONS=theirs\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("HARKWELL_TEST_ENGINE="), std::string::npos) << env;
  // The rest of the environment has to be passed on; an emptied one would also lack the engine
  // variable.
  EXPECT_NE(env.find("PATH="), std::string::npos);
  ::unsetenv("HARKWELL_TEST_PERSONS");
}

TEST_F(ServicesTest, LaunchProgramReportsExitStatus) {
  EXPECT_NO_THROW(launch_program({"true"}));
  try {
    launch_program({"false"});
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "false exited with status 1");
  }
  try {
    // A program that cannot be started is reported with the system's reason, distinct from one
    // that ran and returned a non-zero status.
    launch_program({"/nonexistent/program"});
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "failed to run /nonexistent/program: No such file or directory");
  }
}

}  // namespace
}  // namespace harkwell::services::testing
