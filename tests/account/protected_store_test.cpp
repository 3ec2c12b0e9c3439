/*
 * Checks how a remembered email and password are kept on disk, and what becomes of them when the
 * key or the store file is damaged, missing or open to others. Most tests write through
 * Preferences in one App, let it go and open another App on the same folder, so a value that comes
 * back must have come from the files. In between they read or alter the raw bytes of those files.
 * Other tests plant plain values of the older layout in the preferences and watch them move. The
 * last two run without a data folder, where values live in the App alone.
 */
#include "account/protected_store.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "account/preferences.h"
#include "core/app.h"
#include "platform/engine/storage.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// The searches of the files and of the log look for these texts, so they must be distinctive
// enough not to turn up by chance.
constexpr const char* kEmail = "ana.lima@example.org";
constexpr const char* kPassword = "s3cret-Pa55word";

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mode is set after the write, so the umask has no say in it. The default of 0600 matters when
// a key is replaced: with a wider mode it would be refused for its mode and not for its contents.
void WriteFile(const fs::path& file, const std::string& contents, mode_t mode = 0600) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
  fs::permissions(file, static_cast<fs::perms>(mode));
}

// The mask drops the file type and keeps the permission bits: 0100600 for a regular file becomes
// 0600.
mode_t ModeOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// A data folder of its own per test, and every log line of the test kept, so that each test
// also shows that no password reaches the log.
class ProtectedStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    // The name of a parameterized test contains a slash before its parameter, which would
    // otherwise make a nested folder.
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() /
           ("kestrova-credentials-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The default logger is shared by the whole process and the capturing sink refers to log_, so
    // TearDown must put the earlier logger back before the fixture goes.
    previous_ = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  void TearDown() override {
    spdlog::set_default_logger(previous_);
    // By now the Apps of the test body are destroyed, so lines logged while they closed are
    // searched too.
    EXPECT_EQ(log_.str().find(kPassword), std::string::npos) << log_.str();
    fs::remove_all(dir_);
  }

  App::Options Options() const { return App::Options{.dataDir = dir_}; }
  fs::path KeyFile() const { return dir_ / ProtectedStore::KeyFileName; }
  fs::path StoreFile() const { return dir_ / ProtectedStore::StoreFileName; }
  std::string Log() const { return log_.str(); }

  // The App ends with this call, so whatever the caller opens next can know the values only from
  // the files.
  void RememberInFreshApp(const std::string& email = kEmail,
                          const std::string& password = kPassword) {
    App app(Options());
    ASSERT_TRUE(Preferences(app).RememberCredentials(email, password));
  }

  fs::path dir_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(ProtectedStoreTest, RememberedCredentialsSurviveARestartInOwnerOnlyFiles) {
  const mode_t oldMask = ::umask(0);  // even a permissive umask must not widen the files
  // The umask belongs to the whole process and is restored right after. With a mask of 0 a file
  // made without an explicit mode would come out as 0666. A failed assertion in the helper returns
  // from the helper only, so the restore still runs.
  RememberInFreshApp();
  ::umask(oldMask);

  App app(Options());
  Preferences prefs(app);
  EXPECT_EQ(prefs.GetRememberedEmail(), kEmail);
  EXPECT_EQ(prefs.GetRememberedPassword(), kPassword);
  EXPECT_EQ(ModeOf(KeyFile()), 0600u);
  EXPECT_EQ(ModeOf(StoreFile()), 0600u);
  EXPECT_EQ(fs::file_size(KeyFile()), 32u);
  EXPECT_FALSE(ProtectedStore::For(app).lastError());
}

// A text format that insists on UTF-8 would refuse or alter such values; they must come back equal
// after a restart, with no error recorded.
TEST_F(ProtectedStoreTest, ValuesThatAreNotUtf8AreKeptByteForByte) {
  // Latin-1 bytes, a lone continuation byte, an overlong NUL: none is UTF-8.
  const std::string password = "p\xe4ss\x80w\xc0\x80rd";
  const std::string email = "ana\xff@example.org";
  RememberInFreshApp(email, password);
  App app(Options());
  Preferences prefs(app);
  EXPECT_EQ(prefs.GetRememberedEmail(), email);
  EXPECT_EQ(prefs.GetRememberedPassword(), password);
  EXPECT_FALSE(ProtectedStore::For(app).lastError());
}

TEST_F(ProtectedStoreTest, NothingIsReadableOnDisk) {
  RememberInFreshApp();
  const std::string first = ReadFile(StoreFile());
  RememberInFreshApp();  // the same values again
  const std::string second = ReadFile(StoreFile());

  // The plain preferences are searched as well, since that is where older values were kept.
  for (const fs::path& file : {StoreFile(), KeyFile(), dir_ / "preferences.json"}) {
    const std::string contents = ReadFile(file);
    EXPECT_EQ(contents.find(kPassword), std::string::npos) << file;
    EXPECT_EQ(contents.find("ana.lima"), std::string::npos) << file;
  }
  // A fresh nonce per write: equal values never give equal files.
  EXPECT_NE(first, second);
}

TEST_F(ProtectedStoreTest, OlderPlainValuesAreMovedInAndDeleted) {
  {
    // Writes the preferences file directly, before any App exists, and closes it so that the App
    // below finds it complete.
    engine::LocalStorage plain(dir_ / "preferences.json");
    plain.SetString("email_account", kEmail);
    plain.SetString("password", kPassword);
    // An ordinary preference, here to show that only the two credentials are moved.
    plain.SetString("LoggedType", "EmailAccount");
  }
  {
    App app(Options());
    Preferences prefs(app);
    EXPECT_EQ(prefs.GetRememberedEmail(), kEmail);
    EXPECT_EQ(prefs.GetRememberedPassword(), kPassword);
    EXPECT_FALSE(app.storage().HasKey("email_account"));
    EXPECT_FALSE(app.storage().HasKey("password"));
    EXPECT_EQ(app.storage().GetString("LoggedType"), "EmailAccount");
  }
  // The App is closed, so this looks at what was really left on disk and not just at the keys in
  // memory.
  EXPECT_EQ(ReadFile(dir_ / "preferences.json").find(kPassword), std::string::npos);
  App restarted(Options());
  EXPECT_EQ(Preferences(restarted).GetRememberedPassword(), kPassword);
}

TEST_F(ProtectedStoreTest, NewerProtectedValueWinsOverAnOlderPlainOne) {
  RememberInFreshApp();
  {
    engine::LocalStorage plain(dir_ / "preferences.json");
    plain.SetString("password", "an-old-password");
  }
  App app(Options());
  EXPECT_EQ(Preferences(app).GetRememberedPassword(), kPassword);
  EXPECT_FALSE(app.storage().HasKey("password"));
}

TEST_F(ProtectedStoreTest, KeyFileOpenToOthersIsRefusedAndLeftAlone) {
  RememberInFreshApp();
  fs::permissions(KeyFile(), static_cast<fs::perms>(0644));
  // Both copies are taken before the App opens, so the comparisons at the end cover the refused
  // read as well as the refused write.
  const std::string key = ReadFile(KeyFile());
  const std::string store = ReadFile(StoreFile());

  App app(Options());
  Preferences prefs(app);
  EXPECT_FALSE(prefs.GetRememberedEmail());
  ASSERT_TRUE(ProtectedStore::For(app).lastError());
  EXPECT_NE(ProtectedStore::For(app).lastError()->find("0644"), std::string::npos);

  // A new sign-in is remembered for this run only; nothing on disk changes.
  EXPECT_FALSE(prefs.RememberCredentials("other@example.org", "another-pass"));
  EXPECT_EQ(prefs.GetRememberedEmail(), "other@example.org");
  EXPECT_EQ(ReadFile(KeyFile()), key);
  EXPECT_EQ(ModeOf(KeyFile()), 0644u);
  EXPECT_EQ(ReadFile(StoreFile()), store);
}

TEST_F(ProtectedStoreTest, OlderPlainValueStaysWhereItIsWhileItCannotBeProtected) {
  // 32 bytes is the right length for a key, so the mode alone is the reason for the refusal.
  WriteFile(KeyFile(), std::string(32, 'k'), 0644);
  {
    engine::LocalStorage plain(dir_ / "preferences.json");
    plain.SetString("email_account", kEmail);
    plain.SetString("password", kPassword);
  }
  App app(Options());
  EXPECT_EQ(Preferences(app).GetRememberedPassword(), kPassword);
  EXPECT_EQ(app.storage().GetString("password"), kPassword);  // nothing lost
}

// One way to spoil the files of a finished sign-in. The name ends up in the test's name, so it
// must be unique and made of letters, digits or underscores.
struct Damage {
  const char* name;
  std::function<void(const fs::path& key, const fs::path& store)> apply;
};

// ProtectedStoreTest already is a testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DamagedStore : public ProtectedStoreTest, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedStore, CountsAsNothingRememberedAndIsKeptUntilReplaced) {
  RememberInFreshApp();
  GetParam().apply(KeyFile(), StoreFile());
  // Taken after the damage. Where only the key was touched this is the intact store, which must be
  // kept all the same.
  const std::string damaged = ReadFile(StoreFile());

  {
    App app(Options());
    Preferences prefs(app);
    EXPECT_FALSE(prefs.GetRememberedEmail());
    EXPECT_FALSE(prefs.GetRememberedPassword());
    EXPECT_TRUE(ProtectedStore::For(app).lastError());
    EXPECT_NE(Log().find("remembered credentials"), std::string::npos);
    EXPECT_EQ(ReadFile(StoreFile()), damaged);  // reading changed nothing

    // Success means that the new values reached the disk, which the restart below confirms; with
    // the key missing this takes a new key.
    ASSERT_TRUE(prefs.RememberCredentials("new@example.org", "new-password"));
  }
  // The store that could not be read is set aside byte for byte instead of being overwritten.
  EXPECT_EQ(ReadFile(StoreFile().string() + ".unreadable"), damaged);
  App restarted(Options());
  EXPECT_EQ(Preferences(restarted).GetRememberedEmail(), "new@example.org");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedStore,
    testing::Values(
        Damage{"Garbage", [](auto&, auto& store) { WriteFile(store, "not a store at all"); }},
        Damage{"Truncated",
               [](auto&, auto& store) { WriteFile(store, ReadFile(store).substr(0, 40)); }},
        Damage{"FlippedByte",
               [](auto&, auto& store) {
                 std::string bytes = ReadFile(store);
                 // Flips the lowest bit, so 0x41 would become 0x40. The length stays the same, so
                 // a check of the size would not notice.
                 bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
                 WriteFile(store, bytes);
               }},
        Damage{"SealedWithAnotherKey",
               [](auto& key, auto&) { WriteFile(key, std::string(32, 'x')); }},
        Damage{"KeyMissing", [](auto& key, auto&) { fs::remove(key); }}),
    [](const testing::TestParamInfo<Damage>& c) { return std::string(c.param.name); });

TEST(ProtectedStoreInMemory, WithoutADataFolderValuesLiveAsLongAsTheApp) {
  {
    App app;
    EXPECT_TRUE(ProtectedStore::For(app).inMemory());
    // Counts as a success although nothing reaches a disk; with a refused key file the same call
    // returns false.
    ASSERT_TRUE(Preferences(app).RememberCredentials(kEmail, kPassword));
    // Found again by a later part of the same app.
    EXPECT_EQ(Preferences(app).GetRememberedPassword(), kPassword);
  }
  // The first App is gone, so a value found here would have to be held by the process and not by
  // the App.
  App other;
  EXPECT_FALSE(Preferences(other).GetRememberedEmail());
}

TEST(ProtectedStoreInMemory, OlderPlainValuesMoveOutOfThePlainStorageToo) {
  App app;
  app.storage().SetString("email_account", kEmail);
  app.storage().SetInt("password", 7);  // not a text: no credential, left alone

  Preferences prefs(app);
  EXPECT_EQ(prefs.GetRememberedEmail(), kEmail);
  EXPECT_FALSE(prefs.GetRememberedPassword());
  EXPECT_FALSE(app.storage().HasKey("email_account"));
  EXPECT_EQ(app.storage().GetInt("password"), 7);
}

}  // namespace
}  // namespace kestrova
