// A fixed number of threads taking jobs from a bounded queue. The backend's calls block (SQLite,
// Argon2id), so they run here and never on an event loop; a full queue refuses new jobs at once
// instead of letting memory grow.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova::api {

class WorkerPool {
 public:
  WorkerPool(int threads, std::size_t queueCapacity);
  // Runs what is queued, then joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (and `job` not kept) when the queue is full or the pool stops.
  bool Submit(std::function<void()> job);
  // Jobs waiting for a thread.
  std::size_t QueueDepth() const { return depth_.load(); }
  // Jobs being run now.
  std::size_t Running() const { return running_.load(); }
  void Stop();

 private:
  void Run();

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::atomic<std::size_t> depth_{0};
  std::atomic<std::size_t> running_{0};
  std::vector<std::thread> threads_;
};

}  // namespace kestrova::api
