/*
 * Runs the application in GTK windows with WebKit views. Pages load through the app scheme, call
 * commands through ipc and read local files through asset; events and channel messages go back as
 * scripts evaluated in the view. GTK and WebKit objects are used on the main thread, and work from
 * elsewhere is posted there. Destroying a window's widget is what removes its entry from the
 * window map, so the teardown paths all go through the widget's destroy signal. DesktopApp::run()
 * fixes the order of start and end.
 */
#include "platform/desktop/desktop.h"
#include "platform/desktop/app_base.h"

#include "platform/desktop/asset.h"
#include "platform/desktop/web_policy.h"
#include "platform/desktop/window_services.h"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include <unistd.h>

namespace harkwell::desktop {

namespace {

constexpr const char* kAppOrigin = "app://localhost";

// A window's web process that ends this often within this time is not started again.
constexpr std::size_t kWebProcessEndsBeforeGivingUp = 3;
constexpr auto kWebProcessEndWindow = std::chrono::minutes(1);

// Set only by the real-window tests (WebKitWebDriver passes it on to the process it starts):
// the web context then accepts an automation session. A normal start never sets it.
bool automation_mode() {
  const char* v = g_getenv("HARKWELL_AUTOMATION");
  return v && std::strcmp(v, "1") == 0;
}

// The guard makes the script do nothing in a document that has no bridge. Invalid UTF-8 in a
// message is replaced, where the default setting of dump() would throw.
std::string dispatch_script(const Json& message) {
  return "window.__DESKTOP__ && window.__DESKTOP__.__dispatch(" +
         message.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
}

std::string url_path_of(const char* uri, std::string_view scheme_prefix) {
  std::string_view u(uri ? uri : "");
  if (u.substr(0, scheme_prefix.size()) == scheme_prefix) u.remove_prefix(scheme_prefix.size());
  auto end = u.find_first_of("?#");
  if (end != std::string_view::npos) u = u.substr(0, end);
  return std::string(u);
}

// Answers a request from bytes in memory. The caller keeps its reference to body; the stream and
// the response made here are released at the end, since the request holds what it still needs.
void finish(WebKitURISchemeRequest* request, int status, const std::string& mime, GBytes* body,
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Pages live at the app scheme, so their requests to ipc and asset are cross-origin; without
  // these two headers their scripts could not read the answer or its headers.
  soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(h, "Access-Control-Expose-Headers", "*");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  // Pages read the type from the headers (set_content_type alone does not put it there).
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_text(WebKitURISchemeRequest* request, int status, const std::string& mime, std::string text,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  // The text moves to the heap and the GBytes points into it without a copy. WebKit may still be
  // reading after this function returns, so the string is deleted only when the last reference to
  // the bytes goes.
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  finish(request, status, mime, bytes, headers);
  g_bytes_unref(bytes);
}

class DesktopApp;

// One window and its view. DesktopApp's map owns this object, while GTK owns the widgets;
// create_window fills in both pointers. When the widget is destroyed, its signal erases the map
// entry and with it this object, so do not touch a window after close() or destroy() has ended it.
class GtkAppWindow final : public Window {
 public:
  GtkAppWindow(DesktopApp& app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  const std::string& label() const override { return config_.label; }
  void show() override {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void hide() override { gtk_widget_hide(window_); }
  void set_focus() override { gtk_window_present(GTK_WINDOW(window_)); }
  void unminimize() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
  void minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
  void close() override;
  // Goes straight to the widget, so the handler for CloseRequested is not asked and cannot prevent
  // it.
  void destroy() override { gtk_widget_destroy(window_); }
  bool is_visible() const override { return gtk_widget_get_visible(window_); }
  std::string url() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }
  void* native_handle() const override { return window_; }

  DesktopApp& app_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // When the web process ended, oldest first; on_web_process_ended drops entries older than
  // kWebProcessEndWindow.
  std::deque<std::chrono::steady_clock::time_point> web_process_ends_;
};

// The way back from the application to its pages. Calls carry a shared pointer to it, so it can
// outlive the application; the Alive flag then keeps posted work from using app_.
class DesktopBridge final : public Bridge {
 public:
  DesktopBridge(DesktopApp& app, std::shared_ptr<Alive> alive) : app_(app), alive_(std::move(alive)) {}
  void emit(const std::optional<std::string>& target, const std::string& event, const Json& payload) override;
  void channel_send(const std::string& page, std::uint64_t id, const Json& message) override;

 private:
  DesktopApp& app_;
  std::shared_ptr<Alive> alive_;
};

class DesktopApp final : public AppBase<GtkAppWindow> {
 public:
  DesktopApp(Builder& builder, DesktopOptions options)
      : AppBase(builder, std::move(options.args)), ui_(std::move(options.ui)) {}

  // The order matters: the shared members (the windows among them) go only after this
  // class's own, but a toolkit window's signals reach this class (its page load, the
  // bridge's lookups) until the widget is gone. So any widget still there goes first, here;
  // run() has normally destroyed them all already.
  ~DesktopApp() override {
    // Set before the widgets go, so that the destroy signals do not call the window and page
    // handlers during teardown.
    quitting_ = true;
    destroy_windows();
  }

  bool headless() const override { return false; }
  void emit(const std::string& event, const Json& payload) override { bridge_->emit(std::nullopt, event, payload); }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    bridge_->emit(label, event, payload);
  }
  void exit(int code) override {
    exit_code_ = code;
    quitting_ = true;
    destroy_windows();
    // Destroying the last window has already cleared the flag and left the loop, so this does not
    // quit twice. Before the loop starts only the code and quitting_ are set, and run() then skips
    // gtk_main().
    if (loop_running_) gtk_main_quit();
  }

  int run();

  // Called by the window's signals.
  bool on_close_request(GtkAppWindow& w) {
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    // Without a handler nothing prevents the close and the result is false. True means that the
    // window stays.
    if (builder_.window_event_handler_) builder_.window_event_handler_(*this, w, event);
    return event.close_prevented;
  }
  void on_loaded(GtkAppWindow& w) {
    WindowEvent event{WindowEvent::Kind::Loaded};
    if (builder_.window_event_handler_ && !quitting_) builder_.window_event_handler_(*this, w, event);
  }
  void on_destroyed(GtkAppWindow& w) {
    WindowEvent event{WindowEvent::Kind::Destroyed};
    if (builder_.window_event_handler_ && !quitting_) builder_.window_event_handler_(*this, w, event);
    // Must come before the erase, which frees w and the label read here.
    page_replaced(w.config_.label);
    windows_.erase(w.config_.label);  // w is gone from here on
    // The last window to go ends the main loop, and with it the application.
    if (windows_.empty() && loop_running_) {
      loop_running_ = false;
      gtk_main_quit();
    }
  }

  // The window's page load is gone (another document, its web process ended, the window
  // destroyed): whatever it started is told, unless the whole application is quitting.
  void page_replaced(const std::string& label) {
    auto page = page_loads_.replaced(label);
    if (page && !quitting_ && builder_.page_gone_handler_) builder_.page_gone_handler_(*this, *page);
  }

  // The window's web process ended (a crash, out of memory, killed): whatever its page
  // started is told, the tray's menu (which belonged to that page) offers a native Quit, and
  // the application is loaded again from its start page. A web process that keeps ending
  // gets a message instead of another start.
  void on_web_process_ended(GtkAppWindow& w, WebKitWebProcessTerminationReason reason) {
    page_replaced(w.label());
    if (quitting_) return;
    // Gives null when there is no tray service, and the step is skipped.
    if (auto tray = std::dynamic_pointer_cast<TrayService>(service("tray")))
      tray->offer_native_quit([this] { exit(0); });
    const auto now = std::chrono::steady_clock::now();
    auto& ends = w.web_process_ends_;
    // Ends at 0, 50 and 70 seconds: at 70 the first is too old, two remain and the page is loaded
    // again. Another at 90 leaves 50, 70 and 90, which makes three, and the window is given up.
    ends.push_back(now);
    while (!ends.empty() && now - ends.front() > kWebProcessEndWindow) ends.pop_front();
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "ended";
    if (ends.size() < kWebProcessEndsBeforeGivingUp) {
      std::fprintf(stderr, "The window's web process %s: loading the application again.\n", why);
      webkit_web_view_load_uri(w.view_, start_address(w.config_).c_str());
      return;
    }
    std::fprintf(stderr, "The window's web process %s %zu times within a minute: it is not started again.\n", why,
                 ends.size());
    show_gave_up_dialog(w);
  }

  // Finds the window by its view pointer; null when the view belongs to none of ours, which leaves
  // a call with an empty window label.
  GtkAppWindow* window_of(WebKitWebView* view) {
    for (auto& [label, w] : windows_)
      if (w->view_ == view) return w.get();
    return nullptr;
  }

  // Starts the script and does not wait. No callback is given, so its result and any error in it
  // are dropped. It runs in the page's own script world, where window.__DESKTOP__ is visible.
  void eval_in(GtkAppWindow& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

 private:
  friend class DesktopBridge;
  void create_context();
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  void create_window(const WindowConfig& config);
  void on_app_request(WebKitURISchemeRequest* request);
  void on_ipc_request(WebKitURISchemeRequest* request);
  void on_asset_request(WebKitURISchemeRequest* request);

  // An entry page is loaded by its folder's address: client-side routers read the path as
  // a route, and "/index.html" is none.
  static std::string start_address(const WindowConfig& config) {
    std::string page = config.page;
    while (!page.empty() && page.front() == '/') page.erase(0, 1);
    if (page == "index.html" || page.ends_with("/index.html")) page.resize(page.size() - std::strlen("index.html"));
    return std::string(kAppOrigin) + "/" + page;
  }

  void show_gave_up_dialog(GtkAppWindow& w) {
    // One dialog at a time; the destroy handler below clears the pointer, so a later one can be
    // shown.
    if (gave_up_dialog_) return;
    gtk_window_present(GTK_WINDOW(w.window_));
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(w.window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
        "Harkwell's window keeps stopping");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog),
        "Its page ended %zu times within a minute, so it is not loaded again. Your meetings and their recordings "
        "are kept. Quit, then start Harkwell again.",
        kWebProcessEndsBeforeGivingUp);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", GTK_RESPONSE_CLOSE);
    gtk_window_set_title(GTK_WINDOW(dialog), "Harkwell");
    gave_up_dialog_ = dialog;
    // GTK also sends a response when the dialog is closed from its title bar, so closing it quits
    // just as the button does.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer self) {
                       static_cast<DesktopApp*>(self)->exit(0);
                     }),
                     this);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<DesktopApp*>(self)->gave_up_dialog_ = nullptr;
                     }),
                     this);
    gtk_widget_show_all(dialog);
  }

  void destroy_windows() {
    // The widgets are collected first because each destroy runs on_destroyed at once, which erases
    // from windows_ and would invalidate an iterator over it.
    std::vector<GtkWidget*> widgets;
    for (auto& [label, w] : windows_) widgets.push_back(w->window_);
    for (auto* widget : widgets) gtk_widget_destroy(widget);
  }

  std::shared_ptr<const UiFileProvider> ui_;
  // Uses alive_ from the base class, which is constructed before the members here.
  std::shared_ptr<DesktopBridge> bridge_ = std::make_shared<DesktopBridge>(*this, alive_);
  PageLoads page_loads_;
  // Null until create_context(); run() releases it after the windows are gone.
  WebKitWebContext* context_ = nullptr;
  GtkWidget* gave_up_dialog_ = nullptr;
  int exit_code_ = 0;
  // True only while gtk_main() runs and nobody has asked it to stop; guards the calls to
  // gtk_main_quit().
  bool loop_running_ = false;
  bool quitting_ = false;
};

void GtkAppWindow::close() {
  // Takes the same decision as the title bar's close button. If nothing prevents it, this object
  // is gone when the destroy call returns.
  if (!app_.on_close_request(*this)) gtk_widget_destroy(window_);
}

void DesktopBridge::emit(const std::optional<std::string>& target, const std::string& event, const Json& payload) {
  // A null target means every window; the label is also sent along in the message.
  Json message = {{"kind", "event"}, {"event", event}, {"target", target ? Json(*target) : Json(nullptr)},
                  {"payload", payload}};
  // The script is built on the calling thread, so the payload need not outlive this call. The
  // window map is read only in the posted part, on the main thread.
  post_main(alive_, [this, target, script = dispatch_script(message)] {
    for (auto& [label, w] : app_.windows_)
      if (!target || *target == label) app_.eval_in(*w, script);
  });
}

// Only the page load that made the channel gets the message. The page checks the id too: a
// script evaluated while the window navigates can still land in the next document.
void DesktopBridge::channel_send(const std::string& page, std::uint64_t id, const Json& message) {
  Json m = {{"kind", "channel"}, {"id", id}, {"page", page}, {"message", message}};
  post_main(alive_, [this, page, script = dispatch_script(m)] {
    const auto label = app_.page_loads_.window_of(page);
    // The page has been replaced or its window is gone: the message is dropped.
    if (!label) return;
    if (auto it = app_.windows_.find(*label); it != app_.windows_.end()) app_.eval_in(*it->second, script);
  });
}

void DesktopApp::on_app_request(WebKitURISchemeRequest* request) {
  // The prefix has no trailing slash, so the path keeps its leading one, unlike in the two
  // handlers below.
  const auto path = url_path_of(webkit_uri_scheme_request_get_uri(request), kAppOrigin);
  auto file = ui_ ? serve_ui(*ui_, path) : std::nullopt;
  if (!file) {
    finish_text(request, 404, "text/plain;charset=utf-8", "not found: " + path);
    return;
  }
  finish_text(request, 200, file->mime, std::move(file->bytes));
}

void DesktopApp::on_ipc_request(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // The engine asks this before a cross-origin POST with headers of its own. It is answered before
  // any command is looked at, so the question itself runs nothing.
  if (method && g_strcmp0(method, "OPTIONS") == 0) {
    finish_text(request, 204, "text/plain", {},
                {{"Access-Control-Allow-Methods", "POST"}, {"Access-Control-Allow-Headers", "*"}});
    return;
  }
  Call call;
  // Decoded after the query is cut, so an encoded question mark in a command name stays part of
  // the name.
  call.command = percent_decode(url_path_of(webkit_uri_scheme_request_get_uri(request), "ipc://localhost/"));
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  GtkAppWindow* w = view ? window_of(view) : nullptr;
  call.window_label = w ? w->label() : "";
  const char* page_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  call.origin.url = page_uri ? page_uri : "";
  call.bridge = bridge_;

  std::string content_type;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char *name, *value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      // Header names ignore case, so they are stored in lower case for the lookups here. When a
      // name comes more than once, the last value stays.
      gchar* lower = g_ascii_strdown(name, -1);
      call.headers[lower] = value;
      g_free(lower);
    }
    if (auto it = call.headers.find("content-type"); it != call.headers.end()) content_type = it->second;
    if (auto it = call.headers.find("x-desktop-page"); it != call.headers.end()) call.page = it->second;
  }
  // Ties the page's id to this window. channel_send looks up the window by that id, and
  // page_replaced later reports the page as gone.
  if (w) page_loads_.called(w->label(), call.page);
  // Our page is the web view's page at our origin; a frame of another origin inside it
  // says so in its Origin header.
  call.origin.local = origin_of(call.origin.url) == kAppOrigin;
  // Any foreign Origin takes the local standing away, even when the outer page is ours. "null"
  // names no address, so the outer page's address stays in place for the check while local is
  // false.
  if (auto it = call.headers.find("origin"); it != call.headers.end() && it->second != kAppOrigin) {
    call.origin.local = false;
    if (it->second != "null") call.origin.url = it->second;
  }
  // A call no grant admits is refused on its head: nothing of its body is read.
  if (auto refused = router_.admit(call)) {
    finish_text(request, 400, "text/plain;charset=utf-8", std::move(*refused));
    return;
  }
  std::string body;
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[65536];
    gsize n = 0;
    while (g_input_stream_read_all(stream, buf, sizeof buf, &n, nullptr, nullptr) && n > 0) body.append(buf, n);
    g_object_unref(stream);
  }

  // The answer can come long after this handler returns, so the request is kept alive until the
  // posted part has finished it and released this reference.
  g_object_ref(request);
  Responder respond([request, alive = alive_](Reply reply) {
    // The reply is converted on the thread that gives it, and only the finishing is posted,
    // because WebKit requests belong to the main thread. The lambda is mutable so that the body
    // can be moved out.
    post_main(alive, [request, answer = wire_answer(std::move(reply))]() mutable {
      finish_text(request, answer.status, answer.mime, std::move(answer.body));
      g_object_unref(request);
    });
  });
  if (auto error = read_call_body(call, std::move(body), content_type, builder_)) {
    respond(Reply::error(std::move(*error)));
    return;
  }
  router_.route(std::move(call), respond);
}

void DesktopApp::on_asset_request(WebKitURISchemeRequest* request) {
  std::string range;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(headers, "Range")) range = r;
  }
  const auto path = url_path_of(webkit_uri_scheme_request_get_uri(request), "asset://localhost/");
  AssetAnswer a = answer_asset(path, builder_.asset_scope_, range);
  // Refused, not found or an unsatisfiable range: the status, text and headers are already
  // complete.
  if (!a.file) {
    finish_text(request, a.status, a.mime, a.text, a.headers);
    return;
  }
  // Only a whole file can be this long, since parse_range cuts ranged answers to the same limit;
  // that is why the status below is fixed at 200.
  if (a.length > kMaxRangeBytes) {
    // A whole large file, streamed from the descriptor that was checked: the engine reads the
    // stream in parts on its worker threads (a regular file is never polled on this one).
    const int fd = ::dup(a.file->fd);
    // The copy lets the stream own a descriptor while a.file closes its own on return. Stream
    // reads start at the current position, so it is set to the offset first.
    if (fd < 0 || ::lseek(fd, static_cast<off_t>(a.offset), SEEK_SET) < 0) {
      if (fd >= 0) ::close(fd);
      finish_text(request, 404, "text/plain;charset=utf-8", "cannot read the file");
      return;
    }
    // TRUE hands the descriptor to the stream, which closes it.
    GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.length));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, a.mime.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
    for (const auto& [name, value] : a.headers) soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  try {
    // At most kMaxRangeBytes are held in memory here. A file that has become shorter since it was
    // measured makes read_slice throw, and the page gets a 404.
    finish_text(request, a.status, a.mime, read_slice(*a.file, a.offset, a.length), a.headers);
  } catch (const std::exception& e) {
    finish_text(request, 404, "text/plain;charset=utf-8", e.what());
  }
}

// Turns a member function into the plain function pointer that WebKit's C interface takes; the
// user data is the application.
template <void (DesktopApp::*Handler)(WebKitURISchemeRequest*)>
void scheme_callback(WebKitURISchemeRequest* request, gpointer self) {
  (static_cast<DesktopApp*>(self)->*Handler)(request);
}

// Sets up what all windows share, so it must run before create_window, which passes context_ to
// each view.
void DesktopApp::create_context() {
  std::error_code ec;
  // The error code keeps a folder that cannot be made from throwing and so from ending the start.
  std::filesystem::create_directories(paths_.local_data, ec);
  std::filesystem::create_directories(paths_.cache, ec);
  // The web view keeps its storage (the pages' sign-in state among it) in our local-data folder.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", paths_.local_data.c_str(), "base-cache-directory", paths_.cache.c_str(),
      nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Our pages come from the application itself and live for hours in the tray: the browser's
  // caches (left pages, dead resources, a disk cache) would only keep what each note took.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, "app", scheme_callback<&DesktopApp::on_app_request>, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context_, "ipc", scheme_callback<&DesktopApp::on_ipc_request>, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context_, "asset", scheme_callback<&DesktopApp::on_asset_request>, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  for (const char* scheme : {"app", "ipc", "asset"}) {
    // Microphone capture is offered only to secure contexts, and requests from one of these
    // schemes to another need CORS to be enabled for them.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  if (automation_mode()) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

// The driver's session drives the main window's own view (its pages, bridge and policies).
void DesktopApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<DesktopApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->identity().product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // "2.0.3" gives 2, 0 and 3; parts that are missing from the version stay 0.
  std::sscanf(app->identity().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     auto* app = static_cast<DesktopApp*>(self);
                     if (app->windows_.empty()) return nullptr;
                     // Prefers the window labelled "main" and otherwise takes the first by label;
                     // the check above guarantees that there is one.
                     auto it = app->windows_.find("main");
                     GtkAppWindow* w = it != app->windows_.end() ? it->second.get() : app->windows_.begin()->second.get();
                     return w->view_;
                   }),
                   self);
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self) {
  auto* app = static_cast<DesktopApp*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  const bool allowed = app->permissions().microphone_allowed(uri ? uri : "");
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Only the microphone is ours to grant; a request that includes a camera is refused.
    if (allowed && webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    // TRUE tells WebKit that the request has been decided here; each path through this function
    // allows or denies before it returns.
    return TRUE;
  }
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    // Seeing the list of devices follows the microphone permission of the same page.
    allowed ? webkit_permission_request_allow(request) : webkit_permission_request_deny(request);
    return TRUE;
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

// Only our own schemes load in a window: a dropped file, a link or a script that tries to
// replace the page with anything else is refused (browser links go through the opener).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves responses to WebKit's own handling. It must come before the cast below, because a
  // response decision is not a navigation decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A request for a new window has another type and is refused here, even for an address that
  // would be allowed in place.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && navigation_allowed(uri ? uri : "")) {
    webkit_policy_decision_use(decision);
  } else {
    // The scheme only: a refused address can carry a sign-in code.
    if (uri) std::fprintf(stderr, "refused navigation to a %.*s: address\n", static_cast<int>(std::strcspn(uri, ":")), uri);
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void DesktopApp::create_window(const WindowConfig& config) {
  if (windows_.count(config.label)) throw std::runtime_error("a window labelled '" + config.label + "' already exists");
  auto w = std::make_unique<GtkAppWindow>(*this, config);
  GtkAppWindow* self = w.get();
  // In the map before the view exists, so the handlers connected below can find the window from
  // their first signal on.
  windows_[config.label] = std::move(w);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  self->window_ = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));
  // When only one minimum is given, the other becomes 0 and does not limit.
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Scripts run at document start, before the page's own, and in the top frame only, so embedded
  // frames do not get the bridge. The bridge script is added first and the services' scripts
  // follow in registration order.
  auto add_script = [content](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(page_init_script("scheme", config.label, builder_.public_settings_));
  for (const auto& s : builder_.services_)
    if (auto source = s->page_script(); !source.empty()) add_script(source);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (g_getenv("HARKWELL_DEVTOOLS")) webkit_settings_set_enable_developer_extras(settings, TRUE);
  // Audio contexts and media start without a user gesture.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "settings", settings, "website-policies", policies,
                                            "is-controlled-by-automation", automation_mode() ? TRUE : FALSE, nullptr));
  // The view holds its own references by now.
  g_object_unref(content);
  g_object_unref(settings);
  g_object_unref(policies);
  self->view_ = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean {
                     // TRUE: nothing is left worth showing.
                     return filter_context_menu(menu, g_getenv("HARKWELL_DEVTOOLS") != nullptr) ? FALSE : TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
                     auto* self = static_cast<GtkAppWindow*>(w);
                     // Commit is the moment the new document takes over, so what the previous page
                     // started is told now and not when loading ends.
                     if (event == WEBKIT_LOAD_COMMITTED) self->app_.page_replaced(self->label());
                     if (event == WEBKIT_LOAD_FINISHED) self->app_.on_loaded(*self);
                   }),
                   self);
  // A web process that crashed or was ended takes its page with it; the reload commits a
  // new document (and finds this page gone already).
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer w) {
                     auto* self = static_cast<GtkAppWindow*>(w);
                     self->app_.on_web_process_ended(*self, reason);
                   }),
                   self);
  // The container takes ownership of the view, so destroying the window destroys the view with it.
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer w) -> gboolean {
                     auto* self = static_cast<GtkAppWindow*>(w);
                     // TRUE keeps GTK from destroying the window; FALSE lets its default handling
                     // do so, which leads to the destroy signal below.
                     return self->app_.on_close_request(*self) ? TRUE : FALSE;
                   }),
                   self);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer w) {
                     auto* self = static_cast<GtkAppWindow*>(w);
                     // Erases self from the map, so nothing may use it after this call.
                     self->app_.on_destroyed(*self);
                   }),
                   self);

  // Loaded only after the handlers are connected, so that the first navigation already passes the
  // policy check and reports its load.
  webkit_web_view_load_uri(self->view_, start_address(config).c_str());
  if (config.visible) {
    gtk_widget_show_all(window);
  } else {
    // The window itself stays hidden until show() is called; its page loads all the same.
    gtk_widget_show(view);
  }
}

// Changes GTK's settings for the whole process and not for one window: with several windows, the
// last theme other than System holds.
void apply_theme(Theme theme) {
  if (theme == Theme::System) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", theme == Theme::Dark, nullptr);
  if (theme == Theme::Light) {
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    if (name && g_str_has_suffix(name, "-dark")) {
      // Cuts the five characters of "-dark", so "Adwaita-dark" becomes "Adwaita"; the preference
      // alone would not change a theme that is dark by name.
      std::string light(name, std::strlen(name) - 5);
      g_object_set(settings, "gtk-theme-name", light.c_str(), nullptr);
    }
    g_free(name);
  }
}

// Brings up services, display, context and windows in that order and takes them down in reverse.
// The services object is declared first, so its destructor shuts the services down last, after the
// windows, the quit hook and the context. Failures give 101.
int DesktopApp::run() {
  // Services first (a second instance ends here).
  RunningServices services(*this, builder_.services_);
  if (auto end = services.start()) return *end;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running the application: cannot open the display\n");
    return 101;
  }
  // GLib calls this from the main loop and not inside the signal handler, so it may destroy
  // widgets. G_SOURCE_CONTINUE keeps the source, which g_source_remove() takes away at the end.
  const guint sigint = g_unix_signal_add(SIGINT, +[](gpointer self) -> gboolean {
    static_cast<DesktopApp*>(self)->exit(0);
    return G_SOURCE_CONTINUE;
  }, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, +[](gpointer self) -> gboolean {
    static_cast<DesktopApp*>(self)->exit(0);
    return G_SOURCE_CONTINUE;
  }, this);

  if (!builder_.icon_rgba_.empty()) {
    // The pixels are constant data that outlive every window: no copy.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(builder_.icon_rgba_.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               builder_.icon_width_, builder_.icon_height_,
                                               builder_.icon_width_ * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  int code = 0;
  try {
    create_context();
    for (const auto& config : builder_.windows_) {
      apply_theme(config.theme);
      create_window(config);
    }
    // Runs once the windows exist, so it can look them up. It may also call exit(), which the test
    // before the loop takes into account.
    if (builder_.setup_) builder_.setup_(*this);
    // The web process takes a while to start: time for the services to get ready.
    for (const auto& s : builder_.services_) s->warm_up(*this);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
    // The loop is skipped, but the cleanup below still runs for whatever was created before the
    // failure.
    code = 101;
  }
  if (code == 0 && !quitting_ && !windows_.empty()) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    code = exit_code_;
  } else if (code == 0) {
    // Reached when exit() was called during setup or no window is left: the code asked for is
    // returned without entering the loop.
    code = exit_code_;
  }
  g_source_remove(sigint);
  g_source_remove(sigterm);
  quitting_ = true;
  // Covers windows that are still there, for example after a failed setup. They go before the quit
  // hook and before the context their views use is released.
  destroy_windows();
  if (builder_.quit_hook_) builder_.quit_hook_();
  if (context_) g_object_unref(context_);
  return code;
}

}  // namespace

// The application lives in this frame: when the code is returned, its windows are gone and its
// services are shut down.
int run_desktop(Builder& builder, DesktopOptions options) {
  DesktopApp app(builder, std::move(options));
  return app.run();
}

}  // namespace harkwell::desktop
