// An application handle without a window system, for driving services and handlers
// in-process: the shared basics come from AppBase; this records what reaches the windows,
// the events, the stand-ins' calls, and runs main-loop work at once or when asked.
#pragma once

#include "platform/desktop/app_base.h"

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace harkwell::test_support {

using desktop::Json;

// Records each operation in its own steps and, when given a log, as "label:step" there.
class FakeWindow final : public desktop::Window {
 public:
  FakeWindow(std::string label, std::string url, std::vector<std::string>* log = nullptr)
      : label_(std::move(label)), url_(std::move(url)), log_(log) {}
  const std::string& label() const override { return label_; }
  void show() override { note("show"), visible = true; }
  void hide() override { note("hide"), visible = false; }
  void set_focus() override { note("set_focus"); }
  void unminimize() override { note("unminimize"); }
  void minimize() override { note("minimize"); }
  void close() override { note("close"); }
  void destroy() override { note("destroy"); }
  bool is_visible() const override { return visible; }
  std::string url() const override { return url_; }

  std::vector<std::string> steps;
  bool visible = true;

 private:
  void note(const char* step) {
    steps.push_back(step);
    if (log_) log_->push_back(label_ + ":" + step);
  }

  std::string label_, url_;
  std::vector<std::string>* log_;
};

class FakeApp final : public desktop::AppBase<FakeWindow> {
 public:
  // Main-loop work runs at once, or waits for run_queued().
  enum class MainLoop { Inline, Queued };

  struct Emitted {
    std::string target;  // a window's label, or "*" for every window
    std::string event;
    Json payload;
  };

  explicit FakeApp(desktop::Builder& builder, std::vector<std::string> args = {"harkwell"},
                   MainLoop loop = MainLoop::Inline)
      : AppBase(builder, std::move(args)), loop_(loop) {}

  bool headless() const override { return true; }
  void emit(const std::string& event, const Json& payload) override { emit_to("*", event, payload); }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({label, event, payload});
  }
  // Any thread, as on the desktop.
  void run_on_main(std::function<void()> fn) override {
    if (loop_ == MainLoop::Inline) return fn();
    std::lock_guard lock(queue_mutex_);
    queued_.push_back(std::move(fn));
  }
  void exit(int) override {}
  void record_stand_in(Json call) override { records.push_back(std::move(call)); }

  FakeWindow& add_window(const std::string& label, const std::string& url = {}) {
    auto& slot = windows_[label];
    slot = std::make_unique<FakeWindow>(label, url, &window_log);
    return *slot;
  }
  void remove_window(const std::string& label) { windows_.erase(label); }

  // The events emitted so far, in order; the record starts afresh.
  std::vector<Emitted> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  void run_queued() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(queue_mutex_);
        if (queued_.empty()) return;
        fn = std::move(queued_.front());
        queued_.pop_front();
      }
      fn();
    }
  }

  std::vector<std::string> window_log;  // every added window's steps, as "label:step"
  Json records = Json::array();         // the stand-ins' calls

 private:
  const MainLoop loop_;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queued_;
  std::mutex mutex_;
  std::vector<Emitted> events_;
};

// A call's answer, waited for.
struct Pending {
  std::shared_ptr<std::promise<desktop::Reply>> promise = std::make_shared<std::promise<desktop::Reply>>();
  std::future<desktop::Reply> future = promise->get_future();
  desktop::Responder responder{[p = promise](desktop::Reply r) { p->set_value(std::move(r)); }};
};

}  // namespace harkwell::test_support
