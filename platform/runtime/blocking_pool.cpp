#include "platform/runtime/blocking_pool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace harkwell::rt::detail {

namespace {

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    // A job that destroys its own runtime must not wait for itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads.clear();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(Job& job) {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
    retired.swap(retired_);
    // Every queued job needs an idle thread of its own; a woken thread that finds the
    // queue already empty just goes back to waiting.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { run(self); });
    } else {
      wake_.notify_one();
    }
  }
  join_all(retired);
  return true;
}

void BlockingPool::run(std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), "hw-blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "harkwell: a blocking job failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "harkwell: a blocking job failed\n");
      }
      job = Job();  // its captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopped_) return;  // shutdown() joins this thread
    ++idle_;
    const bool woken = wake_.wait_for(lock, keep_alive_, [this] { return stopped_ || !jobs_.empty(); });
    --idle_;
    if (!woken) {
      retired_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
  }
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(jobs_);
    threads.swap(retired_);
    for (auto& t : threads_) threads.push_back(std::move(t));
    threads_.clear();
    wake_.notify_all();
  }
  dropped.clear();
  join_all(threads);
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace harkwell::rt::detail
