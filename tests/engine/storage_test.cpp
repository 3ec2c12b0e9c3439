// The device's local key-value storage and its one file.
#include "platform/engine/storage.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace kestrova::engine {
namespace {

namespace fs = std::filesystem;

// Copies the file byte for byte, so a comparison of two results also catches changed line ends. A
// file that does not exist gives "", just like an empty one.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so a LocalStorage built right after the call reads the full text.
void WriteAll(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// A fresh folder per test, and the errors logged while the test runs.
class Storage : public ::testing::Test {
 protected:
  Storage()
      : dir_(fs::path(::testing::TempDir()) /
             ("kestrova_storage_" +
              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))),
        file(dir_ / "preferences.json"),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)),
        previous_(spdlog::default_logger()) {
    // Clears what an interrupted run may have left under the same test name; a stale
    // preferences.json would otherwise be read as saved values.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink_));
  }
  ~Storage() override {
    // The default logger is global to the process; without this, later tests would log into this
    // test's sink.
    spdlog::set_default_logger(previous_);
    fs::remove_all(dir_);
  }
  // Keeps the levels err and critical. Reading does not empty the ring, so a later call repeats
  // the earlier errors, and only the last 16 messages of all levels can be found.
  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    for (const auto& m : sink_->last_raw())
      if (m.level >= spdlog::level::err) errors.emplace_back(m.payload.begin(), m.payload.end());
    return errors;
  }

  fs::path dir_;
  fs::path file;

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(Storage, MissingFileGivesTheDefaults) {
  LocalStorage storage(file);
  EXPECT_FALSE(storage.HasKey("EnableSounds"));
  EXPECT_EQ(storage.GetInt("EnableSounds", 7), 7);
  EXPECT_EQ(storage.GetString("Email", "none"), "none");
  EXPECT_FALSE(fs::exists(file));  // nothing written until something changes
  EXPECT_TRUE(Errors().empty());
}

TEST_F(Storage, ValuesSurviveThroughTheFile) {
  {
    LocalStorage storage(file);
    storage.SetInt("EnableSounds", 1);
    // The lowest 32-bit value, written as a difference because the literal 2147483648 does not fit
    // a 32-bit int.
    storage.SetInt("Negative", -2147483647 - 1);
    storage.SetString("Email", "a\"b\\c\n\xC3\xA9");
    storage.SetString("Kind", "text first");
    storage.SetInt("Kind", 3);  // a key holds one kind of value
    storage.SetInt("Gone", 1);
    storage.DeleteKey("Gone");
  }
  // The first storage is gone by now, so these values can come only from the file.
  LocalStorage again(file);
  EXPECT_EQ(again.GetInt("EnableSounds"), 1);
  EXPECT_EQ(again.GetInt("Negative"), -2147483647 - 1);
  EXPECT_EQ(again.GetString("Email"), "a\"b\\c\n\xC3\xA9");
  EXPECT_EQ(again.GetInt("Kind"), 3);
  EXPECT_EQ(again.GetString("Kind", "no text"), "no text");
  EXPECT_FALSE(again.HasKey("Gone"));
  again.DeleteAll();
  EXPECT_FALSE(LocalStorage(file).HasKey("EnableSounds"));
}

TEST_F(Storage, FailedWriteLeavesTheOldFileWhole) {
  LocalStorage storage(file);
  storage.SetInt("Level", 1);
  const std::string before = ReadAll(file);
  fs::create_directory(file.string() + ".tmp");  // the temporary file cannot be created
  storage.SetInt("Level", 2);
  ASSERT_TRUE(storage.lastError().has_value());
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_EQ(storage.GetInt("Level"), 2);  // the running program keeps the new value
  EXPECT_FALSE(Errors().empty());

  fs::remove(file.string() + ".tmp");
  // Saves a different key, yet Level must arrive as 2 as well: a write stores the whole set of
  // values, so it also makes up for the one that failed.
  storage.SetInt("Other", 5);
  EXPECT_FALSE(storage.lastError().has_value());
  LocalStorage again(file);
  EXPECT_EQ(again.GetInt("Level"), 2);
  EXPECT_EQ(again.GetInt("Other"), 5);
}

TEST_F(Storage, UnreadableFileIsKeptAsideAndStorageStartsEmpty) {
  // Breaks off after "texts", although Level 4 stands complete before that point: nothing of a
  // broken file may be used.
  const std::string garbage = "{\"ints\": {\"Level\": 4}, \"texts\": ";
  WriteAll(file, garbage);
  LocalStorage storage(file);
  EXPECT_FALSE(storage.HasKey("Level"));
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_NE(Errors()[0].find("unreadable"), std::string::npos);
  storage.SetInt("Level", 1);  // the next write does not destroy the old file
  EXPECT_EQ(ReadAll(file.string() + ".unreadable"), garbage);
  EXPECT_EQ(LocalStorage(file).GetInt("Level"), 1);
}

TEST_F(Storage, EntriesOfTheWrongKindAreReportedAndKept) {
  const std::string odd =
      R"({"ints": {"Level": 4, "Sound": "on", "Huge": 99999999999}, "texts": {"Name": 12}})";
  WriteAll(file, odd);
  LocalStorage storage(file);
  EXPECT_EQ(storage.GetInt("Level"), 4);
  EXPECT_FALSE(storage.HasKey("Sound"));
  // Cut to 32 bits, 99999999999 would become 1215752191, which looks like a valid value.
  EXPECT_FALSE(storage.HasKey("Huge"));  // not silently cut down to 32 bits
  EXPECT_FALSE(storage.HasKey("Name"));
  EXPECT_FALSE(Errors().empty());
  storage.SetInt("Level", 5);
  EXPECT_EQ(ReadAll(file.string() + ".unreadable"), odd);
}

TEST_F(Storage, TextThatIsNotUtf8IsStoredWithoutLosingTheRest) {
  LocalStorage storage(file);
  storage.SetInt("Level", 3);
  // The byte FF occurs nowhere in valid UTF-8. As a write stores all values together, a text that
  // made it fail would also block the later write of other keys.
  EXPECT_NO_THROW(storage.SetString("Name", "bad \xFF byte"));
  EXPECT_FALSE(storage.lastError().has_value());
  EXPECT_FALSE(Errors().empty());
  storage.SetInt("Later", 1);
  LocalStorage again(file);
  EXPECT_EQ(again.GetInt("Level"), 3);
  EXPECT_EQ(again.GetInt("Later"), 1);
  EXPECT_TRUE(again.HasKey("Name"));
}

TEST_F(Storage, InMemoryStorageWritesNothing) {
  LocalStorage storage;
  storage.SetInt("Level", 1);
  EXPECT_EQ(storage.GetInt("Level"), 1);
  EXPECT_FALSE(storage.lastError().has_value());
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace kestrova::engine
