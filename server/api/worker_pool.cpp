// The backend API's worker threads.
#include "server/api/worker_pool.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace kestrova::api {

// Passes jobs from Submit to threads looping in Run, in order of arrival, through a queue guarded
// by mutex_. Stop lets the threads empty the queue and joins them, while Submit already refuses
// new jobs.
WorkerPool::WorkerPool(int threads, std::size_t queueCapacity) : capacity_(queueCapacity) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  Stop();
}

bool WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(job));
    depth_ = queue_.size();
  }
  ready_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    // The destructor's call after an explicit Stop ends here.
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      job = std::move(queue_.front());
      queue_.pop_front();
      depth_ = queue_.size();
    }
    ++running_;
    // An exception leaving a thread's function would end the process, so the failure is logged and
    // the thread takes the next job.
    try {
      job();
    } catch (const std::exception& e) {
      spdlog::error("api: a job failed: {}", e.what());
    }
    --running_;
  }
}

}  // namespace kestrova::api
