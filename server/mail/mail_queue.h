// Mail leaves through one thread: requests hand a mail to a bounded queue and go on, the queue's
// thread prepares nothing and waits for nobody but the sender. A sender that says TryAgain gets
// the mail again after a growing pause, up to a bound of attempts; a mail that cannot go is
// logged (addresses and the reason, never the text, which holds a one-time link) and counted.
// Stop drains what is queued within a bounded wait and counts what it had to leave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/mail/mail_sender.h"

namespace kestrova::mail {

struct QueueOptions {
  std::size_t capacity = 1000;  // mails waiting; beyond that Enqueue refuses
  int maxAttempts = 5;          // sends of one mail in all
  std::chrono::milliseconds firstRetry{2000};
  std::chrono::milliseconds maxRetry{60000};  // the pause doubles up to this
  std::function<std::int64_t()> unixClock;    // the Date of a mail; default the system clock
};

struct QueueStats {
  std::uint64_t queued = 0;     // taken by Enqueue
  std::uint64_t sent = 0;       // delivered
  std::uint64_t retries = 0;    // sends after a TryAgain
  std::uint64_t failed = 0;     // given up: permanent refusal or attempts used up
  std::uint64_t refused = 0;    // Enqueue said no: full, stopped, or a bad address
  std::uint64_t abandoned = 0;  // still queued when Stop's wait ran out
  std::size_t depth = 0;        // waiting now (the one being sent included)
};

class MailQueue {
 public:
  MailQueue(std::unique_ptr<MailSender> sender, QueueOptions options = {});
  // Stops with no wait beyond the mail being sent.
  ~MailQueue();
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  // Prepares the mail (Date now, a fresh Message-ID) and queues it. InvalidInput for a bad
  // address, Busy when the queue is full or stopping.
  backend::Status Enqueue(const MailMessage& message);

  // Lets the thread send what is queued (retries included) for at most `wait`, then ends it;
  // mails still waiting are counted as abandoned and logged. Later Enqueues are refused.
  void Stop(std::chrono::milliseconds wait);
  // Blocks until nothing is queued or `wait` has passed; true when empty (tests, shutdown).
  bool WaitIdle(std::chrono::milliseconds wait);

  QueueStats stats() const;
  // Prometheus text for /metrics.
  std::string MetricsText() const;
  std::string_view senderKind() const { return sender_->kind(); }

 private:
  struct Item {
    PreparedMail mail;
    int attempts = 0;
    // A mail waiting for its retry lets the others go first.
    std::chrono::steady_clock::time_point notBefore;
  };
  void Run();

  std::unique_ptr<MailSender> sender_;
  QueueOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the thread: work or stop
  std::condition_variable idle_;  // WaitIdle: the queue ran empty
  std::deque<Item> items_;
  bool sending_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  QueueStats stats_;
  std::thread thread_;
};

// A Message-ID of 16 random bytes at the sender's domain, e.g. "<3f...c1@example.org>".
std::string NewMessageId(std::string_view fromAddress);

}  // namespace kestrova::mail
