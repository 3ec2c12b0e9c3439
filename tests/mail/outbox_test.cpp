// The outbox folder: one whole file per mail, private to the server's user, in the order sent,
// and never a part of one where a reader looks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "server/mail/mail_sender.h"
#include "tests/mail/mail_text.h"

namespace kestrova::mail {
namespace {

namespace fs = std::filesystem;

// Sends prepared mails into a temporary folder through OutboxSender and looks at that folder as an
// outside reader would: names, permissions, contents and leftovers. The fixture gives each test a
// folder named after the test and the process id, so parallel runs do not meet, and removes it
// before and after. Check comes before Send in each test, because it creates the folder that Send
// writes to.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = fs::temp_directory_path() /
             ("kestrova-outbox-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  // The same arguments must give the same text, since a test calls this again to get the expected
  // contents of a file. The closing "end" line shows whether a mail was cut short.
  static PreparedMail Mail(int n, std::size_t bodyBytes = 64) {
    MailMessage m{{"kestrova@example.org", "Kestrova"},
                  {"ana@example.org", ""},
                  "mail " + std::to_string(n),
                  std::string(bodyBytes, 'b') + "\nend " + std::to_string(n) + "\n"};
    return Prepare(m, 1'700'000'000 + n, "<" + std::to_string(n) + "@example.org>").value();
  }
  static std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    // Directory iteration has no defined order, so the order in which the names sort is set up
    // here.
    std::sort(files.begin(), files.end());
    return files;
  }

  fs::path folder;
};

TEST_F(OutboxTest, EachMailIsOnePrivateFileAndNamesSortInSendingOrder) {
  OutboxSender outbox(folder / "sub" / "outbox");
  ASSERT_TRUE(outbox.Check().ok());
  // Files() reads `folder`, so from here on it lists the nested outbox, which Check created along
  // with its missing parents.
  folder = folder / "sub" / "outbox";
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner and
  // none for others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  constexpr int kMails = 25;
  for (int n = 0; n < kMails; ++n) ASSERT_EQ(outbox.Send(Mail(n)).result, SendResult::Sent);
  const auto files = Files();
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kMails));
  // The digit groups have a fixed width, which makes sorting by text the same as sorting by
  // number.
  const std::regex name("[0-9]{13}-[0-9]{6}-[0-9a-f]{8}\\.eml");
  for (int n = 0; n < kMails; ++n) {
    EXPECT_TRUE(std::regex_match(files[n].filename().string(), name)) << files[n];
    EXPECT_EQ(Read(files[n]), Mail(n).text) << "sorted by name, the files are in sending order";
    ASSERT_EQ(::stat(files[n].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(testing::ParseMail(Read(files[n])));
  }
}

TEST_F(OutboxTest, AReaderNeverSeesAPartOfAMail) {
  OutboxSender outbox(folder);
  ASSERT_TRUE(outbox.Check().ok());
  constexpr int kMails = 200;
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, partial{0};
  // A reader as a mail-forwarding script would be: every *.eml it finds, read at once.
  std::thread reader([&] {
    while (!done.load()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with(".eml")) continue;
        const std::string text = Read(entry.path());
        // Read returns an empty string for a file it cannot open, so a file that is gone by now is
        // not counted as a partial mail.
        if (text.empty() && !fs::exists(entry.path())) continue;
        ++seen;
        // A whole mail ends in CRLF and holds the "end" line; a copy cut off inside the long body
        // has no such line.
        if (text.size() < 3 || !text.ends_with("\r\n") ||
            text.find("\r\nend ") == std::string::npos)
          ++partial;
      }
    }
  });
  for (int n = 0; n < kMails; ++n)
    ASSERT_EQ(outbox.Send(Mail(n, 64 * 1024)).result, SendResult::Sent);
  done = true;
  reader.join();
  // Without this the test would also pass if the reader had never found a mail to look at.
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  // The reader skips other names, so a leftover temporary file would only be noticed here.
  for (const auto& file : Files())
    EXPECT_TRUE(file.filename().string().ends_with(".eml")) << "left behind: " << file;
}

TEST_F(OutboxTest, AFolderThatCannotBeUsedIsReportedAndNothingIsLeft) {
  // A file where the folder should be.
  fs::create_directories(folder);
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // sender is built.
  std::ofstream(folder / "taken") << "x";
  OutboxSender blocked(folder / "taken");
  EXPECT_FALSE(blocked.Check().ok());
  // Even with a file in the folder's place the mail is reported as worth another try, not as
  // refused for good.
  EXPECT_EQ(blocked.Send(Mail(1)).result, SendResult::TryAgain);

  // The folder vanishes after the check: the send may work later, so it is worth a retry.
  OutboxSender vanished(folder / "gone");
  ASSERT_TRUE(vanished.Check().ok());
  fs::remove_all(folder / "gone");
  const SendOutcome outcome = vanished.Send(Mail(2));
  EXPECT_EQ(outcome.result, SendResult::TryAgain);
  EXPECT_FALSE(outcome.error.empty());
  // Send must not bring the folder back by itself.
  EXPECT_FALSE(fs::exists(folder / "gone"));
}

}  // namespace
}  // namespace kestrova::mail
