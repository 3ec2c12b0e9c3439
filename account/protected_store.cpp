/*
 * Keeps a small map of remembered texts in memory and mirrors it to one sealed file, using a key
 * held in a file of its own. Construction loads the sealed file and then takes over older plain
 * values, so what was already sealed wins. Every change edits the map first and then rewrites the
 * whole file: the key is read or created, an unreadable store is moved aside, and the map is
 * sealed under a new nonce. The cached key and the unreadable flag carry state between these
 * steps. A failed step is logged and leaves the map usable for the current run.
 */
#include "account/protected_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "account/preferences.h"
#include "core/app.h"
#include "platform/engine/storage.h"

namespace kestrova {
namespace {

// Lets the JSON library judge: its strict dump throws on bytes that are not valid UTF-8, and that
// exception is the answer "no".
bool IsUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::string ToBase64(const std::string& bytes) {
  // The encoded length counts the closing zero byte. Three bytes need 4 characters plus that zero,
  // so the buffer starts at 5 and the resize below cuts it back to 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> FromBase64(const nlohmann::json& value) {
  if (!value.is_object() || !value.contains("base64") || !value["base64"].is_string())
    return std::nullopt;
  const std::string text = value["base64"].get<std::string>();
  // Decoded bytes never outnumber the Base64 characters, so the text's own size is always enough
  // room. Four characters such as "YWJj" decode to 3 bytes, and `length` then trims the rest.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.c_str(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The header spells the key size as a plain number so that it need not include sodium. This stops
// the build if the two ever differ.
static_assert(ProtectedStore::KeySize == crypto_secretbox_KEYBYTES);

// File layout: magic, nonce, sealed JSON object of key to text.
constexpr std::string_view kMagic = "KSCRED01";
// The magic takes 8 bytes and the nonce 24, so the sealed part starts at byte 32.
constexpr std::size_t kHeader = kMagic.size() + crypto_secretbox_NONCEBYTES;

std::string ErrnoText() {
  return std::strerror(errno);
}

// Overwrites a buffer that held secrets before its memory goes back to the allocator.
void WipeString(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Only a file that cannot be opened gives nothing. An empty file gives an empty text, which Load
  // then refuses by its size.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text under `key`; nothing when the key is absent or holds an integer (no credential).
std::optional<std::string> PlainText(const engine::LocalStorage& storage, const std::string& key) {
  if (!storage.HasKey(key)) return std::nullopt;
  // Texts and integers are kept apart: two different fallbacks agree only for a stored text.
  std::string value = storage.GetString(key, "a");
  // A stored text that happens to be "a" still passes, because the second call returns "a" as
  // well. An integer gives "a" and then "b".
  if (value != storage.GetString(key, "b")) return std::nullopt;
  return value;
}

// The app's store rides on a hidden object kept across scene loads, so it lives exactly as long
// as the app's engine and every part of the app finds the same one.
class ProtectedStoreHolder : public engine::Component {
 public:
  // For fills this in the same call that adds the holder, and later calls dereference it without a
  // test, so a holder under this name must always own a store.
  std::unique_ptr<ProtectedStore> store;
};
constexpr const char* kHolderName = "ProtectedCredentialStore";

}  // namespace

ProtectedStore::ProtectedStore(std::filesystem::path folder, engine::LocalStorage* plain,
                               const std::vector<std::string>& legacyKeys)
    : folder_(std::move(folder)), plain_(plain) {
  // sodium_init returns 1 when the library was already initialised, which is as good as 0; only a
  // negative result is a failure.
  sodiumReady_ = sodium_init() >= 0;
  if (!sodiumReady_) Fail("the encryption library could not be initialised");
  // Loading must come before the migration, whose emplace keeps any value already in the map.
  if (!inMemory()) Load();
  MigrateLegacy(legacyKeys);
}

ProtectedStore::~ProtectedStore() {
  Wipe();
}

ProtectedStore& ProtectedStore::For(App& app) {
  engine::GameObject& root = app.engine().keptRoot();
  for (const auto& child : root.children())
    if (child->name() == kHolderName)
      if (auto* holder = child->Get<ProtectedStoreHolder>()) return *holder->store;
  engine::GameObject& object = root.AddChild(kHolderName);
  object.SetActive(false);
  auto& holder = object.Add<ProtectedStoreHolder>();
  // An empty path here means the storage has no file. It is passed on as an empty folder, which
  // switches the new store to memory only.
  const std::filesystem::path& file = app.storage().file();
  holder.store = std::make_unique<ProtectedStore>(
      file.empty() ? std::filesystem::path{} : file.parent_path(), &app.storage(),
      std::vector<std::string>{Preferences::EmailAccountKey, Preferences::PasswordKey});
  return *holder.store;
}

void ProtectedStore::Fail(std::string message) {
  spdlog::error("remembered credentials: {}", message);
  // The text stays until the next successful write to disk clears it, so it can describe a problem
  // older than the latest call.
  lastError_ = std::move(message);
}

void ProtectedStore::ForgetValues() {
  for (auto& entry : values_) WipeString(entry.second);
  values_.clear();
}

void ProtectedStore::Wipe() {
  ForgetValues();
  sodium_memzero(key_.data(), key_.size());
  // Without this the zeroed key would still count as loaded, and ReadKey would hand it out.
  haveKey_ = false;
}

void ProtectedStore::Load() {
  std::error_code ec;
  if (!std::filesystem::exists(storeFile(), ec)) return;  // nothing remembered yet
  // Set before the first attempt and cleared only after the last step succeeds, so each early
  // return below leaves the file marked for being moved aside.
  storeUnreadable_ = true;
  if (!sodiumReady_) return;
  switch (ReadKey()) {
    case KeyState::Loaded:
      break;
    case KeyState::Missing:
      Fail("the key file " + keyFile().string() + " is missing, so " + storeFile().string() +
           " cannot be read; nothing is remembered");
      return;
    case KeyState::Refused:
      return;  // ReadKey said why
  }
  auto contents = ReadWholeFile(storeFile());
  if (!contents) {
    Fail("cannot read " + storeFile().string() + ": " + ErrnoText());
    return;
  }
  // The smallest valid file is 32 bytes of header plus a 16-byte authentication tag, 48 in all.
  // The test also keeps the subtraction that sizes `plain` from wrapping below zero.
  if (contents->size() < kHeader + crypto_secretbox_MACBYTES ||
      contents->compare(0, kMagic.size(), kMagic) != 0) {
    Fail(storeFile().string() + " is not a credential store; nothing is remembered");
    return;
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(contents->data() + kMagic.size());
  const auto* sealed = reinterpret_cast<const unsigned char*>(contents->data() + kHeader);
  const std::size_t sealedSize = contents->size() - kHeader;
  std::string plain(sealedSize - crypto_secretbox_MACBYTES, '\0');
  // The tag is checked as part of opening, so a changed byte or a different key ends here rather
  // than as garbled text in the parser.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), sealed, sealedSize,
                                 nonce, key_.data()) != 0) {
    Fail(storeFile().string() +
         " cannot be decrypted (damaged, or sealed with another key); nothing is remembered");
    return;
  }
  try {
    const auto doc = nlohmann::json::parse(plain);
    if (!doc.is_object()) throw std::runtime_error("not an object");
    // Entries that are neither a text nor a Base64 object are skipped. As Save writes only the
    // map, the next write drops them from the file.
    for (const auto& [key, value] : doc.items()) {
      if (value.is_string()) {
        values_[key] = value.get<std::string>();
      } else if (auto bytes = FromBase64(value); bytes) {
        values_[key] = std::move(*bytes);
      }
    }
    storeUnreadable_ = false;
  } catch (const std::exception&) {
    // The parser's message may quote the text, so it is not passed on.
    ForgetValues();
    Fail(storeFile().string() + " holds no readable values; nothing is remembered");
  }
  WipeString(plain);
}

void ProtectedStore::MigrateLegacy(const std::vector<std::string>& legacyKeys) {
  if (!plain_) return;
  std::vector<std::string> found;
  for (const auto& key : legacyKeys) {
    auto value = PlainText(*plain_, key);
    if (!value) continue;
    found.push_back(key);
    // A value this store already holds was written later than the plain one.
    values_.emplace(key, std::move(*value));
  }
  // Without this return, a first start with nothing to remember would already create a key and a
  // store.
  if (found.empty()) return;
  if (!Save()) {
    spdlog::warn(
        "remembered credentials: older plain values kept in local storage until they "
        "can be stored protected");
    return;
  }
  // Deleted only after Save succeeded. If the program stops in between, both copies exist and the
  // next start repeats the move, keeping the sealed value.
  for (const auto& key : found) plain_->DeleteKey(key);
  spdlog::info("remembered credentials: moved {} older plain value(s) into the protected store",
               found.size());
}

std::optional<std::string> ProtectedStore::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool ProtectedStore::Set(const Values& values) {
  for (const auto& [key, value] : values) {
    auto& slot = values_[key];
    // The old value is overwritten first, since assigning a longer text may move the string to a
    // new buffer and free the old one with its contents.
    WipeString(slot);
    slot = value;
  }
  // One write covers all the pairs, so an account name and its password reach the disk together.
  return Save();
}

bool ProtectedStore::Erase(const std::string& key) {
  auto it = values_.find(key);
  // An absent key is already the wanted state, so this succeeds without writing a file.
  if (it == values_.end()) return true;
  WipeString(it->second);
  values_.erase(it);
  return Save();
}

bool ProtectedStore::Clear() {
  ForgetValues();
  if (inMemory()) return true;
  // Forgetting everything is the player's choice, so an unreadable store goes too.
  std::error_code ec;
  // Removing a file that does not exist is not an error here. The key file is left alone, so the
  // next Set seals with the same key.
  std::filesystem::remove(storeFile(), ec);
  if (ec) {
    Fail("cannot delete " + storeFile().string() + ": " + ec.message());
    return false;
  }
  storeUnreadable_ = false;
  return true;
}

ProtectedStore::KeyState ProtectedStore::ReadKey() {
  // Once loaded, the key is served from memory and the file is not looked at again until Wipe.
  if (haveKey_) return KeyState::Loaded;
  const std::string path = keyFile().string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Missing is returned without a report because the callers differ: Load treats it as a
    // problem, while Save answers by creating a key.
    if (errno == ENOENT) return KeyState::Missing;
    Fail("cannot open the key file " + path + ": " + ErrnoText() + "; refusing it");
    return KeyState::Refused;
  }
  struct stat st {};
  // `why` is built before this runs, so an errno text in it is fixed before close can change
  // errno.
  auto refuse = [&](const std::string& why) {
    ::close(fd);
    Fail("the key file " + path + " " + why + "; refusing it");
    return KeyState::Refused;
  };
  // All checks use the open descriptor rather than the path, so they describe the very file the
  // key is then read from.
  if (::fstat(fd, &st) != 0) return refuse("cannot be examined: " + ErrnoText());
  if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("belongs to another user");
  // Any group or other bit refuses the key: mode 0640 leaves 040 after the mask, while 0600 leaves
  // 0.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(std::string("is open to other users (mode ") + mode +
                  "); make it readable only by you (chmod 600)");
  }
  if (st.st_size != static_cast<off_t>(key_.size())) return refuse("has the wrong size");
  std::size_t done = 0;
  while (done < key_.size()) {
    const ssize_t n = ::read(fd, key_.data() + done, key_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early although its size was right a moment ago. The part already
    // read is wiped, and haveKey_ stays false.
    if (n <= 0) {
      sodium_memzero(key_.data(), key_.size());
      return refuse("cannot be read: " + ErrnoText());
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  haveKey_ = true;
  return KeyState::Loaded;
}

bool ProtectedStore::CreateKey() {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  const std::string path = keyFile().string();
  // The temporary name is in the same folder because a hard link cannot cross file systems.
  const std::string tmp = path + ".new";
  // Built complete under a temporary name (owner-only from the first byte), then linked into
  // place, which never replaces a key another writer put there first.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Fail("cannot create the key file " + tmp + ": " + ErrnoText());
    return false;
  }
  std::array<unsigned char, KeySize> key{};
  crypto_secretbox_keygen(key.data());
  // The umask may have taken bits away from the mode given to open; this sets exactly 0600.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < key.size()) {
    const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The bytes are flushed before the final name exists, so a crash should not leave that name on a
  // half-written key.
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that it runs even when an earlier step failed.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    Fail("cannot write the key file " + tmp + ": " + ErrnoText());
    ::unlink(tmp.c_str());
    sodium_memzero(key.data(), key.size());
    return false;
  }
  const bool linked = ::link(tmp.c_str(), path.c_str()) == 0;
  // Saved at once, because the unlink that follows may overwrite errno.
  const int linkError = errno;
  ::unlink(tmp.c_str());
  if (!linked) {
    sodium_memzero(key.data(), key.size());
    // Another writer was first, so its key is adopted and this one is discarded. Two keys in use
    // would make one writer's store unreadable to the other.
    if (linkError == EEXIST) return ReadKey() == KeyState::Loaded;
    errno = linkError;
    Fail("cannot put the key file in place at " + path + ": " + ErrnoText());
    return false;
  }
  key_ = key;
  sodium_memzero(key.data(), key.size());
  haveKey_ = true;
  return true;
}

bool ProtectedStore::Save() {
  if (inMemory()) return true;
  if (!sodiumReady_) return false;
  // The key is settled before the unreadable store is touched: with a refused key nothing is
  // moved, and the old file stays in place.
  switch (ReadKey()) {
    case KeyState::Loaded:
      break;
    case KeyState::Missing:
      if (!CreateKey()) return false;
      break;
    case KeyState::Refused:
      return false;
  }
  if (storeUnreadable_) {
    const auto aside = storeFile().string() + ".unreadable";
    std::error_code ec;
    std::filesystem::rename(storeFile(), aside, ec);
    // A failed rename matters only while the file is still there; if it has vanished, nothing is
    // left to overwrite.
    if (ec && std::filesystem::exists(storeFile())) {
      Fail("cannot move the unreadable " + storeFile().string() + " aside: " + ec.message());
      return false;
    }
    spdlog::warn("remembered credentials: the unreadable store is kept as {}", aside);
    storeUnreadable_ = false;
  }
  nlohmann::json doc = nlohmann::json::object();
  // JSON texts are UTF-8: any other bytes (a password typed in another encoding) are kept
  // exactly, as Base64 in an object of their own.
  for (const auto& [key, value] : values_)
    doc[key] = IsUtf8(value) ? nlohmann::json(value) : nlohmann::json{{"base64", ToBase64(value)}};
  std::string plain = doc.dump();
  // Sized for header, tag and text: a 20-byte JSON text gives 32 + 16 + 20 = 68 bytes.
  std::string contents(kHeader + crypto_secretbox_MACBYTES + plain.size(), '\0');
  std::memcpy(contents.data(), kMagic.data(), kMagic.size());
  auto* nonce = reinterpret_cast<unsigned char*>(contents.data() + kMagic.size());
  // A nonce must not repeat under the same key, so every write draws a new one and stores it in
  // the clear beside the sealed data.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(contents.data() + kHeader),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        key_.data());
  WipeString(plain);
  std::string error;
  if (!engine::WriteFileAtomically(storeFile(), contents, &error)) {
    Fail("not saved: " + error);
    return false;
  }
  lastError_.reset();
  return true;
}

}  // namespace kestrova
