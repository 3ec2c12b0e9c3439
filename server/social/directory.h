// Who may sign in at kestrova-server's own social network: its users with their friends and
// pictures, and the public clients (apps) that may ask for their consent, read from a JSON file
// (docs/social-provider.md). Passwords are there only as Argon2id hash strings.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/backend/result.h"

namespace kestrova::social {

struct SocialUser {
  std::string id;     // the network's user id: 1 to 64 of A-Z a-z 0-9 . _ -
  std::string login;  // what the user types on the login page
  std::string name;   // shown to other players
  std::string passwordHash;
  std::string picture;      // the picture file's bytes (PNG or JPEG); empty: a generated one
  std::string pictureType;  // its content type
  std::vector<std::string> friends;  // user ids, both ways, in file order
};

struct SocialClient {
  std::string clientId;
  // Besides the loopback addresses every client may use (http://127.0.0.1:PORT/PATH and
  // http://[::1]:PORT/PATH), these exact addresses.
  std::vector<std::string> redirectUris;
};

class SocialDirectory {
 public:
  static constexpr std::size_t kMaxPictureBytes = 2 * 1024 * 1024;
  static constexpr std::size_t kMaxUsers = 100000;
  static constexpr const char* kDefaultClientId = "kestrova";

  // `pictureFolder`: where relative picture paths are found (the file's folder).
  static backend::Result<SocialDirectory> FromJson(const std::string& text,
                                                   const std::filesystem::path& pictureFolder);
  static backend::Result<SocialDirectory> Load(const std::filesystem::path& file);

  const SocialUser* ById(std::string_view id) const;
  const SocialUser* ByLogin(std::string_view login) const;
  const SocialClient* Client(std::string_view clientId) const;
  const std::vector<SocialUser>& users() const { return users_; }

 private:
  std::vector<SocialUser> users_;
  std::vector<SocialClient> clients_;
  std::map<std::string, std::size_t, std::less<>> byId_, byLogin_;
};

bool IsSocialUserId(std::string_view id);
// The key a login is looked up by: logins that differ only in ASCII case are one login.
std::string LoginKey(std::string_view login);

}  // namespace kestrova::social
