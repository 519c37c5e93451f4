// An application handle without a window system, for driving the shell's handlers
// in-process: it records events and window operations.
#pragma once

#include "platform/desktop/app.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace harkwell::shell::testing {

using desktop::Json;

// Each operation appends its word to steps in call order, so a test can compare the whole
// sequence. Only show and hide also change visible; close and destroy are just recorded, and the
// object lives on.
class FakeWindow final : public desktop::Window {
 public:
  FakeWindow(std::string label, std::string url) : label_(std::move(label)), url_(std::move(url)) {}
  const std::string& label() const override { return label_; }
  void show() override { steps.push_back("show"), visible = true; }
  void hide() override { steps.push_back("hide"), visible = false; }
  void set_focus() override { steps.push_back("focus"); }
  void unminimize() override { steps.push_back("unminimize"); }
  void close() override { steps.push_back("close"); }
  void destroy() override { steps.push_back("destroy"); }
  bool is_visible() const override { return visible; }
  std::string url() const override { return url_; }

  std::vector<std::string> steps;
  bool visible = true;

 private:
  std::string label_, url_;
};

class FakeApp final : public desktop::AppHandle {
 public:
  // The builder is held by reference and read at each call, so it must outlive this handle, and
  // later changes to it show through.
  explicit FakeApp(desktop::Builder& builder, std::vector<std::string> args = {"harkwell"})
      : builder_(builder), args_(std::move(args)) {}

  const desktop::AppIdentity& identity() const override { return builder_.identity_; }
  const xdg::AppFolders& paths() const override { return paths_; }
  bool headless() const override { return true; }
  const std::vector<std::string>& args() const override { return args_; }
  const desktop::StateRegistry& states() const override { return builder_.states_; }
  // Registration order decides: the first service with a matching name wins, and no match gives
  // null.
  std::shared_ptr<desktop::Service> service(std::string_view name) const override {
    for (const auto& s : builder_.services_)
      if (s->name() == name) return s;
    return nullptr;
  }
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  // The label is folded into the event name, so label "main" with event "ready" is recorded as
  // "main:ready". No window is looked up, so an unknown label is recorded too.
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    emit(label + ":" + event, payload);
  }
  desktop::Window* window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  std::vector<desktop::Window*> windows() override {
    std::vector<desktop::Window*> out;
    for (auto& [_, w] : windows_) out.push_back(w.get());
    return out;
  }
  desktop::PermissionStore& permissions() override { return permissions_; }
  // Runs fn on the caller's thread before returning, so its effects are already there for the next
  // line of a test.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}

  // Adding a label again destroys its earlier window, which leaves pointers and references to that
  // one dangling.
  FakeWindow& add_window(const std::string& label, const std::string& url) {
    auto& slot = windows_[label];
    slot = std::make_unique<FakeWindow>(label, url);
    return *slot;
  }
  void remove_window(const std::string& label) { windows_.erase(label); }

  // Takes and empties the list under one lock, so an event emitted from another thread lands in
  // this batch or the next, never in neither.
  std::vector<std::pair<std::string, Json>> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  desktop::Builder& builder_;
  std::vector<std::string> args_;
  xdg::AppFolders paths_;
  std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
  desktop::PermissionStore permissions_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// A call's answer, waited for.
struct Pending {
  // Shared with the responder, so an answer may still arrive after this struct is gone. It must
  // stay declared first, because the next two initializers read it.
  std::shared_ptr<std::promise<desktop::Reply>> promise = std::make_shared<std::promise<desktop::Reply>>();
  std::future<desktop::Reply> future = promise->get_future();
  // Answers once: a second set_value throws std::future_error. If no answer comes, the promise
  // held above keeps the future waiting instead of breaking it.
  desktop::Responder responder{[p = promise](desktop::Reply r) { p->set_value(std::move(r)); }};
};

}  // namespace harkwell::shell::testing
