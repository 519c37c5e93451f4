#include "platform/runtime/runtime.h"

#include <pthread.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace harkwell::rt {

namespace {

thread_local Runtime* current_runtime = nullptr;

void report_task_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "harkwell: a task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "harkwell: a task failed\n");
  }
}

std::size_t default_worker_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options)
    : context_(static_cast<int>(options.worker_threads ? options.worker_threads : default_worker_count())),
      work_(asio::make_work_guard(context_)),
      blocking_(options.max_blocking_threads, options.blocking_keep_alive) {
  const std::size_t count = options.worker_threads ? options.worker_threads : default_worker_count();
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    workers_.emplace_back([this, i] {
      const std::string name = "hw-worker-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      current_runtime = this;
      context_.run();
      current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  stop_workers();
  blocking_.shutdown();
}

void Runtime::stop_workers() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (!worker.joinable()) continue;
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // the process is exiting from inside a task
    } else {
      worker.join();
    }
  }
}

Runtime& Runtime::global() {
  // Never destroyed: blocking jobs (a capture loop, a whole generation) may still be
  // running when the process exits and post their results into this runtime, and joining
  // them could hang the exit. Only the workers are stopped and joined at exit, so that no
  // task runs while static objects are destroyed; the blocking threads end with the process.
  static Runtime* const runtime = new Runtime();
  static const struct StopAtExit {
    ~StopAtExit() { runtime->stop_workers(); }
  } stop_at_exit;
  return *runtime;
}

Runtime* Runtime::current() { return current_runtime; }

asio::any_io_executor Runtime::executor() { return context_.get_executor(); }

// The failure is reported from inside the task, as soon as it escapes (a completion
// handler would only run after a further trip through the queue).
Task<void> Runtime::guarded(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    report_task_failure(std::current_exception());
  }
}

// Queued, never started inline: asio starts a spawned coroutine at once when the caller is one
// of the context's own workers, and a task spawned to run beside its spawner would then run
// before it, on the same thread, up to its first suspension.
void Runtime::spawn(Task<void> task) {
  asio::post(context_, [this, task = guarded(std::move(task))]() mutable {
    asio::co_spawn(context_, std::move(task), asio::detached);
  });
}

void spawn(Task<void> task) {
  Runtime* runtime = Runtime::current();
  (runtime ? *runtime : Runtime::global()).spawn(std::move(task));
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void Runtime::check_not_own_worker() const {
  if (current_runtime == this) throw std::logic_error("block_on called on a worker of the same runtime");
}

}  // namespace harkwell::rt
