// Notifications against a private session bus with a stand-in notification server.
#include "tests/services/support.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// POSIX requires the program to declare this variable itself. It goes to posix_spawnp so that the
// daemon inherits the test's environment.
extern char** environ;

namespace harkwell::services::testing {
namespace {

// GDBus checks incoming calls against this description before on_call runs, so on_call can read
// the arguments of Notify by index without testing their types.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// A dbus-daemon of our own and a notification server on it that records what it gets.
class SessionBus {
 public:
  SessionBus() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // --nofork keeps the daemon in the spawned process, so daemon_ stays the right pid for kill
    // and waitpid. The address goes to descriptor 1, which is the pipe.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    if (posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("cannot start dbus-daemon");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The daemon keeps its end of the pipe open while it runs, so the read stops at the newline
    // instead of waiting for end of file. If the daemon exits early, the read ends only because
    // the parent has closed its own write end.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(out[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");

    // The thread needs address_, so it starts after the read. Waiting for ready_ means no test can
    // send before the server owns its name, and the predicate covers a wake-up sent before the
    // wait begins.
    server_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
  }

  // Takes things down in reverse: the loop ends, serve() releases its connection while the bus
  // still exists, and then the daemon is stopped and reaped so no zombie remains.
  ~SessionBus() {
    if (loop_) g_main_loop_quit(loop_);
    server_.join();
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }

  const std::string& address() const { return address_; }

  std::vector<std::string> notified() {
    // Returns a copy, because on_call may append on the server thread while the caller is still
    // reading.
    std::lock_guard lock(mutex_);
    return notified_;
  }

  // The id the last notification got, and the client that sent it.
  guint32 last_id() {
    // next_id_ is the id to hand out next: after the first Notify it is 2 and this gives 1. Before
    // any Notify the result is 0.
    std::lock_guard lock(mutex_);
    return next_id_ - 1;
  }

  // A signal of the server to the client that sent the last notification.
  void signal(const char* name, GVariant* params) {
    // Naming the client as destination makes this a unicast signal. A floating params, as
    // g_variant_new returns it, is consumed by the emit call, so callers don't unref it.
    std::string client;
    {
      std::lock_guard lock(mutex_);
      client = client_;
    }
    g_dbus_connection_emit_signal(bus_, client.c_str(), "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", name, params, nullptr);
  }

 private:
  void serve() {
    // GDBus delivers method calls in the context that was the thread default when the object was
    // registered. Pushing a private one first makes on_call run on this thread, whatever the test
    // thread is doing.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* error = nullptr;
    GDBusConnection* bus = bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&SessionBus::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The object is registered before the name is requested, so a client that finds the name also
    // finds the object. The call is synchronous, so the bus has answered before ready_ is set.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    if (reply) g_variant_unref(reply);
    loop_ = g_main_loop_new(ctx, FALSE);
    {
      // loop_ and bus_ are written before this lock is taken, so the constructor's wait on the
      // same mutex also makes them visible to the test thread. Calls that arrive before the loop
      // runs wait in ctx.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer user) {
    // The pointer is the one given at registration. Each branch answers the invocation, since a
    // caller left without a reply would wait until its timeout.
    auto* self = static_cast<SessionBus*>(user);
    const std::string m = method;
    if (m == "GetCapabilities") {
      const char* caps[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
    } else if (m == "Notify") {
      const char *app, *icon, *summary, *body;
      guint32 replaces;
      // "&s" borrows the text from params instead of copying it, so these pointers must not
      // outlive params. The strings built for notified_ are copies.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      guint32 id;
      {
        // The record is stored before the reply goes out, so a client that has its reply can rely
        // on notified() holding the entry. Sender and id change under one lock, which keeps
        // signal() and last_id() on the same notification.
        std::lock_guard lock(self->mutex_);
        self->notified_.push_back(std::string(app) + "|" + summary + "|" + body);
        self->client_ = g_dbus_method_invocation_get_sender(invocation);
        id = self->next_id_++;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else {
      // Only CloseNotification gets here, as GDBus rejects methods that kInterface doesn't list.
      // It has no out argument, so the reply is empty.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  pid_t daemon_ = 0;
  std::string address_;
  std::thread server_;
  GMainLoop* loop_ = nullptr;
  // Guards ready_, notified_, client_ and next_id_, which the server thread writes and the test
  // thread reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::vector<std::string> notified_;
  GDBusConnection* bus_ = nullptr;
  std::string client_;
  guint32 next_id_ = 1;
};

// libnotify keeps its first session-bus connection for the life of the process: every test
// here uses the same bus.
SessionBus& shared_bus() {
  // Started on the first call and kept until the process exits. The variable is set again on every
  // call, which restores it after a test has cleared it.
  static SessionBus bus;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  return bus;
}

// Runs the main loop (where the server's signals arrive) until `done` or 10 s.
template <class F>
bool run_until(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Handles everything pending without blocking, then sleeps briefly so that the wait doesn't
    // spin.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(ServicesTest, NotifyReachesTheSessionNotificationServer) {
  SessionBus& bus = shared_bus();
  ASSERT_TRUE(call("plugin:notification|notify", {{"options", {{"title", "Standup"}, {"body", "Starts in 1 minute"}}}})
                  .ok());
  // Comparing the whole list requires that nothing was sent to the shared bus earlier in this
  // process. The later checks look only at back().
  EXPECT_EQ(bus.notified(), std::vector<std::string>{"Harkwell|Standup|Starts in 1 minute"});
  // The server reads markup in bodies: a hostile meeting title arrives as text.
  ASSERT_TRUE(call("plugin:notification|notify",
                   {{"options", {{"title", "Meeting is live in 1 min!"}, {"body", "Title: <a href=\"https://x.example\">A & B</a><img src=x>"}}}})
                  .ok());
  EXPECT_EQ(bus.notified().back(),
            "Harkwell|Meeting is live in 1 min!|Title: &lt;a href=&quot;https://x.example&quot;&gt;A &amp; B&lt;/a&gt;&lt;img src=x&gt;");
  // The application's own notice goes the same way, from a thread of its own.
  std::thread([] { show_notification("Harkwell", "The meeting is still being recorded", "Stop <it> & go"); }).join();
  EXPECT_EQ(bus.notified().back(), "Harkwell|The meeting is still being recorded|Stop &lt;it&gt; &amp; go");
}

// A notification with a click channel holds it (and itself) only until it is clicked, closed
// or its click window ends: the page's channel hears once, and nothing is kept after.
TEST_F(ServicesTest, NotificationClickChannelsAreReleasedOnceClickedClosedOrExpired) {
  SessionBus& bus = shared_bus();
  // `end` brings the notification to its end and `last` is the one message the channel should
  // hear. The default window of a minute outlasts the 10 s of run_until, so the clicked and closed
  // cases can't pass through expiry.
  struct Case {
    const char* name;
    std::function<void(guint32 id)> end;
    Json last;
    std::chrono::milliseconds window = std::chrono::minutes(1);
  };
  const std::vector<Case> cases = {
      {"clicked", [&](guint32 id) { bus.signal("ActionInvoked", g_variant_new("(us)", id, "default")); },
       Json{{"action", "default"}}},
      {"closed", [&](guint32 id) { bus.signal("NotificationClosed", g_variant_new("(uu)", id, 2u)); },
       Json{{"closed", true}}},
      {"never closed by the server", [](guint32) {}, Json{{"closed", true}}, std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context.notification_click_window = c.window;
    auto heard = std::make_shared<std::vector<Json>>();
    auto token = std::make_shared<int>(0);  // held by the channel's sink alone
    std::weak_ptr<int> held = token;
    channel = [heard, token](const Json&) -> std::optional<ChannelSink> {
      return ChannelSink([heard, token](const Json& m) { heard->push_back(m); });
    };
    ASSERT_TRUE(call("plugin:notification|notify", {{"options", {{"title", "Meeting is live in 1 min!"}}}, {"onClick", 1}}).ok());
    // The factory lambda and the test each own a copy of token. Dropping both leaves the sink as
    // its only owner, so `held` expires exactly when the sink is destroyed.
    channel = nullptr;
    token.reset();
    ASSERT_FALSE(held.expired()) << "the channel was let go before anything happened";
    c.end(bus.last_id());
    EXPECT_TRUE(run_until([&] { return held.expired(); })) << "the channel is still held";
    // The list must hold exactly one message, so a click also reported as a close would fail. With
    // the sink already gone, nothing can be added after this check.
    EXPECT_EQ(*heard, std::vector<Json>{c.last});
  }
}

TEST_F(ServicesTest, NotificationsWithoutASessionBusFailClearly) {
  EXPECT_EQ(call("plugin:notification|is_permission_granted").json(), true);
  EXPECT_EQ(call("plugin:notification|request_permission").json(), "granted");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  // D-Bus clients may fall back to a socket in XDG_RUNTIME_DIR when no address is set. Pointing it
  // at the test's own folder keeps a real desktop bus out of reach.
  EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "Meeting"}, {"body", "in 1 minute"}}}}).error(),
            "failed to show notification: no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  // The direct call must throw the same text that the command reports. Returning normally counts
  // as a failure.
  try {
    show_notification("Harkwell", "Recording", "goes on");
    ADD_FAILURE() << "shown without a session bus";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "failed to show notification: no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  }
}

}  // namespace
}  // namespace harkwell::services::testing
