// The pool of threads for blocking work (file I/O, archive unpacking, a whole model
// generation, a capture loop). Threads are started on demand so that long-running jobs
// never starve short ones, and an idle thread ends after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace harkwell::rt::detail {

// A move-only void() callable (the jobs own completion handlers, which cannot be copied).
class Job {
 public:
  Job() = default;
  template <class F>
  explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; false (and the job untouched) once the pool is shut down.
  bool submit(Job& job);

  // Drops the queued jobs, then waits for the running ones and joins every thread.
  void shutdown();

  std::size_t thread_count() const;

 private:
  void run(std::list<std::thread>::iterator self);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread> retired_;  // ended after idling; joined by the next caller
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace harkwell::rt::detail
