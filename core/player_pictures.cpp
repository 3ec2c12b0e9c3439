/*
 * Turns picture text and downloaded bytes into named entries in the engine's runtime pictures.
 * Both routes end in CheckedPicture: PictureFromRecordText undoes the Base64 first, while
 * downloaded bytes go there directly. PutPlayerPicture then stores another player's picture and
 * trims the surplus, and ApplyOwnAvatar takes the own record through the same check before it sets
 * the session's avatar name.
 */
#include "core/player_pictures.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "assets/asset_names.h"
#include "core/app.h"
#include "core/game_manager.h"

namespace kestrova {

std::string PlayerPictureName(std::string_view playerId) {
  return "player_picture/" + std::string(playerId);
}

// The bytes are stored as given, without decoding, so they should already have passed
// CheckedPicture.
void PutPlayerPicture(App& app, std::string_view playerId, std::string bytes) {
  auto& pictures = app.engine().pictures();
  pictures.Put(PlayerPictureName(playerId), std::move(bytes));
  const std::string prefix = PlayerPictureName("");
  std::vector<std::pair<std::uint64_t, std::string>> others;  // version, name
  std::size_t held = 0;
  // Names are collected here and removed only after the loop, so the entries do not change while
  // they are being walked. The new picture is already among them and counts towards the cap.
  for (const auto& [name, entry] : pictures.entries()) {
    if (name.rfind(prefix, 0) != 0) continue;
    ++held;
    const std::string id = name.substr(prefix.size());
    const auto& slots = app.session().opponentsIDs;
    const bool seated =
        std::any_of(slots.begin(), slots.end(), [&](const auto& slot) { return slot == id; });
    if (!seated && id != playerId) others.emplace_back(entry.version, name);
  }
  // Pairs sort by version first, so the lowest versions are removed first.
  std::sort(others.begin(), others.end());
  // With 26 held and 5 removable, two go and 24 stay. If too few are removable, the count stays
  // above the cap.
  for (std::size_t i = 0; held > kPlayerPictureCap && i < others.size(); ++i, --held)
    pictures.Remove(others[i].second);
}

imaging::Limits PlayerPictureLimits() {
  imaging::Limits limits;
  limits.maxFileBytes = 4u * 1024 * 1024;
  limits.maxSide = 4096;
  // Less than 4096 x 4096 = 16777216, so a picture with both sides at the maximum is still too
  // large.
  limits.maxPixels = 16'000'000;
  return limits;
}

imaging::Result<std::string> PictureFromRecordText(std::string_view base64) {
  const auto limits = PlayerPictureLimits();
  auto bytes = imaging::FromBase64(base64, limits.maxFileBytes);
  if (!bytes) return imaging::Result<std::string>::Fail("pImage: " + bytes.error());
  return CheckedPicture(std::move(bytes).value());
}

bool IsPictureAddress(std::string_view url) {
  if (url.size() > 2048) return false;
  const auto startsWith = [&](std::string_view scheme) {
    // A bare scheme with nothing after it is refused too.
    if (url.size() <= scheme.size()) return false;
    // Only the address is lowered, so the scheme passed in must be lower case. The cast matters
    // because tolower is undefined for negative char values.
    for (std::size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  if (!startsWith("https://") && !startsWith("http://")) return false;
  return std::none_of(url.begin(), url.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

imaging::Result<std::string> CheckedPicture(std::string bytes) {
  // Decoded whole, not only probed: a picture that would fail in the window is refused here,
  // where the caller can still fall back to a built-in one.
  const auto decoded = imaging::Decode(bytes, PlayerPictureLimits());
  if (!decoded) return imaging::Result<std::string>::Fail(decoded.error());
  return bytes;
}

void ApplyOwnAvatar(App& app) {
  auto& session = app.session();
  const auto chosen = session.myPlayerData.GetAvatarIndex();
  // The fallback is set first; a branch replaces it only once its own picture is there.
  std::string avatar = assets::Avatar(0);
  if (!chosen) {
    // Logged by the record read.
  } else if (*chosen == "fb") {
    if (session.socialPicture)
      avatar = *session.socialPicture;
    else
      spdlog::info("own avatar: the social picture is not there; the first avatar stands in");
  } else if (*chosen == "im") {
    const auto text = session.myPlayerData.Value(MyPlayerData::PImage);
    auto picture = text ? PictureFromRecordText(*text)
                        : imaging::Result<std::string>::Fail("the record holds no pImage");
    if (picture) {
      // This name lacks the "player_picture/" prefix, so PutPlayerPicture neither counts nor
      // removes it.
      app.engine().pictures().Put(kOwnPictureName, std::move(picture).value());
      avatar = kOwnPictureName;
    } else {
      spdlog::warn("own avatar: own picture not shown: {}", picture.error());
    }
  } else if (const auto index = ParseInt32(*chosen);
             index && *index >= 0 && *index < assets::kAvatarCount) {
    avatar = assets::Avatar(*index);
  } else {
    spdlog::warn("own avatar: AvatarIndex '{}' is no built-in avatar; the first stands in",
                 *chosen);
  }
  session.avatarMy = avatar;
}

}  // namespace kestrova
