// Reading and checking the users file: every problem is an error naming the entry.
#include "server/social/directory.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "server/backend/validation.h"

namespace kestrova::social {

using backend::Error;
using backend::ErrorCode;
using nlohmann::json;

// Builds the directory of users and client apps from JSON text and answers lookups on it. Load
// reads the file and hands its text to FromJson, which checks the clients first, then the users
// one by one, and links friends in a last pass once all ids are known. The first problem found
// ends the load with an error, so no half-filled directory is returned. Users sit in one vector,
// and two maps turn an id or a lowercased login into an index of it, so a user and its two map
// entries must be added together.
bool IsSocialUserId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Shifts only the ASCII letters A to Z, so "Ana" gives "ana" while the bytes of an accented UTF-8
// letter stay as they are. Storing and looking up must both go through this key, or a login typed
// in another case would not be found.
std::string LoginKey(std::string_view login) {
  std::string out(login);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

Error Bad(const std::string& what) {
  return Error{ErrorCode::Misconfigured, "social users file: " + what};
}

// Tells a missing member (null) from one that is present, even when its value is JSON null. The
// pointer refers into `object` and is good only while that lives.
const json* Member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

backend::Result<SocialDirectory> SocialDirectory::FromJson(
    const std::string& text, const std::filesystem::path& pictureFolder) {
  // With exceptions turned off, text that does not parse comes back as a discarded value, which
  // the next line turns into an ordinary error.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Bad("not a JSON object");
  SocialDirectory d;

  const json* clients = Member(j, "clients");
  if (clients) {
    if (!clients->is_array()) return Bad("'clients' must be a list");
    for (const json& c : *clients) {
      const json* id = c.is_object() ? Member(c, "client_id") : nullptr;
      if (!id || !id->is_string() || id->get<std::string>().empty() ||
          id->get<std::string>().size() > 128 ||
          backend::HasControlCharacters(id->get<std::string>()))
        return Bad("every client needs a 'client_id' text of 1 to 128 characters");
      SocialClient client{id->get<std::string>(), {}};
      if (const json* uris = Member(c, "redirect_uris")) {
        if (!uris->is_array())
          return Bad("'redirect_uris' of " + client.clientId + " must be a list");
        for (const json& u : *uris) {
          if (!u.is_string() || u.get<std::string>().empty() ||
              u.get<std::string>().size() > 2048 ||
              backend::HasControlCharacters(u.get<std::string>()) ||
              u.get<std::string>().find('#') != std::string::npos)
            return Bad("a redirect address of " + client.clientId +
                       " is not a text of at most 2048 characters without a fragment");
          client.redirectUris.push_back(u.get<std::string>());
        }
      }
      if (d.Client(client.clientId)) return Bad("client " + client.clientId + " appears twice");
      d.clients_.push_back(std::move(client));
    }
  } else {
    // Only a missing 'clients' member brings in the default client; an empty list leaves no client
    // at all. Having no registered addresses, the default client can return only to loopback ones.
    d.clients_.push_back({kDefaultClientId, {}});
  }

  const json* users = Member(j, "users");
  if (!users || !users->is_array()) return Bad("'users' must be a list");
  if (users->size() > kMaxUsers) return Bad("more than " + std::to_string(kMaxUsers) + " users");
  // Friend lists wait here in step with users_: listed[i] belongs to users_[i].
  std::vector<std::vector<std::string>> listed;
  for (const json& u : *users) {
    if (!u.is_object()) return Bad("every user must be an object");
    // Success and an absent optional member both give nullopt. In the second case `out` keeps what
    // it held, so the caller sets a default first, as with login and name. `max` counts bytes, not
    // letters.
    auto member = [&](const char* name, std::size_t max, bool required,
                      std::string& out) -> std::optional<Error> {
      const json* v = Member(u, name);
      if (!v) {
        if (required) return Bad(std::string("a user lacks '") + name + "'");
        return std::nullopt;
      }
      if (!v->is_string() || v->get<std::string>().empty() || v->get<std::string>().size() > max ||
          backend::HasControlCharacters(v->get<std::string>()))
        return Bad(std::string("'") + name + "' must be a text of 1 to " + std::to_string(max) +
                   " characters");
      out = v->get<std::string>();
      return std::nullopt;
    };
    SocialUser user;
    if (auto e = member("id", 64, true, user.id)) return *e;
    if (!IsSocialUserId(user.id))
      return Bad("user id '" + user.id + "' may hold only letters, digits, '.', '_' and '-'");
    user.login = user.id;
    if (auto e = member("login", 64, false, user.login)) return *e;
    user.name = user.id;
    if (auto e = member("name", 100, false, user.name)) return *e;
    if (auto e = member("password_hash", 512, true, user.passwordHash)) return *e;
    // Only a hash string: a password written in the clear would sit in a file for anyone
    // who can read it.
    if (!user.passwordHash.starts_with("$argon2id$"))
      return Bad("the password of " + user.id +
                 " must be an Argon2id hash (make one with kestrova-server --hash-password)");
    std::string picturePath;
    if (auto e = member("picture", 4096, false, picturePath)) return *e;
    if (!picturePath.empty()) {
      std::filesystem::path p(picturePath);
      if (p.is_relative()) p = pictureFolder / p;
      std::ifstream in(p, std::ios::binary);
      if (!in) return Bad("cannot read the picture " + p.string() + " of " + user.id);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      user.picture = bytes.str();
      if (user.picture.size() > kMaxPictureBytes)
        return Bad("the picture of " + user.id + " is larger than 2 MiB");
      // The leading bytes decide the type, whatever the file's name says.
      if (user.picture.starts_with("\x89PNG\r\n\x1a\n")) {
        user.pictureType = "image/png";
      } else if (user.picture.starts_with("\xff\xd8\xff")) {
        user.pictureType = "image/jpeg";
      } else {
        return Bad("the picture of " + user.id + " is neither PNG nor JPEG");
      }
    }
    std::vector<std::string> friends;
    if (const json* f = Member(u, "friends")) {
      if (!f->is_array()) return Bad("'friends' of " + user.id + " must be a list of user ids");
      for (const json& id : *f) {
        if (!id.is_string()) return Bad("'friends' of " + user.id + " must be a list of user ids");
        friends.push_back(id.get<std::string>());
      }
    }
    if (d.byId_.count(user.id) != 0) return Bad("user id " + user.id + " appears twice");
    const std::string loginKey = LoginKey(user.login);
    if (d.byLogin_.count(loginKey) != 0) return Bad("login " + user.login + " appears twice");
    // size() is taken before the push, so it is the index this user is about to get: 0 for the
    // first. Indexes stay right when the vector grows and moves its elements; pointers would not.
    d.byId_.emplace(user.id, d.users_.size());
    d.byLogin_.emplace(loginKey, d.users_.size());
    d.users_.push_back(std::move(user));
    listed.push_back(std::move(friends));
  }
  // Friendship goes both ways, whichever side lists it.
  std::vector<std::set<std::string>> seen(d.users_.size());
  // A separate pass, because a user may list someone who comes later in the file. seen[i] holds
  // the friends already recorded for user i: if ann lists bob and bob lists ann, the first entry
  // adds both directions and the second finds both inserts refused.
  for (std::size_t i = 0; i < d.users_.size(); ++i) {
    for (const std::string& f : listed[i]) {
      auto it = d.byId_.find(f);
      if (it == d.byId_.end()) return Bad(d.users_[i].id + " names an unknown friend '" + f + "'");
      const std::size_t k = it->second;
      if (k == i) return Bad(d.users_[i].id + " names itself as a friend");
      if (seen[i].insert(f).second) d.users_[i].friends.push_back(f);
      if (seen[k].insert(d.users_[i].id).second) d.users_[k].friends.push_back(d.users_[i].id);
    }
  }
  return d;
}

backend::Result<SocialDirectory> SocialDirectory::Load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Bad("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return FromJson(text.str(), file.parent_path());
}

// The pointer leads into users_, so it lasts no longer than the directory; null means no such id.
// Case counts here, unlike in ByLogin.
const SocialUser* SocialDirectory::ById(std::string_view id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &users_[it->second];
}

const SocialUser* SocialDirectory::ByLogin(std::string_view login) const {
  auto it = byLogin_.find(LoginKey(login));
  return it == byLogin_.end() ? nullptr : &users_[it->second];
}

const SocialClient* SocialDirectory::Client(std::string_view clientId) const {
  for (const SocialClient& c : clients_)
    if (c.clientId == clientId) return &c;
  return nullptr;
}

}  // namespace kestrova::social
