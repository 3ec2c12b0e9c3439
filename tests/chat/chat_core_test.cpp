// The chat core on its own, with time pushed in: what the contract cannot show on a real clock
// (budgets refilling with time) and the order of what one request causes.
#include "server/chat/chat_core.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrova::chat {
namespace {

// Every message the core sends, as (client, message), in order.
class Recorder final : public Outbox {
 public:
  void Send(ClientId to, const Message& message) override { sent.emplace_back(to, message); }
  void Fanout(std::span<const ClientId> to, const Message& message) override {
    for (ClientId c : to) sent.emplace_back(c, message);
  }
  void Close(ClientId client) override { closed.push_back(client); }
  std::vector<std::pair<ClientId, Message>> sent;
  std::vector<ClientId> closed;
};

ConnectRequest Connect(const std::string& user) {
  ConnectRequest r{"app", "1.4", {}};
  r.auth.AddParameter(services::kAuthUsernameParameter, user);
  r.auth.AddParameter(services::kAuthTokenParameter, "ok:" + user);
  r.auth.userId = user;
  return r;
}

Limits TestLimits() {
  Limits limits;
  limits.messagesPerSecond = 2;
  limits.messageBurst = 1;
  limits.strikes = 100;
  return limits;
}

struct Fixture {
  Recorder out;
  ChatCore core{
      out,
      [](const std::string& p, const std::string& t, const std::string&) { return t == "ok:" + p; },
      TestLimits()};
};

TEST(ChatCoreTest, TheMessageBudgetRefillsWithPushedTime) {
  Fixture f;
  f.core.Handle(1, Connect("alice"));
  f.out.sent.clear();
  auto tell = [&](RequestId id) {
    f.core.Handle(1, PrivateMessageRequest{id, "nobody", "x"});
    const auto* refused = std::get_if<RefusedMessage>(&f.out.sent.back().second);
    return refused ? refused->error : services::ChatError::NotConnected;  // never acked: offline
  };
  f.core.Advance(10.0);
  EXPECT_EQ(tell(1), services::ChatError::Offline);      // the one token of the burst
  EXPECT_EQ(tell(2), services::ChatError::RateLimited);  // none left at the same moment
  f.core.Advance(10.4);
  EXPECT_EQ(tell(3), services::ChatError::RateLimited);  // 0.8 of a token
  f.core.Advance(10.5);
  EXPECT_EQ(tell(4), services::ChatError::Offline);  // a whole token again
  EXPECT_EQ(f.core.Stats().rateLimited, 2u);
  EXPECT_EQ(f.core.Stats().privateOffline, 2u);
}

TEST(ChatCoreTest, AStatusReachesEveryFollowerBeforeTheAckAndAFollowSeesTheStatusFirst) {
  Fixture f;
  f.core.Handle(1, Connect("alice"));
  f.core.Handle(2, Connect("bob"));
  f.core.Handle(3, Connect("carol"));
  f.core.Handle(2, FollowRequest{1, {"alice"}});
  f.core.Handle(3, FollowRequest{1, {"alice"}});
  f.out.sent.clear();
  f.core.Handle(1, SetStatusRequest{5, 2, std::nullopt});
  ASSERT_EQ(f.out.sent.size(), 3u);
  EXPECT_EQ(f.out.sent[0].first, 2u);
  EXPECT_EQ(f.out.sent[1].first, 3u);
  EXPECT_TRUE(std::holds_alternative<StatusMessage>(f.out.sent[0].second));
  EXPECT_EQ(f.out.sent[2].first, 1u);
  ASSERT_TRUE(std::holds_alternative<AckMessage>(f.out.sent[2].second));
  EXPECT_EQ(std::get<AckMessage>(f.out.sent[2].second).id, 5u);

  // Only a shown status goes offline: a user that never published leaves without a push.
  f.out.sent.clear();
  f.core.Handle(2, SetStatusRequest{6, 0, std::nullopt});
  f.core.Handle(3, FollowRequest{2, {"bob"}});
  f.out.sent.clear();
  f.core.Drop(2);
  EXPECT_TRUE(f.out.sent.empty());
  EXPECT_TRUE(f.out.closed.empty());  // a dropped client is the transport's to close
  f.core.Drop(1);
  ASSERT_EQ(f.out.sent.size(), 1u);
  EXPECT_EQ(f.out.sent[0].first, 3u);
  EXPECT_EQ(std::get<StatusMessage>(f.out.sent[0].second).status, services::kChatStatusOffline);
}

}  // namespace
}  // namespace kestrova::chat
