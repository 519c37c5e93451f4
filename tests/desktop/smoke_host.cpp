// A small application on the desktop layer, driven by its own page, for the smoke test.
// It prints one line per step; the test reads them (and starts a second instance when asked).
//
//   page loads -> microphone refused, then allowed for our origin -> reload -> microphone
//   opened -> smoke_ping (answer + 3 channel messages) -> smoke_step (page reports what
//   it got, asset reads) -> window closed (must only hide) -> "ready for second instance"
//   -> a second process hands "harkwell://open/note" over -> window shown again ->
//   event "smoke-quit" -> page calls smoke_quit -> exit code 0.
#include "platform/desktop/desktop.h"
#include "platform/desktop/task.h"
#include "tests/support/page_host.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <map>

using namespace harkwell::desktop;
using harkwell::test_support::run_page;
using harkwell::test_support::say;

namespace {

// Runs a GTK application on a built-in page that calls back into it, so that calls, channel
// messages and window changes can be followed from the printed lines. main fills a Builder with
// the window, icon, services, asset scope and callbacks, then hands it to run_page together with
// the page. The script sets the pace: its smoke_step call carries what it collected, and the host
// then closes the window and invites a second process. That process's arguments arrive in the
// single-instance callback, which emits the event the script answers with smoke_quit.
const char* kPage = R"html(<!doctype html>
<html><head><title>smoke</title></head><body><h1>smoke</h1><script>
(async () => {
  const d = window.__DESKTOP__;
  const got = [];
  const ch = new d.core.Channel((m) => got.push(m));
  const answer = await d.core.invoke('smoke_ping', { n: 41, progress: ch });
  let failure = '';
  try { await d.core.invoke('no_such_command'); } catch (e) { failure = e; }
  const read = async (path, range) => {
    const r = await fetch(d.core.convertFileSrc(path), { headers: range ? { Range: range } : {} });
    return { status: r.status, body: r.ok ? await r.text() : '' };
  };
  const raw = await d.core.invoke('smoke_bytes', new Uint8Array([1, 2, 250]), { headers: { path: '%2Ftmp%2Fn.md', options: '{"a":1}' } });
  const bytes = Array.from(new Uint8Array(raw));
  const mic = async () => {
    try {
      const s = await navigator.mediaDevices.getUserMedia({ audio: true });
      s.getTracks().forEach((t) => t.stop());
      return 'granted';
    } catch (e) {
      return e.name;
    }
  };
  // First load: the microphone is refused until our origin is allowed; the page then
  // reloads (a refusal holds for the rest of a document) and opens it.
  if (!sessionStorage.getItem('micBefore')) {
    sessionStorage.setItem('micBefore', await mic());
    await d.core.invoke('smoke_allow_mic');
    location.reload();
    return;
  }
  const micBefore = sessionStorage.getItem('micBefore');
  const microphone = await mic();
  const assets = [await read(d.settings.asset, 'bytes=2-5'), await read(d.settings.asset), await read('/etc/hostname')];
  await d.event.listen('smoke-quit', () => d.core.invoke('smoke_quit'));
  await d.core.invoke('smoke_step', { answer, got, failure, bytes, micBefore, microphone, assets, platform: d.platform, label: d.window.label });
})().catch((e) => window.__DESKTOP__.core.invoke('smoke_step', { error: String(e) }));
</script></body></html>)html";

}  // namespace

int main(int argc, char** argv) {
  const char* asset = std::getenv("SMOKE_ASSET");  // a file whose folder is the asset scope
  Builder b;
  b.identity({"Smoke", "1.0.0", "org.harkwell.smoke"});
  WindowConfig w;
  w.label = "main";
  w.width = 640;
  w.height = 480;
  w.min_width = 320;
  w.min_height = 240;
  w.theme = Theme::Light;
  b.window(w);
  b.public_settings({{"asset", asset ? asset : ""}});
  // The list sets the first pixel's four bytes; the other 20 of the 24 are zero. Static storage
  // keeps the bytes in place for the life of the process.
  static const std::uint8_t icon[3 * 2 * 4] = {255, 0, 0, 255};  // 3x2, one red pixel
  b.default_window_icon(icon, 3, 2);
  b.service(std::make_shared<SingleInstanceService>([](AppHandle& app, const std::vector<std::string>& args,
                                                       const std::string& cwd) {
    std::string joined;
    // Starts at 1 to leave out args[0]. The space goes in from the second item on, so {host, a, b}
    // gives "a b".
    for (std::size_t i = 1; i < args.size(); ++i) joined += (i > 1 ? " " : "") + args[i];
    say("second instance: " + joined + " (cwd given: " + (cwd.empty() ? "no" : "yes") + ")");
    if (Window* main = app.window("main")) {
      main->show();
      main->set_focus();
      main->unminimize();
      say(std::string("visible after hand-over: ") + (main->is_visible() ? "yes" : "no"));
    }
    // The page registers its listener for this event before it calls smoke_step, and the line that
    // invites a second process follows that call, so the listener is in place by then.
    app.emit("smoke-quit", nullptr);
  }));
  b.service(std::make_shared<EventService>());
  // The scope check below is an exact comparison, so links and dots in the folder's path are
  // resolved first.
  const std::filesystem::path scope = asset ? std::filesystem::weakly_canonical(std::filesystem::path(asset).parent_path())
                                            : std::filesystem::path("/nonexistent");
  // Admits direct children only: with the scope /a, /a/x passes and /a/b/x does not.
  b.asset_scope([scope](const std::filesystem::path& p) { return p.parent_path() == scope; });
  b.on_window_event([](AppHandle&, Window& window, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested) return;
    // Cancelling the close keeps the window object, which the hand-over callback and smoke_step
    // still look up by label.
    event.prevent_close();
    window.hide();
  });
  b.on_quit([] { say("quit hook"); });
  b.on_command([](AppHandle& app, Call& call, Responder& respond) {
    if (call.command == "smoke_ping") {
      say("ping from window " + call.window_label + (call.origin.local ? " (local page)" : " (remote page)"));
      if (auto ch = Channel::from_arg(call.args["progress"], call)) {
        for (int i = 1; i <= 3; ++i) ch->send({{"step", i}});
      }
      // Answered by a task on the runtime, after work on its blocking pool.
      const int n = call.args.value("n", 0);
      // n is a parameter and not a capture: parameters are copied into the coroutine's frame,
      // while captures stay in the closure, a temporary that is gone when the task resumes after
      // co_await. For n = 41 the page gets 42.
      respond_with_task(respond, [](int n) -> harkwell::rt::Task<Reply> {
        auto add = [n] { return n + 1; };
        const int value = co_await harkwell::rt::spawn_blocking(std::move(add));
        co_return Reply::json({{"n", value}});
      }(n));
      return true;
    }
    if (call.command == "smoke_allow_mic") {
      app.permissions().allow_microphone(app.window("main")->url());
      respond(Reply::json(nullptr));
      return true;
    }
    if (call.command == "smoke_bytes") {
      say("bytes call: " + std::to_string(call.raw_body ? call.raw_body->size() : 0) + " bytes, args " +
          call.args.dump() + ", path " + call.headers["path"] + ", options " + call.headers["options"]);
      const std::string body = call.raw_body.value_or("");
      // The page sends 1, 2, 250 and must get back 250, 2, 1. The byte 250 never occurs in valid
      // UTF-8, so a detour through text would show.
      std::string reversed(body.rbegin(), body.rend());
      respond(Reply::bytes(reversed));
      return true;
    }
    if (call.command == "smoke_step") {
      say("page reported: " + call.args.dump());
      respond(Reply::json(nullptr));
      app.run_on_main([&app] {
        Window* main = app.window("main");
        // Raises the close request that the window callback turns into a hide, so main can still
        // be used below.
        main->close();
        GList* icons = gtk_window_get_default_icon_list();
        if (icons) {
          auto* first = GDK_PIXBUF(icons->data);
          say("default icon: " + std::to_string(gdk_pixbuf_get_width(first)) + "x" +
              std::to_string(gdk_pixbuf_get_height(first)));
        }
        // Frees the list nodes only; the pixbufs still belong to GTK. A null list is allowed.
        g_list_free(icons);
        say(std::string("native window title: ") + gtk_window_get_title(GTK_WINDOW(main->native_handle())));
        say(std::string("after close: ") + (app.window("main") ? "kept" : "gone") + ", visible " +
            (main->is_visible() ? "yes" : "no"));
        say("ready for second instance");
      });
      return true;
    }
    if (call.command == "smoke_quit") {
      respond(Reply::json(nullptr));
      app.run_on_main([&app] { app.exit(0); });
      return true;
    }
    // False means the command is not known here; the page's call of no_such_command ends this way
    // and is rejected.
    return false;
  });
  return run_page(b, kPage, argc, argv);
}
