// Hand-off to the GLib main loop, shared by the window application and the devhost.
#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace harkwell::desktop {

// Cleared when the application goes, so work posted earlier does not touch it.
struct Alive {
  std::atomic<bool> alive{true};
};

// Posts fn to the main loop; it runs unless the application is gone by then.
inline void post_main(std::shared_ptr<Alive> alive, std::function<void()> fn) {
  struct Job {
    std::shared_ptr<Alive> alive;
    std::function<void()> fn;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        if (job->alive->alive.load()) job->fn();
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(alive), std::move(fn)}, [](gpointer data) { delete static_cast<Job*>(data); });
}

}  // namespace harkwell::desktop
