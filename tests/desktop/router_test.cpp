/*
 * Drives calls from a page through to their answers: a Builder collects services, command handlers
 * and an access check, a Router made from it passes each Call on, and a Responder carries one
 * Reply back. Bodies are read and checked for depth before routing, and work may finish on another
 * thread or in the main loop, so some tests wait on a promise or run the loop. Further tests cover
 * the pieces around this path, such as channels, page loads, managed state, permissions and the
 * registry's services. The last ones change limits of the whole process, so they either restore
 * them or run in a child process.
 */
#include "platform/desktop/app.h"
#include "platform/desktop/app_base.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/devhost.h"
#include "platform/desktop/process_limits.h"
#include "platform/desktop/registry_service.h"
#include "platform/desktop/task.h"
#include "tests/support/fake_app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include <thread>

#include <malloc.h>
#include <sys/resource.h>

using namespace harkwell::desktop;
using harkwell::test_support::FakeApp;

namespace {

// Sends back what reached it, arguments and scope keys, so a test can see what the router handed
// over after the access check.
class EchoService final : public Service {
 public:
  std::string name() const override { return "echo"; }
  bool handle(AppHandle&, std::string_view command, Call& call, Responder& respond) override {
    // Returning false leaves the responder unused, and the router then gives the "not found"
    // answer itself.
    if (command != "say") return false;
    Json keys = Json::array();
    for (auto k : call.scope_keys) keys.push_back(k);
    respond(Reply::json({{"args", call.args}, {"scopes", keys}}));
    return true;
  }
};

// Admits "plugin:echo|*" for window "main" of local pages, with scope key 3.
class MainOnly final : public AccessCheck {
 public:
  // An empty result refuses the call. The keys of an admission reach the service as
  // call.scope_keys, which is how the 3 turns up in the echoed answer.
  std::optional<Admission> admit(std::string_view key, std::string_view label, const PageOrigin& origin) const override {
    if (!origin.local || label != "main" || !key.starts_with("plugin:echo|")) return std::nullopt;
    return Admission{{3}};
  }
};

// Builds a new app and router for one call and hands back its answer. The handler must answer
// before route returns, since the result is read right after and the callback refers to a local
// variable.
Reply route(Builder& b, Call call) {
  FakeApp app(b);
  Router router(app, b);
  std::optional<Reply> got;
  router.route(std::move(call), Responder([&](Reply r) { got = std::move(r); }));
  EXPECT_TRUE(got.has_value());
  return got.value_or(Reply::error("<no answer>"));
}

// The defaults describe the favoured case, the main window showing a local page; a test names a
// label or origin where it wants a refusal.
Call call_of(std::string command, Json args = Json::object(), std::string label = "main", bool local = true) {
  Call c;
  c.command = std::move(command);
  c.args = std::move(args);
  c.window_label = std::move(label);
  c.origin.local = local;
  return c;
}

TEST(Router, RoutesApplicationCommandsAndPluginCommandsThroughTheAccessCheck) {
  Builder b;
  b.service(std::make_shared<EchoService>());
  b.access_check(std::make_shared<MainOnly>());
  b.on_command([](AppHandle&, Call& call, Responder& respond) {
    // The comparison is exact, so a different case or a trailing blank is not handled and ends as
    // "not found". It also comes before the move below, after which the call may no longer be
    // read.
    if (call.command != "transcribe_meeting") return false;
    // A handler may take the call over (as tasks do); the router must not read it afterwards.
    std::thread([respond, c = std::move(call)] { respond(Reply::json(c.window_label)); }).join();
    return true;
  });

  struct Case {
    const char* name;
    Call call;
    bool ok;
    Json value;
    std::string error;
  };
  // The first case comes from a window and page that MainOnly would refuse, yet passes:
  // application commands do not go through that check. The last one names a plugin that is not
  // registered and still gets the ACL text, so a refused page cannot find out which plugins exist.
  const std::vector<Case> cases = {
      {"own command, any window, remote page", call_of("transcribe_meeting", {}, "other", false), true, "other", ""},
      {"own command, unknown name", call_of("hide_notification"), false, nullptr, "Command hide_notification not found"},
      {"own command, case differs", call_of("Transcribe_meeting"), false, nullptr, "Command Transcribe_meeting not found"},
      {"own command, trailing blank", call_of("transcribe_meeting "), false, nullptr,
       "Command transcribe_meeting  not found"},
      {"plugin admitted", call_of("plugin:echo|say", {{"a", 1}}), true, Json{{"args", {{"a", 1}}}, {"scopes", {3}}}, ""},
      {"plugin admitted, no such command", call_of("plugin:echo|shout"), false, nullptr,
       "Command plugin:echo|shout not found"},
      {"plugin, other window", call_of("plugin:echo|say", {}, "notification"), false, nullptr,
       "Command plugin:echo|say not allowed by ACL"},
      {"plugin, remote page", call_of("plugin:echo|say", {}, "main", false), false, nullptr,
       "Command plugin:echo|say not allowed by ACL"},
      {"plugin refused before lookup", call_of("plugin:fs|exists"), false, nullptr,
       "Command plugin:fs|exists not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // route takes the call by value, so the handler moves from a copy and the table stays whole
    // for the messages.
    Reply r = route(b, c.call);
    ASSERT_EQ(r.ok(), c.ok) << r.data;
    // A success is compared by its JSON value, a failure by its text; the other column of the case
    // is not looked at.
    if (c.ok) {
      EXPECT_EQ(r.value, c.value);
    } else {
      EXPECT_EQ(r.data, c.error);
    }
  }
}

TEST(Router, DefaultCheckAdmitsOurPagesOnlyAndUnhandledKeysAreNotFound) {
  Builder b;  // no capability table yet: our own pages only
  b.service(std::make_shared<EventService>());
  FakeApp app(b);
  Router router(app, b);
  std::vector<std::string> answers;
  // Makes a new Responder for each call, because one carries a single answer. The texts are
  // gathered in the order of the calls, which the comparison below relies on.
  auto respond = [&] { return Responder([&](Reply r) { answers.push_back(r.ok() ? r.value.dump() : r.data); }); };
  router.route(call_of("plugin:event|emit_to", {{"target", "main"}, {"event", "e"}, {"payload", {1, 2}}}), respond());
  router.route(call_of("plugin:event|emit", {{"event", "e"}}, "x", false), respond());
  // The page is admitted, so this reaches the service, which misses the event name. Its text uses
  // the bare "emit", unlike the router's own errors with the full key.
  router.route(call_of("plugin:event|emit", {{"payload", 1}}), respond());
  router.route(call_of("plugin:tray|new"), respond());
  EXPECT_EQ(answers, (std::vector<std::string>{"null", "Command plugin:event|emit not allowed by ACL",
                                               "invalid args for command emit: expected {event, payload}",
                                               "Command plugin:tray|new not found"}));
  // One event for four calls: the refused and the malformed one must not have emitted anything on
  // their way to an error.
  const auto events = app.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].event, "e");
  EXPECT_EQ(events[0].payload, Json({1, 2}));
}

// Deep JSON from a page would end the process where a value is written or copied (the event
// payload's dump, the SQL value's text, an error text, the registry's argument copy): the
// body is refused when it is read, whatever the command, and the limit itself still passes.
TEST(CallBody, TextNestedDeeperThanTheLimitIsRefusedBeforeAnyCommandRuns) {
  // Nests n lists, for example "[[]]" for 2; objects does the same with keys and a 1 in the
  // middle, as in {"k":{"k":1}}.
  auto lists = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += R"({"k":)";
    return s + "1" + std::string(n, '}');
  };
  Builder b;
  b.service(std::make_shared<EventService>());
  // The body of this command is kept as text in json_text, not parsed into args. The depth check
  // has to cover it all the same, since the text may be parsed later.
  b.unparsed_json_command("append_audio_data");
  int reached = 0;
  // Takes each command that is not a plugin's and counts it, so the count tells whether a refused
  // body got through. An empty json_text means the body was parsed.
  b.on_command([&](AppHandle&, Call& call, Responder& respond) {
    ++reached;
    respond(Reply::json(call.json_text.empty() ? "parsed" : "unparsed"));
    return true;
  });
  FakeApp app(b);

  struct Case {
    const char* name;
    std::string command, body;
    std::string outcome;  // the answer's JSON text, or the error text
  };
  const std::string deep = ": the body is nested deeper than 256 levels";
  // The enclosing object counts as a level: with 255 lists inside it the depth is 256 and passes,
  // with 256 lists it is 257 and is refused. Several commands belong to plugins that are not
  // registered here, yet the depth error comes first. In the string case the escaped quote must
  // not be taken for the string's end, nor its brackets for nesting.
  const std::vector<Case> cases = {
      {"event payload, 60,000 lists", "plugin:event|emit", R"({"event":"e","payload":)" + lists(60000) + "}",
       "invalid args for command plugin:event|emit" + deep},
      {"event payload, 1,000,000 lists", "plugin:event|emit", R"({"event":"e","payload":)" + lists(1000000) + "}",
       "invalid args for command plugin:event|emit" + deep},
      {"sql values, 60,000 objects", "plugin:sql|execute",
       R"({"db":"sqlite:x.db","query":"SELECT ?","values":[)" + objects(60000) + "]}",
       "invalid args for command plugin:sql|execute" + deep},
      {"fs options, 60,000 lists", "plugin:fs|exists", R"({"path":"/x","options":)" + lists(60000) + "}",
       "invalid args for command plugin:fs|exists" + deep},
      {"extra key of any call, 1,000,000 objects", "plugin:path|resolve_directory",
       R"({"directory":1,"extra":)" + objects(1000000) + "}",
       "invalid args for command plugin:path|resolve_directory" + deep},
      {"own command, 1,000,000 lists", "transcribe_meeting", R"({"x":)" + lists(1000000) + "}",
       "invalid args for command transcribe_meeting" + deep},
      {"unparsed command, 60,000 lists", "append_audio_data", R"({"filepath":"a","audioData":)" + lists(60000) + "}",
       "invalid args for command append_audio_data" + deep},
      {"the limit itself", "own", R"({"x":)" + lists(255) + "}", R"("parsed")"},
      {"one past the limit", "own", R"({"x":)" + lists(256) + "}", "invalid args for command own" + deep},
      {"brackets inside strings do not count", "own", R"({"x":")" + std::string(1000, '[') + R"(\""})",
       R"("parsed")"},
      {"an unparsed command within the limit stays unparsed", "append_audio_data", R"({"filepath":"a"})",
       R"("unparsed")"},
      {"not JSON", "own", "{", "invalid args for command own: the body is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = reached;
    Call call = call_of(c.command);
    std::optional<Reply> got;
    Responder respond([&](Reply r) { got = std::move(r); });
    // read_call_body gives an error text or nothing. The caller has to answer with that text and
    // skip the router, as is done here, because nothing else would stop the command.
    if (auto error = read_call_body(call, c.body, "application/json", b)) {
      respond(Reply::error(*error));
    } else {
      Router(app, b).route(std::move(call), respond);
    }
    ASSERT_TRUE(got.has_value());
    // rfind with position 0 tests for a prefix without searching the rest of the text.
    const bool refused = c.outcome.rfind("invalid args", 0) == 0;
    EXPECT_EQ(got->ok() ? got->json_body() : got->data, c.outcome);
    if (refused) {
      EXPECT_EQ(reached, before) << "a refused body reached the command";
    }
  }
}

TEST(RuntimeCommands, TasksAnswerWithTheirResultOrTheTextOfTheirFailure) {
  Builder b;
  b.on_command([](AppHandle&, Call& call, Responder& respond) {
    // Copied out before the task starts, since the call belongs to the router and may be gone
    // while the task still runs.
    const auto path = call.args.value("path", "");
    // The path is a parameter, not a capture. A coroutine keeps its parameters in its own frame,
    // while the lambda object is a temporary that is gone after this statement, so a captured path
    // would dangle at the first suspension.
    respond_with_task(respond, [](std::string path) -> harkwell::rt::Task<Reply> {
      auto load = [path] {
        if (path.empty()) throw std::runtime_error("No such file");
        return path.size();
      };
      // An exception thrown in the blocking work comes out again at this co_await, leaves the task
      // and becomes the error text of the answer.
      const std::size_t size = co_await harkwell::rt::spawn_blocking(std::move(load));
      co_return Reply::json(size);
    }(path));
    return true;
  });
  FakeApp app(b);
  Router router(app, b);
  for (const auto& [args, expected] : std::vector<std::pair<Json, std::string>>{
           {{{"path", "/a/b"}}, "4"}, {Json::object(), "error: No such file"}}) {
    // The answer may come from another thread, so the test waits on a future. A second answer
    // would make set_value throw; the Responder passes on the first one alone.
    std::promise<std::string> answer;
    router.route(call_of("load", args), Responder([&](Reply r) {
                   answer.set_value(r.ok() ? r.value.dump() : "error: " + r.data);
                 }));
    EXPECT_EQ(answer.get_future().get(), expected);
  }
}

// A throw answers its call wherever the work ran, and goes no further: in the handler itself,
// in work handed to the main thread, or in work posted to the main loop that held the call
// (whose loop goes on).
TEST(RuntimeCommands, AThrowAnswersItsCallWhereverTheWorkRan) {
  Builder b;
  b.on_command([](AppHandle& app, Call& call, Responder& respond) {
    if (call.command == "in_handler") throw std::runtime_error("thrown in the handler");
    if (call.command == "on_main") {
      // The app is handed over as a parameter for the same reason as the path above. It is a
      // reference, so the app has to outlive the task.
      respond_with_task(respond, [](AppHandle& app) -> harkwell::rt::Task<Reply> {
        auto added = reply_on_main(app, []() -> Reply { throw std::runtime_error("thrown on the main thread"); });
        // The exception does not pass through the channel: it arrives as an error reply. An empty
        // result would mean that the sender went away without replying.
        auto reply = co_await added.recv();
        co_return reply ? std::move(*reply) : Reply::error("no reply");
      }(app));
      return true;
    }
    if (call.command == "in_the_loop") {
      // The throw ends the work without using respond. Once its copies are destroyed unanswered,
      // the call fails with kNoAnswerText, so the page does not get the exception's own text in
      // this case.
      post_main(std::make_shared<Alive>(), [respond] { throw std::runtime_error("thrown in the loop"); });
      return true;
    }
    return false;
  });
  FakeApp app(b);
  Router router(app, b);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"in_handler", "thrown in the handler"},
      {"on_main", "thrown on the main thread"},
      {"in_the_loop", kNoAnswerText},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    std::promise<std::string> answer;
    router.route(call_of(command, Json::object()), Responder([&](Reply r) {
                   answer.set_value(r.ok() ? r.value.dump() : r.data);
                 }));
    // Posted work runs when the main context is iterated, and no loop is running in this test.
    // FALSE makes each round return at once when nothing is pending.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(answer.get_future().get(), expected);
  }
}

TEST(Responder, FirstAnswerWinsAndAnUnansweredCallFails) {
  std::vector<std::string> got;
  {
    Responder r([&](Reply reply) { got.push_back(reply.ok() ? reply.value.dump() : "error: " + reply.data); });
    // Copies share one answer state: the 1 sent through the copy counts for r too, so its 2 is
    // dropped and r.answered() is true.
    Responder copy = r;
    copy(Reply::json(1));
    r(Reply::json(2));
    EXPECT_TRUE(r.answered());
  }
  { Responder dropped([&](Reply reply) { got.push_back("error: " + reply.data); }); }
  // Two entries for three attempts. The second one comes from the Responder destroyed without an
  // answer, which keeps a page from waiting forever on a forgotten call.
  EXPECT_EQ(got, (std::vector<std::string>{"1", std::string("error: ") + kNoAnswerText}));
}

TEST(Channel, ReadsOnlyWellFormedReferences) {
  Call call;
  call.page = "main";
  // The prefix is case-sensitive and must be followed by digits up to the end. The largest id is
  // 2^64 - 1; a missing number, a sign, a trailing letter or a value that is not a string gives no
  // channel.
  const std::vector<std::pair<Json, std::optional<std::uint64_t>>> cases = {
      {"__CHANNEL__:7", 7},         {"__CHANNEL__:18446744073709551615", 18446744073709551615ull},
      {"__CHANNEL__:", std::nullopt}, {"__CHANNEL__:7x", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt}, {"__channel__:7", std::nullopt},
      {7, std::nullopt},            {nullptr, std::nullopt},
  };
  for (const auto& [value, id] : cases) {
    SCOPED_TRACE(value.dump());
    auto ch = Channel::from_arg(value, call);
    ASSERT_EQ(ch.has_value(), id.has_value());
    if (ch) {
      EXPECT_EQ(ch->id(), *id);
      // The channel takes the page from the call, so its messages stay tied to the page load that
      // made it.
      EXPECT_EQ(ch->page(), "main");
    }
  }
}

TEST(PageLoads, AChannelMessageReachesOnlyThePageLoadThatMadeTheChannel) {
  // Maps a page load's id to its window. A first call makes an id known, and replaced() retires
  // the window's present one for good.
  PageLoads loads;
  loads.called("main", "load-1");
  loads.called("notification", "note-1");
  loads.called("main", "");  // a call without a page id changes nothing
  EXPECT_EQ(loads.window_of("load-1"), "main");
  EXPECT_EQ(loads.window_of("note-1"), "notification");
  EXPECT_EQ(loads.window_of(""), std::nullopt);

  // A reload: the earlier load's messages reach no one, also before the new page calls.
  loads.replaced("main");
  EXPECT_EQ(loads.window_of("load-1"), std::nullopt);
  loads.called("main", "load-1");  // a late call the earlier document sent does not revive it
  EXPECT_EQ(loads.window_of("load-1"), std::nullopt);
  loads.called("main", "load-2");
  EXPECT_EQ(loads.window_of("load-2"), "main");
  EXPECT_EQ(loads.window_of("load-1"), std::nullopt);
  // Reloading one window must leave the loads of the others alone.
  EXPECT_EQ(loads.window_of("note-1"), "notification");

  // A destroyed window takes its page load along.
  loads.replaced("notification");
  // A window that made no call has nothing to retire; this must pass quietly and leave "load-2" as
  // it is.
  loads.replaced("never-called");
  EXPECT_EQ(loads.window_of("note-1"), std::nullopt);
  EXPECT_EQ(loads.window_of("load-2"), "main");
}

TEST(StateRegistry, OneValuePerTypeAndSecondRegistrationStops) {
  // The type itself is the key of the registry, so a type local to this test cannot clash with one
  // registered elsewhere.
  struct RecorderState {
    int writers = 0;
  };
  Builder b;
  b.manage(std::make_shared<RecorderState>(RecorderState{2}));
  EXPECT_EQ(b.states_.get<RecorderState>().writers, 2);
  EXPECT_FALSE(b.states_.has<int>());
  // Asking for a type nobody registered is a programming error and throws; has() is the way to ask
  // first.
  EXPECT_THROW(b.states_.get<int>(), std::logic_error);
  // The second registration ends the process, so it is tried in a child process. The text is
  // matched against what the child writes to standard error.
  EXPECT_DEATH(b.manage(std::make_shared<RecorderState>()), "already managed");
}

TEST(Devhost, RequestsNeedOurHostOriginAndToken) {
  const std::string t = "s3cret-token";
  struct Case {
    const char *name, *host, *origin, *cookie, *header;
    bool allowed;
  };
  // Host, origin and token each have to pass. The host must be a loopback name with the right
  // port, an origin may be absent but must be our own if present, and the token must match in
  // full. A header takes precedence: when it is wrong, a right cookie does not help.
  const Case cases[] = {
      {"cookie", "127.0.0.1:4100", "", "a=1; harkwell_devhost_token=s3cret-token", "", true},
      {"header", "localhost:4100", "http://localhost:4100", "", "s3cret-token", true},
      {"same-origin fetch", "127.0.0.1:4100", "http://127.0.0.1:4100", "harkwell_devhost_token=s3cret-token", "", true},
      {"no token", "127.0.0.1:4100", "", "", "", false},
      {"wrong cookie", "127.0.0.1:4100", "", "harkwell_devhost_token=s3cret-tokem", "", false},
      {"token prefix", "127.0.0.1:4100", "", "harkwell_devhost_token=s3cret", "", false},
      {"wrong header wins over cookie", "127.0.0.1:4100", "", "harkwell_devhost_token=s3cret-token", "nope", false},
      {"rebinding host", "evil.example:4100", "", "harkwell_devhost_token=s3cret-token", "", false},
      {"other port", "127.0.0.1:4101", "", "harkwell_devhost_token=s3cret-token", "", false},
      {"foreign page", "127.0.0.1:4100", "http://evil.example", "harkwell_devhost_token=s3cret-token", "", false},
  };
  // The table goes through one function with a fixed token and port 4100, so a case differs from
  // the others just in what the client sends.
  for (const auto& c : cases) {
    EXPECT_EQ(devhost_request_allowed(c.host, c.origin, c.cookie, c.header, t, 4100), c.allowed) << c.name;
  }
  EXPECT_FALSE(devhost_request_allowed("127.0.0.1:4100", "", "harkwell_devhost_token=", "", "", 4100));
}

TEST(Permissions, MicrophoneIsAllowedPerOrigin) {
  PermissionStore store;
  // A new store allows nothing until an origin has been entered.
  EXPECT_FALSE(store.microphone_allowed("app://localhost/private/note"));
  store.allow_microphone("app://localhost/private/note");  // a page address: its origin counts
  // Path and query do not count, and scheme and host compare without regard to case. Another
  // scheme or an explicit port makes a different origin, even on the same host.
  const std::pair<const char*, bool> cases[] = {
      {"app://localhost/", true},       {"app://localhost/other?x=1", true}, {"APP://LocalHost/x", true},
      {"http://localhost/", false},     {"app://localhost:8080/", false},    {"asset://localhost/", false},
  };
  for (auto [page, allowed] : cases) EXPECT_EQ(store.microphone_allowed(page), allowed) << page;
  EXPECT_EQ(origin_of("http://127.0.0.1:1420/a/b#c"), "http://127.0.0.1:1420");
  // The leading blank keeps the text from being read as an address, so it comes back unchanged and
  // cannot equal the origin without the blank.
  EXPECT_EQ(origin_of(" app://localhost"), " app://localhost");
}

}  // namespace

namespace {

// Records channel messages as the transports' push side would deliver them.
class RecordingBridge final : public Bridge {
 public:
  void emit(const std::optional<std::string>&, const std::string&, const Json&) override {}
  void channel_send(const std::string& page, std::uint64_t id, const Json& message) override {
    // Messages may be sent from a thread that runs a service's task, so the list is guarded.
    std::lock_guard lock(mutex);
    sent.push_back({{"page", page}, {"id", id}, {"message", message}});
  }
  std::mutex mutex;
  Json sent = Json::array();
};

TEST(RegistryServices, ServeTheirCommandsWithChannelsBytesAndErrorTexts) {
  auto registry = std::make_shared<harkwell::services::Registry>();
  harkwell::services::register_os(*registry);
  // One handler with four outcomes, chosen by the request: raw bytes when there is a body, a
  // failure on request, progress messages through a channel, and otherwise the echo. The request
  // is taken by value, so it lives in the coroutine's frame across suspensions.
  registry->add("plugin:fs|probe", [](harkwell::services::Request r, harkwell::services::ServiceContext&)
                                       -> harkwell::rt::Task<harkwell::services::Response> {
    // The header is joined on as it arrived: "%2Fa" comes back undecoded, so decoding is left to
    // the command that uses it.
    if (r.body) co_return harkwell::services::Response::raw(*r.body + "|" + r.headers["path"]);
    if (r.args.value("fail", false)) throw harkwell::services::ServiceError("forbidden path: /etc/passwd");
    // Yields a sink when the argument is a channel reference. Both messages go out before the
    // answer, in this order.
    if (auto sink = r.channel(r.args["progress"])) {
      (*sink)({{"progress", 1}});
      (*sink)({{"progress", 2}});
    }
    Json keys = Json::array();
    for (auto k : r.scope_keys) keys.push_back(k);
    co_return harkwell::services::Response::json({{"args", r.args}, {"scopes", keys}});
  });
  auto context = std::make_shared<harkwell::services::ServiceContext>();
  Builder b;
  // The two services share one registry, but each answers for its own plugin name. That is why
  // "plugin:os|probe" is not found although "plugin:fs|probe" exists.
  for (const char* name : {"fs", "os"}) b.service(std::make_shared<RegistryService>(name, registry, context));
  FakeApp app(b);
  Router router(app, b);
  auto bridge = std::make_shared<RecordingBridge>();

  auto ask = [&](Call call) {
    call.bridge = bridge;
    call.page = "main";
    call.scope_keys.clear();
    std::promise<std::string> answer;
    router.route(std::move(call), Responder([&](Reply r) {
                   answer.set_value(r.kind == Reply::Kind::Error   ? "error: " + r.data
                                    : r.kind == Reply::Kind::Bytes ? "bytes: " + r.data
                                                                   : r.value.dump());
                 }));
    // Waits for the answer, so the calls run one after another and their channel messages cannot
    // mix.
    return answer.get_future().get();
  };
  // A raw body comes with null arguments. The accented letter takes two bytes in UTF-8 and shows
  // that the bytes pass through unaltered.
  Call bytes = call_of("plugin:fs|probe", nullptr);
  bytes.raw_body = "héllo";
  bytes.headers["path"] = "%2Fa";
  const std::vector<std::pair<Call, std::string>> cases = {
      {call_of("plugin:os|platform"), R"("linux")"},
      {call_of("plugin:fs|probe", {{"progress", "__CHANNEL__:5"}}),
       R"({"args":{"progress":"__CHANNEL__:5"},"scopes":[]})"},
      {call_of("plugin:fs|probe", {{"fail", true}}), "error: forbidden path: /etc/passwd"},
      {bytes, "bytes: héllo|%2Fa"},
      {call_of("plugin:fs|missing"), "error: Command plugin:fs|missing not found"},
      {call_of("plugin:os|probe"), "error: Command plugin:os|probe not found"},
  };
  for (const auto& [call, expected] : cases) EXPECT_EQ(ask(call), expected) << call.command;
  // Read without the lock: the one call with a channel has been answered by now, and it sent its
  // messages before answering.
  EXPECT_EQ(bridge->sent, Json::parse(R"([{"page":"main","id":5,"message":{"progress":1}},
                                          {"page":"main","id":5,"message":{"progress":2}}])"));
}

}  // namespace

namespace {

TEST(ProcessLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // A limit already at or below 64 would leave nothing to raise, and an infinite one has no number
  // to compare with.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 64) GTEST_SKIP() << "no finite hard limit above 64";
  rlimit low = before;
  // Lowers the soft limit and leaves the hard one, which a process without privileges could not
  // raise again. The saved values are put back at the end, as other tests share this process.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(raise_descriptor_limit(), static_cast<long>(before.rlim_max));
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace

namespace {

// A large block freed must not raise the size from which blocks are mapped on their own:
// blocks below it would then stay in the heap when freed, and the heap keep twice that free.
// Checked in a fresh process, whose heap has no free block as large.
TEST(ProcessLimits, LargeBlocksStayMappedAfterALargerOneIsFreed) {
  // This style starts the test program anew for the child, where a plain fork would copy the
  // parent's heap with its free blocks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // By default glibc raises its mapping threshold when a mapped block is freed, so freeing 31 MiB
  // would put a later 24 MiB block in the heap. hblks counts the mapped blocks: one more after the
  // second malloc means that block got its own mapping, and the child exits with 0. The volatile
  // pointers keep the compiler from dropping the unused allocations.
  EXPECT_EXIT(
      {
        limit_heap_retention();
        void* volatile larger = std::malloc(31 << 20);
        std::free(larger);
        const std::size_t mapped = mallinfo2().hblks;
        void* volatile block = std::malloc(24 << 20);
        const bool own_mapping = mallinfo2().hblks == mapped + 1;
        std::free(block);
        std::_Exit(own_mapping ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each mapping in smaps has a header line followed by its fields, so the first "Rss:" after the
// "[heap]" header belongs to the heap. From "Rss:    1234 kB" it reads 1234. Without such a
// mapping the result is 0. Blocks mapped on their own are not counted.
std::size_t heap_resident_kib() {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool heap = false;
  while (std::getline(in, line)) {
    if (line.find(" [heap]") != std::string::npos) heap = true;
    else if (heap && line.rfind("Rss:", 0) == 0) return std::strtoull(line.c_str() + 4, nullptr, 10);
  }
  return 0;
}

// The arguments of a large body are many small blocks; one block still in use above them
// keeps the heap from shrinking, so their pages go back only when the call is done. Answers
// 0 when they did; says why not on standard error.
int large_body_arguments_go_back() {
  // Comes first, so that the setting is in force before the app and the arguments are allocated.
  limit_heap_retention();
  Builder b;
  FakeApp app(b);
  Router router(app, b);
  Call call = call_of("unknown_command");
  // 300,000 strings in one array, each with a heap block of its own. The body text is a temporary
  // and is gone after this statement, so it does not count in the measurement. A refused body ends
  // the helper with 2.
  if (read_call_body(call, Json(std::vector<std::string>(300000, "word ")).dump(), "application/json", b)) return 2;
  // Small blocks until one comes from above the arguments.
  const void* last_arg = call.args.back().get_ptr<const std::string*>();
  std::vector<char*> pins;
  // The allocator may fill free gaps lower down first, so blocks are taken until one lies above
  // that string. The cap of 100,000 ends the search if none does, which gives 3.
  do pins.push_back(new char[100]);
  while (pins.back() < last_arg && pins.size() < 100000);
  if (static_cast<const void*>(pins.back()) <= last_arg) {
    std::fprintf(stderr, "no small block above the arguments\n");
    return 3;
  }
  const std::size_t with_args = heap_resident_kib();
  std::optional<Reply> got;
  // The command is unknown, so an error comes back, and moving the call in lets its arguments be
  // freed once it is done.
  router.route(std::move(call), Responder([&](Reply r) { got = std::move(r); }));
  if (!got) return 4;
  std::size_t now = heap_resident_kib();
  // Polls for up to 500 * 10 ms = 5 s, since the memory may go back shortly after the answer. The
  // 8 MiB margin is below what the strings occupy and well above small changes in the heap. It is
  // added to now, not taken from with_args, because unsigned subtraction could wrap.
  for (int i = 0; i < 500 && now + 8 * 1024 > with_args; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = heap_resident_kib();
  }
  // Freed after the last measurement. Released earlier, they would let the heap shrink from its
  // top and the test would pass without the pages being handed back from the middle.
  for (char* p : pins) delete[] p;
  if (now + 8 * 1024 < with_args) return 0;
  std::fprintf(stderr, "KiB of the heap resident: %zu with the arguments, %zu after the call\n", with_args, now);
  return 1;
}

// In a fresh process: the heap setting is the process's, and must not change the allocator
// for the tests that run after this one.
TEST(Router, ALargeBodysArgumentsGoBackToTheSystemAfterTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The helper's result becomes the exit code: 0 passes, 1 means the pages stayed, and 2 to 4 mean
  // that the setup or the answer failed.
  EXPECT_EXIT(std::_Exit(large_body_arguments_go_back()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
