// The mail queue's thread, retries and counters.
#include "server/mail/mail_queue.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace kestrova::mail {

using Clock = std::chrono::steady_clock;

// The 16 random bytes become 32 hex digits. Run finds a mail again by this id, so ids must not
// repeat within the queue. Enqueue calls this before the address is checked, hence the fallback
// for one without "@".
std::string NewMessageId(std::string_view fromAddress) {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  const auto at = fromAddress.rfind('@');
  const std::string_view domain =
      at == std::string_view::npos ? std::string_view("localhost") : fromAddress.substr(at + 1);
  return "<" + std::string(hex) + "@" + std::string(domain) + ">";
}

MailQueue::MailQueue(std::unique_ptr<MailSender> sender, QueueOptions options)
    : sender_(std::move(sender)), options_(std::move(options)) {
  // A return of 1 means the library was already initialised and counts as success.
  if (sodium_init() < 0) spdlog::error("mail: libsodium cannot start");
  if (!options_.unixClock)
    options_.unixClock = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  // Started last, because Run reads the options and the sender as soon as it begins.
  thread_ = std::thread([this] { Run(); });
}

MailQueue::~MailQueue() {
  // The thread must be joined before its member is destroyed, or std::thread ends the process.
  // After an earlier Stop this call finds nothing left to do.
  Stop(std::chrono::milliseconds(0));
}

backend::Status MailQueue::Enqueue(const MailMessage& message) {
  using backend::Error;
  using backend::ErrorCode;
  // Prepared before the lock is taken, so composing a mail holds up neither the sending thread nor
  // other callers. Callers on several threads may therefore run unixClock at the same time, and a
  // custom clock must allow that.
  auto prepared = Prepare(message, options_.unixClock(), NewMessageId(message.from.address));
  std::lock_guard lock(mutex_);
  if (!prepared) {
    ++stats_.refused;
    return prepared.error();
  }
  // The mail being sent and those waiting for a retry stay in items_, so they use up capacity too.
  if (stopping_ || items_.size() >= options_.capacity) {
    ++stats_.refused;
    spdlog::warn("mail: refused a mail to {}: the queue is {}", prepared.value().to,
                 stopping_ ? "stopping" : "full");
    return Error{ErrorCode::Busy, "the mail queue is full; try again later"};
  }
  items_.push_back(Item{std::move(prepared).value(), 0, Clock::now()});
  ++stats_.queued;
  wake_.notify_one();
  return {};
}

void MailQueue::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = Clock::now();
    // Checked on each pass, so a drain ends once the queue is empty or the deadline has passed,
    // even with mails still due.
    if (stopping_ && (items_.empty() || now >= deadline_)) break;
    if (items_.empty()) {
      // No predicate is needed: the loop checks everything again after a wake-up, spurious or not.
      // The lock is held from the check to the wait, so a notify cannot be missed.
      wake_.wait(lock);
      continue;
    }
    // Among equal times min_element returns the first, so such mails go in the order they were
    // queued.
    auto next = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
      return a.notBefore < b.notBefore;
    });
    if (next->notBefore > now) {
      // Nothing is due: wait for the first retry, a new mail or the end of the drain.
      if (stopping_ && next->notBefore >= deadline_) break;
      wake_.wait_until(lock, stopping_ ? std::min(next->notBefore, deadline_) : next->notBefore);
      continue;
    }
    const int attempt = ++next->attempts;
    const PreparedMail mail = next->mail;  // a copy: Enqueue may move the deque meanwhile
    if (attempt > 1) ++stats_.retries;
    sending_ = true;
    // Sending may take long; without the lock Enqueue, stats and Stop can go on meanwhile.
    lock.unlock();
    const SendOutcome outcome = sender_->Send(mail);
    lock.lock();
    sending_ = false;
    // Searched anew because a push_back during the send invalidates deque iterators, `next` among
    // them. Only this thread erases items, so the mail is still there.
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const Item& i) { return i.mail.messageId == mail.messageId; });
    if (outcome.result == SendResult::Sent) {
      ++stats_.sent;
      if (!outcome.error.empty()) spdlog::warn("mail: {} {}", mail.messageId, outcome.error);
      spdlog::info("mail: {} to {} went to the {}", mail.messageId, mail.to, sender_->kind());
      items_.erase(it);
    } else if (outcome.result == SendResult::Failed || attempt >= options_.maxAttempts) {
      ++stats_.failed;
      spdlog::error("mail: gave up on {} to {} after {} attempt(s): {}", mail.messageId, mail.to,
                    attempt, outcome.error);
      items_.erase(it);
    } else {
      auto pause = options_.firstRetry;
      // With the defaults the pauses are 2, 4, 8 and 16 seconds, and the fifth failure gives up.
      // With more attempts allowed, the sixth failure would reach 64 seconds, cut to 60 below.
      // Doubling stops once the maximum is reached, so many attempts cannot overflow it.
      for (int i = 1; i < attempt && pause < options_.maxRetry; ++i) pause *= 2;
      pause = std::min(pause, options_.maxRetry);
      spdlog::warn("mail: {} to {} not sent ({}); attempt {} of {} in {} ms", mail.messageId,
                   mail.to, outcome.error, attempt + 1, options_.maxAttempts, pause.count());
      it->notBefore = Clock::now() + pause;
    }
    if (items_.empty()) idle_.notify_all();
  }
  if (!items_.empty()) {
    stats_.abandoned += items_.size();
    for (const Item& item : items_)
      spdlog::error("mail: {} to {} was not sent before the server stopped", item.mail.messageId,
                    item.mail.to);
    items_.clear();
  }
  // Wakes WaitIdle also when the queue was emptied by abandoning mails.
  idle_.notify_all();
}

void MailQueue::Stop(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mutex_);
    // Only the first call sets the deadline; a later one cannot extend or shorten it.
    if (!stopping_) {
      stopping_ = true;
      deadline_ = Clock::now() + wait;
    }
    wake_.notify_all();
  }
  // Joined after the lock is released, as Run needs the mutex to finish. A send in progress is not
  // interrupted, so this can take longer than `wait`.
  if (thread_.joinable()) thread_.join();
}

bool MailQueue::WaitIdle(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // A mail leaves items_ only after its outcome is known, so an empty queue also means no send is
  // running. It does not mean that every mail was delivered.
  return idle_.wait_for(lock, wait, [this] { return items_.empty(); });
}

QueueStats MailQueue::stats() const {
  std::lock_guard lock(mutex_);
  // Copied under one lock, so the numbers fit together: queued equals sent, failed, abandoned and
  // depth added up. Refused mails were never queued and stand outside that sum.
  QueueStats s = stats_;
  s.depth = items_.size();
  return s;
}

std::string MailQueue::MetricsText() const {
  const QueueStats s = stats();
  std::string out;
  // Writes the HELP, TYPE and value lines of one metric. Nothing is escaped, so a help text must
  // hold no line break or backslash.
  auto line = [&out](const char* name, const char* type, const char* help, std::uint64_t value) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
           name + " " + std::to_string(value) + "\n";
  };
  line("kestrova_mail_queued_total", "counter", "Mails taken into the send queue.", s.queued);
  line("kestrova_mail_sent_total", "counter", "Mails delivered to the outbox or the relay.",
       s.sent);
  line("kestrova_mail_retries_total", "counter", "Sends of a mail after a failed one.", s.retries);
  line("kestrova_mail_failed_total", "counter",
       "Mails given up: refused by the relay or out of attempts.", s.failed);
  line("kestrova_mail_refused_total", "counter",
       "Mails not queued: the queue was full or stopping, or an address was bad.", s.refused);
  line("kestrova_mail_abandoned_total", "counter", "Mails still queued when the server stopped.",
       s.abandoned);
  line("kestrova_mail_queue_depth", "gauge", "Mails waiting to be sent.", s.depth);
  return out;
}

}  // namespace kestrova::mail
