// Players' own and social pictures as the game handles them: record text ("pImage", Base64 of an
// encoded picture) and downloaded bytes are checked to be a picture within bounds before they are
// put into the engine's runtime pictures under a name, which screens then show like any built-in
// picture. Also the session's own avatar from the own record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/imaging/imaging.h"

namespace kestrova {

class App;

// The runtime picture names.
inline constexpr char kOwnPictureName[] = "own_picture";  // the own picture ("im")
inline constexpr char kOwnSocialPictureName[] = "own_social_picture";
// Another player's own or social picture, by player id: a slot that changes hands names
// another player, so it never shows the previous one's picture.
std::string PlayerPictureName(std::string_view playerId);

// Puts another player's picture under PlayerPictureName(playerId). At most kPlayerPictureCap
// such pictures are kept: beyond it the oldest go first, except those of players in the
// session's opponent slots, so a long session does not pile up every face it ever met.
inline constexpr std::size_t kPlayerPictureCap = 24;
void PutPlayerPicture(App& app, std::string_view playerId, std::string bytes);

// What a picture from another player's record or a download may be. Far more than this game
// writes (256 pixels a side), far less than a decoder would take.
imaging::Limits PlayerPictureLimits();

// "pImage" text: Base64, then a PNG or JPEG file that decodes within the limits. The encoded
// file on success.
imaging::Result<std::string> PictureFromRecordText(std::string_view base64);
// Whether another player's picture address is one to fetch: http or https, no blanks or control
// characters, at most 2048 characters. Anything else (a file path, another scheme) is never
// handed to the downloads, whatever the record says.
bool IsPictureAddress(std::string_view url);
// Downloaded bytes that decode as a picture within the limits, unchanged.
imaging::Result<std::string> CheckedPicture(std::string bytes);

// The session's own avatar from its record's "AvatarIndex": the social picture the session
// holds for "fb", the picture in "pImage" for "im" (put as kOwnPictureName), otherwise that
// built-in avatar; the first built-in avatar when the chosen one is not there (logged).
void ApplyOwnAvatar(App& app);

}  // namespace kestrova
