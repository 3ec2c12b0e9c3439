// The mail queue: a request never waits for the sender, retries are bounded and counted, one
// mail's retries do not hold up the others, and a stop drains within its wait.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "server/mail/mail_queue.h"

namespace kestrova::mail {
namespace {

using namespace std::chrono_literals;

// A sender with a script per recipient: the outcomes of its sends in order (the last repeats),
// and a gate that holds every send until opened.
class ScriptedSender final : public MailSender {
 public:
  // Lives outside the sender because the queue takes ownership of the sender. The test keeps its
  // own pointer, through which it sets the script, opens the gate and reads what was sent.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    // Keyed by the full address. A recipient without an entry is accepted on the first send.
    std::map<std::string, std::vector<SendResult>> script;
    std::vector<std::string> sent;     // recipients, in delivery order
    std::map<std::string, int> tries;  // sends per recipient
    bool gateOpen = true;
  };
  explicit ScriptedSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Runs wholly under the shared mutex, apart from the wait at the gate, so the tries, the script
  // and the sent list change together.
  SendOutcome Send(const PreparedMail& mail) override {
    std::unique_lock lock(shared_->mutex);
    // The wait gives up the mutex while the gate is closed; otherwise the test could never take it
    // to open the gate.
    shared_->changed.wait(lock, [&] { return shared_->gateOpen; });
    // Post-increment: n is the zero-based number of this send, so the first send reads step 0.
    const int n = shared_->tries[mail.to]++;
    const auto& steps = shared_->script[mail.to];
    // The empty script is checked first because size() - 1 would wrap around. The index is then
    // held at the last step: with three steps, sends 0, 1, 2, 3 read steps 0, 1, 2, 2.
    const SendResult r =
        steps.empty() ? SendResult::Sent : steps[std::min<std::size_t>(n, steps.size() - 1)];
    if (r == SendResult::Sent) shared_->sent.push_back(mail.to);
    // Wakes a test that waits for a given number of tries, not only senders at the gate.
    shared_->changed.notify_all();
    return {r, r == SendResult::Sent ? "" : "scripted refusal"};
  }
  std::string_view kind() const override { return "scripted"; }

 private:
  std::shared_ptr<Shared> shared_;
};

MailMessage To(const std::string& who) {
  return MailMessage{{"kestrova@example.org", ""}, {who + "@example.org", ""}, "s", "b\n"};
}

// Pauses of a few milliseconds keep the tests quick. Three attempts mean at most two retries for a
// mail.
QueueOptions Fast() {
  QueueOptions o;
  o.firstRetry = 1ms;
  o.maxRetry = 4ms;
  o.maxAttempts = 3;
  return o;
}

TEST(MailQueue, RetriesUntilSentAndCountsEverySend) {
  auto shared = std::make_shared<ScriptedSender::Shared>();
  // Succeeds on the third send, the last one that Fast() allows: three tries, of which two count
  // as retries.
  shared->script["ana@example.org"] = {SendResult::TryAgain, SendResult::TryAgain,
                                       SendResult::Sent};
  MailQueue queue(std::make_unique<ScriptedSender>(shared), Fast());
  ASSERT_TRUE(queue.Enqueue(To("ana")).ok());
  ASSERT_TRUE(queue.WaitIdle(10s));
  const QueueStats s = queue.stats();
  EXPECT_EQ(s.queued, 1u);
  EXPECT_EQ(s.sent, 1u);
  EXPECT_EQ(s.retries, 2u);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(shared->tries["ana@example.org"], 3);
}

TEST(MailQueue, GivesUpAfterItsAttemptsOrAtOnceOnAPermanentRefusal) {
  auto shared = std::make_shared<ScriptedSender::Shared>();
  // The single step repeats, so only the attempt limit ends this mail: three tries. The permanent
  // refusal of bob ends after one try and adds no retry, which is why the metrics below show 2
  // retries but 2 failures.
  shared->script["ana@example.org"] = {SendResult::TryAgain};
  shared->script["bob@example.org"] = {SendResult::Failed};
  MailQueue queue(std::make_unique<ScriptedSender>(shared), Fast());
  ASSERT_TRUE(queue.Enqueue(To("ana")).ok());
  ASSERT_TRUE(queue.Enqueue(To("bob")).ok());
  ASSERT_TRUE(queue.WaitIdle(10s));
  EXPECT_EQ(shared->tries["ana@example.org"], 3);
  EXPECT_EQ(shared->tries["bob@example.org"], 1);
  EXPECT_EQ(queue.stats().failed, 2u);
  EXPECT_EQ(queue.stats().sent, 0u);
  const std::string metrics = queue.MetricsText();
  // The newlines on both sides pin a whole line, so a value such as 20 would not match.
  EXPECT_NE(metrics.find("\nkestrova_mail_failed_total 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nkestrova_mail_retries_total 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nkestrova_mail_queue_depth 0\n"), std::string::npos) << metrics;
}

TEST(MailQueue, AMailWaitingForItsRetryLetsTheOthersGoFirst) {
  auto shared = std::make_shared<ScriptedSender::Shared>();
  shared->script["slow@example.org"] = {SendResult::TryAgain, SendResult::Sent};
  QueueOptions o = Fast();
  // Long enough for the other three mails to be queued and sent during the pause. The refused
  // first try of "slow" leaves no entry in the sent list, so it shows up last.
  o.firstRetry = o.maxRetry = 200ms;
  MailQueue queue(std::make_unique<ScriptedSender>(shared), o);
  ASSERT_TRUE(queue.Enqueue(To("slow")).ok());
  for (const char* who : {"a", "b", "c"}) ASSERT_TRUE(queue.Enqueue(To(who)).ok());
  ASSERT_TRUE(queue.WaitIdle(10s));
  EXPECT_EQ(shared->sent, (std::vector<std::string>{"a@example.org", "b@example.org",
                                                    "c@example.org", "slow@example.org"}));
}

TEST(MailQueue, AFullQueueRefusesAtOnceAndABadAddressIsRefused) {
  auto shared = std::make_shared<ScriptedSender::Shared>();
  shared->gateOpen = false;  // the sender hangs: nothing leaves the queue
  QueueOptions o = Fast();
  // The first mail may already be held inside Send when the third arrives. The third is still
  // refused, so a mail being sent has to count against the capacity.
  o.capacity = 2;
  MailQueue queue(std::make_unique<ScriptedSender>(shared), o);
  ASSERT_TRUE(queue.Enqueue(To("a")).ok());
  ASSERT_TRUE(queue.Enqueue(To("b")).ok());
  const auto full = queue.Enqueue(To("c"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code, backend::ErrorCode::Busy);
  MailMessage bad = To("d");
  // A line break in an address would let it add a header of its own. The queue is still full at
  // this point, so the expected InvalidInput also shows that a bad address is reported ahead of
  // Busy.
  bad.to.address = "d@example.org\r\nBcc: x@example.org";
  const auto refused = queue.Enqueue(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, backend::ErrorCode::InvalidInput);
  EXPECT_EQ(queue.stats().refused, 2u);
  {
    // The flag changes under the mutex so that the sender cannot check it, miss the notification
    // and sleep on. The block ends before WaitIdle because Send needs the same mutex.
    std::lock_guard lock(shared->mutex);
    shared->gateOpen = true;
  }
  shared->changed.notify_all();
  ASSERT_TRUE(queue.WaitIdle(10s));
  EXPECT_EQ(queue.stats().sent, 2u);
}

TEST(MailQueue, StopDrainsWithinItsWaitAndCountsWhatItLeaves) {
  {
    auto shared = std::make_shared<ScriptedSender::Shared>();
    MailQueue queue(std::make_unique<ScriptedSender>(shared), Fast());
    for (const char* who : {"a", "b", "c", "d"}) ASSERT_TRUE(queue.Enqueue(To(who)).ok());
    queue.Stop(10s);
    EXPECT_EQ(queue.stats().sent, 4u);
    EXPECT_EQ(queue.stats().abandoned, 0u);
    EXPECT_FALSE(queue.Enqueue(To("late")).ok());
  }
  {
    // A relay that keeps refusing: the drain ends at its bound instead of waiting out the
    // retries.
    auto shared = std::make_shared<ScriptedSender::Shared>();
    shared->script["a@example.org"] = {SendResult::TryAgain};
    QueueOptions o = Fast();
    // Neither the attempts nor the retry pause can run out during the test, so only the bound
    // given to Stop ends the drain.
    o.maxAttempts = 1000;
    o.firstRetry = o.maxRetry = 10s;
    MailQueue queue(std::make_unique<ScriptedSender>(shared), o);
    ASSERT_TRUE(queue.Enqueue(To("a")).ok());
    {
      std::unique_lock lock(shared->mutex);
      // Makes sure that Stop meets a mail already refused once and waiting for its retry, not one
      // still to be tried. The condition is checked before sleeping, so a send that came earlier
      // is not missed.
      ASSERT_TRUE(
          shared->changed.wait_for(lock, 10s, [&] { return shared->tries["a@example.org"] >= 1; }));
    }
    const auto before = std::chrono::steady_clock::now();
    queue.Stop(50ms);
    // Far above the 50ms bound, to allow for a slow machine, yet below the 10s retry pause that a
    // wrong drain would wait out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(queue.stats().abandoned, 1u);
    EXPECT_EQ(queue.stats().depth, 0u);
  }
}

}  // namespace
}  // namespace kestrova::mail
