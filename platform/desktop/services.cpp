/*
 * Holds the script that prepares a page and two services: one keeps a second start of the
 * application from running beside the first, the other passes events on from pages.
 */
#include "platform/desktop/desktop.h"

#include <chrono>
#include <cstdio>
#include <future>

namespace harkwell::desktop {

std::string page_init_script(const std::string& transport, const std::string& label, const Json& settings,
                             const std::string& page) {
  Json init = {{"transport", transport}, {"label", label}, {"platform", "linux"}, {"settings", settings}};
  if (!page.empty()) init["page"] = page;
  // Invalid UTF-8 in the settings is replaced instead of making dump throw.
  return "window.__DESKTOP_INIT__ = " + init.dump(-1, ' ', false, Json::error_handler_t::replace) + ";\n" +
         kCoreScript;
}

void SingleInstanceService::setup(AppHandle& app) {
  if (app.headless()) return;
  SingleInstance::Outcome outcome;
  instance_ = SingleInstance::acquire(app.identity().identifier, app.args(), outcome, dir_, wait_);
  if (outcome == SingleInstance::Outcome::HandedOver) throw EndProcess{0};
  if (outcome == SingleInstance::Outcome::NoAnswer) {
    std::fprintf(stderr, "%s: another instance is running but did not answer within %g seconds\n",
                 app.identity().product_name.c_str(), static_cast<double>(wait_.count()) / 1000.0);
    throw EndProcess{1};
  }
  if (!instance_) return;
  // The listener gets its own hold on the flag, so it can read it without going through this
  // service.
  auto stopping = stopping_;
  instance_->listen([&app, stopping, cb = callback_, wait = wait_](HandOver h) {
    // The callback runs on the main thread; the sender waits until it has returned, or
    // until the sender's own wait is over (a main thread that hangs answers no one).
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    app.run_on_main([&app, done, cb, h = std::move(h)] {
      if (cb) cb(app, h.args, h.cwd);
      done->set_value();
    });
    // Waiting in slices of 100 ms lets the loop notice stopping soon, even if the main thread
    // never gets to the callback.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!stopping->load() && std::chrono::steady_clock::now() < until &&
           finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    }
  });
}

// The flag is set before the instance is released, so a listener still waiting on the main thread
// leaves its loop.
void SingleInstanceService::shutdown(AppHandle&) {
  stopping_->store(true);
  instance_.reset();
}

bool EventService::handle(AppHandle& app, std::string_view command, Call& call, Responder& respond) {
  const bool to = command == "emit_to";
  if (!to && command != "emit") return false;
  const Json& a = call.args;
  // The checks run in this order because operator[] on a const Json needs the key to exist. Bad
  // arguments still count as handled: they get an error reply and true.
  if (!a.is_object() || !a.contains("event") || !a["event"].is_string() ||
      (to && (!a.contains("target") || !a["target"].is_string()))) {
    respond(Reply::error(std::string("invalid args for command ") + (to ? "emit_to" : "emit") +
                         ": expected {" + (to ? "target, " : "") + "event, payload}"));
    return true;
  }
  // A missing payload is sent as null.
  const Json payload = a.contains("payload") ? a["payload"] : Json(nullptr);
  if (to) {
    app.emit_to(a["target"].get<std::string>(), a["event"].get<std::string>(), payload);
  } else {
    app.emit(a["event"].get<std::string>(), payload);
  }
  respond(Reply::json(nullptr));
  return true;
}

}  // namespace harkwell::desktop
