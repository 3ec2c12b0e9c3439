// The server's small parts on their own: the shared frame pool, the token bucket, the settings
// file and its agreement with the game's settings.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/settings.h"
#include "server/relay/frame_pool.h"
#include "server/relay/server_config.h"
#include "server/relay/token_bucket.h"

namespace kestrova::relay {
namespace {

// Exercises each part without a network or a real clock: times are passed to the bucket as plain
// numbers, and configuration comes from strings instead of a file. Every test builds its own
// objects, so nothing carries over between them and they can run in any order. The pool tests
// compare how many frames were created with how many were in use at once, which tells reuse from
// fresh allocation. The configuration tests check both the parsed fields and the problem text,
// since a refused line shows up in the second and leaves the first at its default.
TEST(FramePool, SteadyRelayingReusesTheSameFrames) {
  FramePool pool;
  for (int round = 0; round < 1000; ++round) {
    FrameRef frame = pool.Acquire();
    frame.writable().assign(100, static_cast<std::uint8_t>(round));
    // One frame fanned out to four receivers, each released in its own time.
    std::vector<FrameRef> receivers(4, frame);
    // The acquiring reference goes first, so the four in `receivers` are the last holders and
    // clear() is what gives the frame back before the next round acquires.
    frame = {};
    receivers.clear();
  }
  // Created() counts frames made, not acquisitions: 1000 rounds with a count of 1 mean that rounds
  // 2 to 1000 all got the first frame again.
  EXPECT_EQ(pool.Created(), 1u);
}

TEST(FramePool, AFrameKeepsItsBytesUntilTheLastReferenceGoes) {
  FramePool pool;
  FrameRef first = pool.Acquire();
  first.writable() = {1, 2, 3};
  FrameRef copy = first;
  // Two references become one here, so the frame must not return to the pool yet. If it did, the
  // next Acquire() could hand the same bytes to a second writer.
  first = {};
  FrameRef other = pool.Acquire();  // must not be the frame `copy` still holds
  EXPECT_NE(other.get(), copy.get());
  // Fatal on a mismatch, because the next line reads index 2.
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.bytes()[2], 3);
}

TEST(FramePool, FramesReleasedOnOtherThreadsComeBackToTheirPool) {
  FramePool pool;
  std::vector<FrameRef> frames;
  for (int i = 0; i < 64; ++i) frames.push_back(pool.Acquire());
  // The vector is moved into the thread's lambda, which is mutable so that it can clear it. All 64
  // last references therefore end on the other thread, and `frames` is left empty for refilling
  // below.
  std::thread other([taken = std::move(frames)]() mutable { taken.clear(); });
  // Joining orders the releases before the acquisitions that follow; without it the pool might
  // still be short of frames and create more.
  other.join();
  // All 64 are held at once again. Dropping each one inside the loop would let a single returned
  // frame satisfy every round and hide 63 lost ones.
  for (int i = 0; i < 64; ++i) {
    FrameRef again = pool.Acquire();
    again.writable().push_back(1);
    frames.push_back(std::move(again));
  }
  EXPECT_EQ(pool.Created(), 64u);
}

TEST(FramePool, AnOversizedFrameIsFreedInsteadOfKept) {
  // The limit is 1024 bytes, so a frame grown to 4096 is too large to keep for reuse.
  FramePool pool(1024);
  {
    FrameRef big = pool.Acquire();
    big.writable().resize(4096);
  }
  FrameRef next = pool.Acquire();
  EXPECT_EQ(pool.Created(), 2u);
  // The count shows that a second frame was made; the capacity shows that the big buffer did not
  // come back inside it.
  EXPECT_LT(next.writable().capacity(), 4096u);
}

TEST(TokenBucket, BurstThenRateNeverMoreThanTheBurst) {
  // Two tokens a second, at most three held, starting full at time 100. The first loop therefore
  // takes three and stops on the fourth try.
  TokenBucket bucket(2.0, 3.0, 100.0);
  int taken = 0;
  while (bucket.Take(100.0)) ++taken;
  EXPECT_EQ(taken, 3);
  // 0.4 s at 2 per second gives 0.8, short of a whole token. The refusal must keep that fraction,
  // because the 0.2 added by 100.5 completes the token taken next.
  EXPECT_FALSE(bucket.Take(100.4));  // 0.8 tokens
  EXPECT_TRUE(bucket.Take(100.5));   // 1.0
  EXPECT_FALSE(bucket.Take(100.5));
  // A long pause refills only up to the burst.
  taken = 0;
  while (bucket.Take(1000.0)) ++taken;
  // The 899.5 s since the last take would be worth 1799 tokens without the cap of 3.
  EXPECT_EQ(taken, 3);
  // Time that seems to go back takes nothing and gives nothing.
  EXPECT_FALSE(bucket.Take(999.0));
}

TEST(ServerConfig, NeitherAGameNorAServerHasABuiltInSecretButOneFileSetsBoth) {
  EXPECT_EQ(ServerConfig{}.options.tokenSecret, "");
  EXPECT_EQ(Settings{}.tokenSecret, "");
  // The same lines under the same keys set both.
  const std::string lines =
      "token_secret = an-installation-secret-0123456789abcdef\n"
      "token_secret_previous = the-secret-before-it-0123456789abcdef\n"
      "token_secret_previous_until = 2027-01-31T12:00:00Z\n";
  std::string gameProblems, problems;
  // Each parser gets its own problem string, so a key that only one of them knows is reported
  // against that one.
  const Settings game = Settings::FromText(lines, &gameProblems);
  const ServerConfig server = ServerConfig::FromText(lines, &problems);
  EXPECT_EQ(gameProblems, "");
  EXPECT_EQ(problems, "");
  EXPECT_EQ(server.options.tokenSecret, game.tokenSecret);
  EXPECT_EQ(server.tokenSecretPrevious, game.tokenSecretPrevious);
  EXPECT_EQ(server.tokenSecretPreviousUntil, game.tokenSecretPreviousUntil);
  // Comparing the two sides alone would also pass if both ignored the key and kept equal defaults;
  // the literal rules that out.
  EXPECT_EQ(server.tokenSecretPreviousUntil, "2027-01-31T12:00:00Z");
}

TEST(ServerConfig, ReadsEveryKindOfValue) {
  std::string problems;
  const ServerConfig config = ServerConfig::FromText(
      "# a comment\n"
      "listen = [::1]:9000\n"
      "threads = 3\n"
      "busy_poll_microseconds = 200\n"
      "room_service_app_id = app-1\n"
      "tls_cert = /etc/k/cert.pem\n"
      "max_pending_bytes = 4096\n"
      "events_per_second = 12.5\n"
      "idle_timeout_seconds = 1.5\n"
      "max_players_per_room = 4\n"
      "db = postgresql://kestrova@db.example.org/kestrova\n"
      "data_dir = /var/lib/k\n"
      "hash_pool_size = 6\n"
      "hash_pool_wait_seconds = 0.25\n",
      &problems);
  EXPECT_EQ(problems, "");
  // The brackets only separate an IPv6 address from its port and are not part of the stored host.
  EXPECT_EQ(config.options.host, "::1");
  EXPECT_EQ(config.options.port, 9000);
  EXPECT_EQ(config.options.threads, 3);
  EXPECT_EQ(config.options.busyPollMicroseconds, 200);
  EXPECT_EQ(config.options.appId, "app-1");
  EXPECT_EQ(config.options.tlsCertFile, "/etc/k/cert.pem");
  EXPECT_EQ(config.options.limits.maxPendingBytes, 4096u);
  EXPECT_DOUBLE_EQ(config.options.limits.eventsPerSecond, 12.5);
  // Seconds may be fractional and are stored as whole milliseconds: 1.5 becomes 1500, and 0.25 for
  // the pool wait below becomes 250.
  EXPECT_EQ(config.options.timeouts.idle, std::chrono::milliseconds(1500));
  EXPECT_EQ(config.options.limits.core.maxPlayersPerRoom, 4);
  EXPECT_EQ(config.database, "postgresql://kestrova@db.example.org/kestrova");
  EXPECT_EQ(config.dataDir, "/var/lib/k");
  EXPECT_EQ(config.hashPool.maxConcurrent, 6);
  EXPECT_EQ(config.hashPool.maxWait, std::chrono::milliseconds(250));
}

TEST(ServerConfig, ReadsTheMailSettingsAndRefusesBadOnes) {
  std::string problems;
  const ServerConfig config = ServerConfig::FromText(
      "public_url = https://ludo.example.org\n"
      "mail_from = Kestrova <noreply@example.org>\n"
      "smtp_url = smtp://mail.example.org:587\n"
      "smtp_starttls = required\n"
      "smtp_user = kestrova\n"
      "smtp_password_file = /etc/k/smtp-password\n"
      "mail_queue = 50\n"
      "mail_attempts = 3\n"
      "mail_retry_seconds = 0.5\n"
      "mail_drain_seconds = 4\n",
      &problems);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(config.mail.publicUrl, "https://ludo.example.org");
  EXPECT_EQ(config.mail.from, "Kestrova <noreply@example.org>");
  EXPECT_EQ(config.mail.smtpUrl, "smtp://mail.example.org:587");
  EXPECT_EQ(config.mail.smtpStartTls, "required");
  EXPECT_EQ(config.mail.smtpUser, "kestrova");
  EXPECT_EQ(config.mail.smtpPasswordFile, "/etc/k/smtp-password");
  EXPECT_EQ(config.mail.queueCapacity, 50u);
  EXPECT_EQ(config.mail.attempts, 3);
  EXPECT_DOUBLE_EQ(config.mail.retrySeconds, 0.5);
  EXPECT_DOUBLE_EQ(config.mail.drainSeconds, 4);
  EXPECT_EQ(ServerConfig().mail.smtpStartTls, "auto");
  EXPECT_TRUE(ServerConfig().mail.outbox.empty());

  const ServerConfig bad = ServerConfig::FromText(
      "smtp_starttls = maybe\nmail_attempts = 0\nsmtp_password = hunter2-secret\n"
      "mail_queue = -1\n",
      &problems);
  EXPECT_EQ(problems,
            "line 1: bad value for 'smtp_starttls'\n"
            "line 2: bad value for 'mail_attempts'\n"
            "line 4: bad value for 'mail_queue'\n");
  EXPECT_EQ(bad.mail.smtpStartTls, "auto");
  EXPECT_EQ(bad.mail.attempts, 5);
}

TEST(ServerConfig, TheChatTakesTheRoomServicesTokensUnlessToldOtherwise) {
  // The game asks for one token (for the room service's id) and shows it to both services.
  EXPECT_EQ(ServerConfig().options.chat.tokenAppId, Settings().roomServiceAppId);
  EXPECT_TRUE(ServerConfig().options.chat.enabled);
  std::string problems;
  // With no chat_token_app_id given, the chat's token id follows the room service's id from the
  // file, not the built-in one.
  const ServerConfig followRooms =
      ServerConfig::FromText("room_service_app_id = app-1\n", &problems);
  EXPECT_EQ(followRooms.options.chat.tokenAppId, "app-1");
  const ServerConfig own = ServerConfig::FromText(
      "room_service_app_id = app-1\n"
      "chat_token_app_id = app-2\n"
      "chat_service_app_id = chat-app\n"
      "chat = off\n"
      "chat_messages_per_second = 2.5\n"
      "chat_max_follows = 50\n",
      &problems);
  EXPECT_EQ(problems, "");
  // An explicit key wins over the room service's id, and chat_service_app_id fills a separate
  // field.
  EXPECT_EQ(own.options.chat.tokenAppId, "app-2");
  EXPECT_EQ(own.options.chat.appId, "chat-app");
  EXPECT_FALSE(own.options.chat.enabled);
  EXPECT_EQ(own.options.chat.limits.messagesPerSecond, 2.5);
  EXPECT_EQ(own.options.chat.limits.maxFollows, 50u);
  ServerConfig::FromText("chat = maybe\n", &problems);
  EXPECT_NE(problems.find("bad value for 'chat'"), std::string::npos) << problems;
}

TEST(ServerConfig, BadLinesAreReportedAndLeaveTheDefaults) {
  std::string problems;
  const ServerConfig config = ServerConfig::FromText(
      "threads = many\n"
      "max_connections = -5\n"
      "idle_timeout_seconds = 0\n"
      "colour = blue\n"
      "just words\n"
      "listen = 127.0.0.1\n",
      &problems);
  // Comparing with a fresh object instead of literals keeps this test valid when a default
  // changes.
  const ServerConfig defaults;
  EXPECT_EQ(config.options.threads, defaults.options.threads);
  EXPECT_EQ(config.options.limits.maxConnections, defaults.options.limits.maxConnections);
  EXPECT_EQ(config.options.timeouts.idle, defaults.options.timeouts.idle);
  EXPECT_EQ(config.options.port, kDefaultPort);
  for (const char* expected :
       {"line 1: bad value for 'threads'", "line 2: bad value for 'max_connections'",
        "line 3: bad value for 'idle_timeout_seconds'", "line 4: unknown setting 'colour'",
        "line 5: expected key = value", "line 6: bad value for 'listen'"})
    EXPECT_NE(problems.find(expected), std::string::npos) << expected << " in\n" << problems;
}

TEST(ServerConfig, ListenAddresses) {
  auto good = [](const char* text, const char* host, std::uint16_t port) {
    std::string h;
    // Starts at 1 so that the port 0 case proves the parser wrote the result.
    std::uint16_t p = 1;
    EXPECT_TRUE(ParseListen(text, h, p)) << text;
    EXPECT_EQ(h, host) << text;
    EXPECT_EQ(p, port) << text;
  };
  // A refused address must leave the caller's host as it was.
  auto bad = [](const char* text) {
    std::string h = "unchanged";
    std::uint16_t p = 1;
    EXPECT_FALSE(ParseListen(text, h, p)) << text;
    EXPECT_EQ(h, "unchanged") << text;
  };
  good("127.0.0.1:7460", "127.0.0.1", 7460);
  good("0.0.0.0:0", "0.0.0.0", 0);
  good("localhost:80", "localhost", 80);
  good("[::]:65535", "::", 65535);
  bad("127.0.0.1");
  bad(":7460");
  // One above the 16-bit maximum; a narrowing conversion would wrap it to 0, which is a valid port
  // here.
  bad("127.0.0.1:65536");
  bad("127.0.0.1:-1");
  bad("127.0.0.1:80x");
  // Without brackets the last colon could belong to the address or introduce the port, so the text
  // is refused.
  bad("::1:7460");
  bad("[]:7460");
}

}  // namespace
}  // namespace kestrova::relay
