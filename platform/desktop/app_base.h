// What the window application and the devhost share as an AppHandle: identity, folders,
// arguments, states, service and window lookup, the main-loop hand-off, the services'
// set-up and shut-down, and the reading and answering of one call.
#pragma once

#include "platform/desktop/app.h"
#include "platform/desktop/main_loop.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::desktop {

// The services set up in registration order; the ones set up are shut down in reverse
// order when this goes, whatever happened in between.
class RunningServices {
 public:
  explicit RunningServices(AppHandle& app, const std::vector<std::shared_ptr<Service>>& services)
      : app_(app), services_(services) {}
  ~RunningServices();
  RunningServices(const RunningServices&) = delete;
  RunningServices& operator=(const RunningServices&) = delete;

  // nullopt when every service is up; else the code the process ends with: the one a
  // service asked for (a second instance that handed over), or 101 after a failure.
  std::optional<int> start();

 private:
  AppHandle& app_;
  const std::vector<std::shared_ptr<Service>>& services_;
  std::size_t set_up_ = 0;
};

// Puts a call's body in place by its content type: raw bytes, the unparsed JSON text for
// the commands that read it themselves, or the parsed arguments. Returns the error text
// when the body is not JSON.
std::optional<std::string> read_call_body(Call& call, std::string body, std::string_view content_type,
                                          const Builder& builder);

// A reply as both transports send it.
struct WireAnswer {
  int status;
  const char* mime;
  std::string body;
};
WireAnswer wire_answer(Reply reply);

template <class W>
class AppBase : public AppHandle {
 public:
  AppBase(Builder& builder, std::vector<std::string> args)
      : builder_(builder),
        args_(std::move(args)),
        paths_(xdg::app_folders(builder.identity_.identifier)),
        router_(*this, builder) {}
  // Work posted from other threads no longer touches the application.
  ~AppBase() override { alive_->alive = false; }

  const AppIdentity& identity() const override { return builder_.identity_; }
  const xdg::AppFolders& paths() const override { return paths_; }
  const std::vector<std::string>& args() const override { return args_; }
  const StateRegistry& states() const override { return builder_.states_; }
  std::shared_ptr<Service> service(std::string_view name) const override {
    for (const auto& s : builder_.services_)
      if (s->name() == name) return s;
    return nullptr;
  }
  Window* window(std::string_view label) override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  std::vector<Window*> windows() override {
    std::vector<Window*> out;
    for (auto& [label, w] : windows_) out.push_back(w.get());
    return out;
  }
  PermissionStore& permissions() override { return permissions_; }
  void run_on_main(std::function<void()> fn) override { post_main(alive_, std::move(fn)); }

 protected:
  Builder& builder_;
  const std::vector<std::string> args_;
  const xdg::AppFolders paths_;
  Router router_;
  PermissionStore permissions_;
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  // Declared last among the shared members, so that of these the windows go first.
  std::map<std::string, std::unique_ptr<W>, std::less<>> windows_;
};

}  // namespace harkwell::desktop
