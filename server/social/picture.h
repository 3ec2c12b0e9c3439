// The picture of a user who has none of its own: a figure on a colour of its id, as a PNG of
// the asked size, so every user has a picture address that answers.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::social {

inline constexpr int kMaxPictureSide = 1024;

// PNG bytes, `width` x `height` pixels (each clamped to 1..kMaxPictureSide).
std::string GeneratedPicture(std::string_view userId, int width, int height);

}  // namespace kestrova::social
