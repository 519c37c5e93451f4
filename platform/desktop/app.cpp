#include "platform/desktop/app.h"

#include "platform/runtime/freed_memory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace harkwell::desktop {

void StateRegistry::duplicate(const char* type) {
  // A second registration of one type is a programming error: stop at start.
  std::fprintf(stderr, "state of type %s is already managed\n", type);
  std::abort();
}

void StateRegistry::missing(const char* type) {
  throw std::logic_error(std::string("state not managed: ") + type);
}

Builder& Builder::identity(AppIdentity id) { identity_ = std::move(id); return *this; }
Builder& Builder::window(WindowConfig config) { windows_.push_back(std::move(config)); return *this; }
Builder& Builder::service(std::shared_ptr<Service> s) { services_.push_back(std::move(s)); return *this; }
Builder& Builder::on_command(CommandHandler h) { command_handler_ = std::move(h); return *this; }
Builder& Builder::on_window_event(WindowEventHandler h) { window_event_handler_ = std::move(h); return *this; }
Builder& Builder::setup(SetupStep step) { setup_ = std::move(step); return *this; }
Builder& Builder::on_quit(QuitHook hook) { quit_hook_ = std::move(hook); return *this; }
Builder& Builder::on_page_gone(PageGoneHandler h) { page_gone_handler_ = std::move(h); return *this; }
Builder& Builder::unparsed_json_command(std::string name) {
  unparsed_json_commands_.insert(std::move(name));
  return *this;
}
Builder& Builder::access_check(std::shared_ptr<const AccessCheck> c) { access_check_ = std::move(c); return *this; }
Builder& Builder::asset_scope(AssetScope scope) { asset_scope_ = std::move(scope); return *this; }
Builder& Builder::public_settings(Json settings) { public_settings_ = std::move(settings); return *this; }
Builder& Builder::default_window_icon(std::span<const std::uint8_t> rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
    throw std::invalid_argument("window icon: expected width*height*4 bytes of RGBA");
  icon_rgba_ = rgba;
  icon_width_ = width;
  icon_height_ = height;
  return *this;
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Router::Router(AppHandle& app, const Builder& builder) : app_(app), builder_(builder) {}

namespace {

// Arguments parsed from bodies since freed memory last went back to the system.
std::atomic<std::size_t> parsed_since_return{0};
constexpr std::size_t kReturnAfterParsed = 1 << 20;

// Once every copy of the call's responder is gone, its handler is done with the call and
// has freed what it parsed.
Responder returning_memory_when_done(Responder respond) {
  struct WhenDone {
    ~WhenDone() { rt::return_freed_memory(); }
  };
  return Responder([respond, done = std::make_shared<WhenDone>()](Reply reply) { respond(std::move(reply)); });
}

}  // namespace

std::optional<std::string> Router::admit(Call& call) const {
  if (call.admitted || !call.command.starts_with("plugin:")) return std::nullopt;
  auto admission = builder_.access_check_ ? builder_.access_check_->admit(call.command, call.window_label, call.origin)
                                          : std::nullopt;
  if (!admission) return not_allowed_text(call.command);
  call.scope_keys = std::move(admission->scope_keys);
  call.admitted = true;
  return std::nullopt;
}

void Router::route(Call received, Responder respond) {
  // A local, so that what a handler leaves of the call is freed before `respond` goes.
  Call call = std::move(received);
  if (call.parsed_bytes > 0 &&
      parsed_since_return.fetch_add(call.parsed_bytes) + call.parsed_bytes >= kReturnAfterParsed) {
    parsed_since_return = 0;
    respond = returning_memory_when_done(std::move(respond));
  }
  // A handler's throw answers its call (unless it answered already) and goes no further: the
  // transport that called here runs inside the main loop.
  try {
    dispatch(call, respond);
  } catch (...) {
    respond(reply_of_exception(std::current_exception()));
  }
}

void Router::dispatch(Call& call, Responder& respond) {
  static constexpr std::string_view plugin = "plugin:";
  const std::string key = call.command;  // handlers may move the call
  if (key.substr(0, plugin.size()) != plugin) {
    if (!builder_.command_handler_ || !builder_.command_handler_(app_, call, respond)) {
      respond(Reply::error(not_found_text(key)));
    }
    return;
  }
  if (auto refused = admit(call)) {
    respond(Reply::error(std::move(*refused)));
    return;
  }
  const auto bar = key.find('|');
  if (bar != std::string_view::npos) {
    const auto name = key.substr(plugin.size(), bar - plugin.size());
    const auto command = key.substr(bar + 1);
    if (auto s = app_.service(name); s && s->handle(app_, command, call, respond)) return;
  }
  respond(Reply::error(not_found_text(key)));
}

}  // namespace harkwell::desktop
