// The downloads stand-in: later answers on the device's clock, failures, cancelling.
#include "platform/local/local_downloads.h"

#include <gtest/gtest.h>

namespace kestrova::local {
namespace {

// Collects what one request came back with. Both callbacks add to calls, so an answer given twice,
// or a body followed by an error, shows up as 2.
struct Outcome {
  std::optional<std::string> body;
  std::optional<std::string> error;
  int calls = 0;
};

void Ask(services::Downloads& downloads, const std::string& url, Outcome& out) {
  // Both callbacks keep a reference to out, so the Outcome has to outlive the request and stay at
  // its address.
  downloads.Get(
      url,
      [&out](std::string body) {
        out.body = std::move(body);
        ++out.calls;
      },
      [&out](const std::string& error) {
        out.error = error;
        ++out.calls;
      });
}

TEST(LocalDownloads, AnswersAfterItsLatencyWithTheBodyOrTheReason) {
  engine::Engine engine;
  auto web = std::make_shared<LocalWeb>();
  web->Serve("https://pictures.test/a.jpg", "JPEGBYTES");
  web->Fail("https://pictures.test/refused.jpg", "403 forbidden");
  web->Serve("https://pictures.test/huge.jpg", std::string(2000, 'x'));
  LocalDownloads downloads(engine, web, 0.5, 1000);

  struct Case {
    const char* url;
    const char* body;   // null: a failure
    const char* error;  // a part of the reason
  };
  const Case cases[] = {
      {"https://pictures.test/a.jpg", "JPEGBYTES", nullptr},
      {"https://pictures.test/refused.jpg", nullptr, "403"},
      {"https://pictures.test/none.jpg", nullptr, "no such address"},
      {"https://pictures.test/huge.jpg", nullptr, "2000 bytes"},
  };
  // Sized before the first request: growing the vector later would move the outcomes the callbacks
  // refer to.
  std::vector<Outcome> outcomes(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) Ask(downloads, cases[i].url, outcomes[i]);
  engine.Tick(0.4);
  for (const auto& out : outcomes) EXPECT_EQ(out.calls, 0);  // nothing within the call or early
  // Together with the 0.4 s above this makes 0.6 s, past the latency of 0.5 s.
  engine.RunFor(0.2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& out = outcomes[i];
    EXPECT_EQ(out.calls, 1) << c.url;
    if (c.body) {
      EXPECT_EQ(out.body, c.body) << c.url;
    } else {
      // Stops the test here when there is no reason, since the next line dereferences it.
      ASSERT_TRUE(out.error) << c.url;
      EXPECT_NE(out.error->find(c.error), std::string::npos) << *out.error;
    }
  }
  EXPECT_EQ(downloads.requested().size(), std::size(cases));
}

TEST(LocalDownloads, CancelledOrDestroyedClientsAnswerNothing) {
  engine::Engine engine;
  auto web = std::make_shared<LocalWeb>();
  web->Serve("u", "body");
  Outcome cancelled;
  Outcome destroyed;
  Outcome later;
  LocalDownloads downloads(engine, web, 0.1);
  Ask(downloads, "u", cancelled);
  downloads.CancelAll();
  EXPECT_EQ(downloads.pendingCount(), 0u);
  {
    LocalDownloads gone(engine, web, 0.1);
    // The request is still waiting when gone is destroyed at the end of this block.
    Ask(gone, "u", destroyed);
  }
  Ask(downloads, "u", later);  // the client still works after a cancel
  // Ten times the latency of 0.1 s, so a count of 0 means the answer was dropped and not merely
  // late.
  engine.RunFor(1.0);
  EXPECT_EQ(cancelled.calls, 0);
  EXPECT_EQ(destroyed.calls, 0);
  EXPECT_EQ(later.body, "body");
}

}  // namespace
}  // namespace kestrova::local
