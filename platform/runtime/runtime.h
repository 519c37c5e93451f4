// The asynchronous runtime: C++20 coroutines (Task) over standalone Asio, run by a pool of
// worker threads (one per processor core), with a separate pool for blocking work, plus
// the primitives tasks share with each other and with plain threads.
//
// Rule of thumb: never block a worker. File and device I/O, long computations that must
// not hold up other tasks, and waits on plain threads go through spawn_blocking.
//
// Compiler trap (GCC 12): a lambda written inside a co_await expression is destroyed twice
// when it captures something with a destructor, so
//   co_await spawn_blocking([path = std::string(p)] { ... });   // frees `path` twice
// corrupts memory. Name the lambda first and move it in:
//   auto load = [path = std::string(p)] { ... };
//   co_await spawn_blocking(std::move(load));
// Lambdas capturing only references or plain values are unaffected.
#pragma once

#include "platform/runtime/async_mutex.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace harkwell::rt {

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: one per processor core
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions options);
  // Stops the workers (tasks not finished are destroyed), drops queued blocking jobs and
  // waits for the running ones. Channels and mutexes that its tasks may still be waiting
  // on must be gone before the runtime (they hold those tasks).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The application's runtime, started on first use.
  static Runtime& global();
  // The runtime whose worker is running the calling thread, if any.
  static Runtime* current();

  asio::any_io_executor executor();
  std::size_t worker_count() const { return workers_.size(); }

  // Runs the task detached; an exception escaping it is printed to stderr.
  void spawn(Task<void> task);

  // Starts the task from any thread; the future gets its result or its exception.
  template <class T>
  std::future<T> submit(Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(executor(), fulfil(std::move(task), std::move(promise)), asio::detached);
    return future;
  }

  // Runs the task and waits for it. For tests and callers outside the runtime: calling it
  // on one of this runtime's own workers could deadlock, so that throws std::logic_error.
  template <class T>
  T block_on(Task<T> task) {
    check_not_own_worker();
    return submit(std::move(task)).get();
  }

  // Queues a job on the blocking pool; false once the runtime is shutting down.
  bool run_blocking(detail::Job& job) { return blocking_.submit(job); }

  std::size_t blocking_thread_count() const { return blocking_.thread_count(); }

 private:
  template <class T>
  static Task<void> fulfil(Task<T> task, std::promise<T> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise.set_value();
      } else {
        promise.set_value(co_await std::move(task));
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }

  static Task<void> guarded(Task<void> task);
  void check_not_own_worker() const;
  void stop_workers();

  asio::io_context context_;  // first member: destroyed last, after everything posting to it
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  detail::BlockingPool blocking_;
  std::vector<std::thread> workers_;
};

// Spawns onto the current runtime (the global one outside any).
void spawn(Task<void> task);

// Suspends the calling task for `duration` without holding its worker.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs f() on the blocking pool of the current runtime (the global one outside any) and
// resumes the awaiting task on its own executor with f's result, or rethrows f's exception.
template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Outcome = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Runtime* runtime = Runtime::current();
  if (!runtime) runtime = &Runtime::global();

  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto initiation = [runtime, &f](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    detail::Job job([fn = std::move(f), handler = std::move(handler), executor]() mutable {
      std::exception_ptr error;
      Outcome result{};
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result = true;
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
    // Refused only while the runtime shuts down: dropping the job then ends the
    // awaiting task along with the others.
    runtime->run_blocking(job);
  };
  auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Outcome)>(
      std::move(initiation), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

}  // namespace harkwell::rt
