// Hand-off to the GLib main loop, shared by the window application and the devhost.
#pragma once

#include <glib.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace harkwell::desktop {

// Cleared when the application goes, so work posted earlier does not touch it.
struct Alive {
  std::atomic<bool> alive{true};
};

// Reports work posted to the main loop that ended in an exception.
void report_main_loop_failure(std::exception_ptr error);

// Posts fn to the main loop; it runs unless the application is gone by then. An exception
// escaping fn is reported and goes no further: unwound into the loop's C frames it would end
// the process. What fn held (a call's responder among it) is released, which answers a call
// left unanswered.
inline void post_main(std::shared_ptr<Alive> alive, std::function<void()> fn) {
  struct Job {
    std::shared_ptr<Alive> alive;
    std::function<void()> fn;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        if (job->alive->alive.load()) {
          try {
            job->fn();
          } catch (...) {
            report_main_loop_failure(std::current_exception());
          }
        }
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(alive), std::move(fn)}, [](gpointer data) { delete static_cast<Job*>(data); });
}

}  // namespace harkwell::desktop
