// Other players' pictures kept by the device: the checks of what arrives, and the bounded keep.
#include "core/player_pictures.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/game_manager.h"

namespace kestrova {
namespace {

TEST(PlayerPictures, OnlyWebAddressesAreFetched) {
  const std::pair<std::string, bool> cases[] = {
      {"https://pictures.test/a.jpg", true},
      {"HTTP://pictures.test/a.jpg", true},
      {"file:///etc/passwd", false},
      {"ftp://pictures.test/a.jpg", false},
      {"/home/ann/a.jpg", false},
      {"https://", false},
      {"https://pictures.test/a b.jpg", false},
      {"https://pictures.test/a.jpg\n", false},
      {"https://pictures.test/" + std::string(2100, 'a'), false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(IsPictureAddress(url), ok) << url;
}

TEST(PlayerPictures, AtMostACapAreKeptAndSeatedPlayersKeepTheirs) {
  App app;
  auto& pictures = app.engine().pictures();
  auto& session = app.session();
  session.opponentsIDs = {std::string("p0"), std::string("p1"), std::nullopt};
  pictures.Put("own_picture", "mine");  // not another player's: never counted or dropped
  const int total = static_cast<int>(kPlayerPictureCap) + 6;
  for (int i = 0; i < total; ++i) PutPlayerPicture(app, "p" + std::to_string(i), "bytes");

  int kept = 0;
  for (int i = 0; i < total; ++i)
    if (pictures.Find(PlayerPictureName("p" + std::to_string(i)))) ++kept;
  EXPECT_EQ(kept, static_cast<int>(kPlayerPictureCap));
  EXPECT_NE(pictures.Find(PlayerPictureName("p0")), nullptr);  // seated, the oldest
  EXPECT_NE(pictures.Find(PlayerPictureName("p1")), nullptr);
  for (int i = 2; i < 8; ++i)  // the six oldest of the others went
    EXPECT_EQ(pictures.Find(PlayerPictureName("p" + std::to_string(i))), nullptr) << i;
  EXPECT_NE(pictures.Find(PlayerPictureName("p" + std::to_string(total - 1))), nullptr);
  EXPECT_NE(pictures.Find("own_picture"), nullptr);
}

}  // namespace
}  // namespace kestrova
