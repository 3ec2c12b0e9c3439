// Other players' pictures on the matchmaking screen and in the match, on the room hub: an own
// picture from the record's "pImage", a social picture downloaded from "PlayerAvatarUrl", and
// the first built-in avatar whenever either cannot be had.
#include <gtest/gtest.h>

#include "core/player_pictures.h"
#include "core/record_ops.h"
#include "match/game_gui.h"
#include "match/seat_widgets.h"
#include "platform/imaging/imaging.h"
#include "tests/online/matchmaking_fixture.h"

namespace kestrova {
namespace {

using testing::Devices;

// Puts picture fields into players' records, brings the devices into one room and checks what
// device 0 shows for the others. Write fills the records first, then the devices search or join by
// code, and SlotPicture reads the matchmaking screen. The session's opponentsAvatars holds a
// sprite name, and the engine's picture store holds the bytes under that name, so the tests check
// both. Picture supplies real encoded bytes of one opaque colour, because text would not pass as
// an image.
std::string Picture(imaging::Format format, int width, int height) {
  imaging::Image image{width, height, {}};
  for (int i = 0; i < width * height; ++i) image.rgba.insert(image.rgba.end(), {200, 40, 40, 255});
  return format == imaging::Format::Png ? imaging::EncodePng(image).value()
                                        : imaging::EncodeJpeg(image, 75).value();
}

void Write(Devices& d, int i, const services::RecordChanges& changes) {
  d.On(i, [&] { record::UpdateUserData(*d[i].app, changes); });
}

// An empty slot gives "", so a comparison with an expected sprite fails cleanly instead of
// following a null pointer. The slot must lie within OppoAvatarImage.
std::string SlotPicture(Devices& d, int device, int slot) {
  auto* object = d[device].screen().OppoAvatarImage[static_cast<std::size_t>(slot)];
  return object ? object->Get<engine::Picture>()->sprite : "";
}

TEST(OpponentPictures, OwnAndSocialPicturesShowOnAnotherDevicesScreenAndSeats) {
  Devices d(3);
  const std::string own = Picture(imaging::Format::Png, 64, 48);
  const std::string social = Picture(imaging::Format::Jpeg, 100, 100);
  const std::string url = "https://pictures.test/bob.jpg";
  d.web().Serve(url, social);
  // The avatar index names the source: "im" takes the picture held in the record itself, "fb" the
  // one at the record's address.
  Write(d, 1,
        {{MyPlayerData::LoggedType, "Guest"},
         {MyPlayerData::PlayerName, "Ann"},
         {MyPlayerData::AvatarIndex, "im"},
         {MyPlayerData::PImage, imaging::ToBase64(own)}});
  Write(d, 2,
        {{MyPlayerData::LoggedType, "Facebook"},
         {MyPlayerData::PlayerName, "Bob"},
         {MyPlayerData::AvatarIndex, "fb"},
         {MyPlayerData::PlayerAvatarUrl, url}});
  d.RunFor(1.0);
  // Each device is in the room before the next one searches. That fixes the order of joining, so
  // device 1 takes slot 0 and device 2 slot 1 on device 0's screen, as the ID assertions below
  // require.
  for (int i = 0; i < 3; ++i) {
    d.Search(i, MyGameMode::Classic, MyGameType::FourPlayer, 500);
    ASSERT_TRUE(d.RunUntil([&] { return d[i].client->InRoom(); }, 2.0));
  }
  ASSERT_TRUE(d.RunUntil([&] { return d[0].session().currentPlayersCount == 3; }, 5.0));

  auto& s = d[0].session();
  auto& pictures = d[0].app->engine().pictures();
  ASSERT_EQ(s.opponentsIDs[0], d[1].id());
  EXPECT_EQ(s.opponentsAvatars[0], PlayerPictureName(d[1].id()));
  EXPECT_EQ(SlotPicture(d, 0, 0), PlayerPictureName(d[1].id()));
  ASSERT_NE(pictures.Find(PlayerPictureName(d[1].id())), nullptr);
  // The stored bytes equal the ones written to the record, so the picture passes through base64
  // and back without being encoded anew.
  EXPECT_EQ(pictures.Find(PlayerPictureName(d[1].id()))->bytes, own);

  ASSERT_EQ(s.opponentsIDs[1], d[2].id());
  EXPECT_EQ(s.opponentsAvatars[1], PlayerPictureName(d[2].id()));
  EXPECT_EQ(SlotPicture(d, 0, 1), PlayerPictureName(d[2].id()));
  ASSERT_NE(pictures.Find(PlayerPictureName(d[2].id())), nullptr);
  EXPECT_EQ(pictures.Find(PlayerPictureName(d[2].id()))->bytes, social);
  // Every device that met Bob fetched his picture itself.
  const auto& asked = static_cast<local::LocalDownloads&>(d[1].app->downloads()).requested();
  // This reads device 1's own request list, not device 0's. Exactly one entry means that it
  // neither relied on another device's download nor fetched the picture twice.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), url), 1);

  // The match's seats wear the same pictures (bots fill the fourth seat).
  ASSERT_TRUE(d.RunUntil([&] { return d[0].matchLoads == 1; }, 15.0));
  d.RunFor(0.5);
  // Counts the seats that were checked. Without it the loop would pass even if neither opponent
  // had a seat, since seats with other ids are skipped.
  int shown = 0;
  for (const auto& seat : d[0].session().playerObjects) {
    if (seat->id != d[1].id() && seat->id != d[2].id()) continue;
    EXPECT_EQ(seat->avatar, PlayerPictureName(seat->id));
    auto* avatar = seat->AvatarObject ? seat->AvatarObject->Get<PlayerAvatarController>() : nullptr;
    ASSERT_NE(avatar, nullptr);
    EXPECT_EQ(avatar->Avatar->sprite, PlayerPictureName(seat->id));
    ++shown;
  }
  EXPECT_EQ(shown, 2);
}

// One way for a picture to be missing. An address with null serves makes the download fail, while
// a null address is left out of the record and nothing is set up on the web side.
struct FallbackCase {
  const char* name;
  const char* avatarIndex;
  const char* pImage;  // null: none in the record
  const char* url;     // null: none in the record
  const char* serves;  // what the address answers; null: it fails
};

class OpponentPictureFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(OpponentPictureFallback, ShowsTheFirstBuiltInAvatarAndStillCountsThePlayer) {
  const auto& c = GetParam();
  Devices d(2);
  if (c.url && c.serves) d.web().Serve(c.url, c.serves);
  if (c.url && !c.serves) d.web().Fail(c.url, "503 service unavailable");
  services::RecordChanges changes = {{MyPlayerData::LoggedType, "Guest"},
                                     {MyPlayerData::PlayerName, "Cid"},
                                     {MyPlayerData::AvatarIndex, c.avatarIndex}};
  if (c.pImage) changes.emplace_back(MyPlayerData::PImage, c.pImage);
  if (c.url) changes.emplace_back(MyPlayerData::PlayerAvatarUrl, c.url);
  Write(d, 1, changes);
  d.RunFor(1.0);
  for (int i = 0; i < 2; ++i) {
    d.Search(i, MyGameMode::Quick, MyGameType::TwoPlayer, 500);
    ASSERT_TRUE(d.RunUntil([&] { return d[i].client->InRoom(); }, 2.0));
  }
  // Device 0 has to count the second player even though no picture can be had; only then are the
  // name and avatar read.
  ASSERT_TRUE(d.RunUntil([&] { return d[0].session().currentPlayersCount == 2; }, 5.0));
  EXPECT_EQ(d[0].session().opponentsNames[0], "Cid");
  EXPECT_EQ(d[0].session().opponentsAvatars[0], assets::Avatar(0));
  EXPECT_EQ(SlotPicture(d, 0, 0), assets::Avatar(0));
  // Bytes that are no picture must not be stored under the player's picture name either, or a
  // later lookup would find them.
  EXPECT_EQ(d[0].app->engine().pictures().Find(PlayerPictureName(d[1].id())), nullptr);
  const auto& asked = static_cast<local::LocalDownloads&>(d[0].app->downloads()).requested();
  // The avatar alone cannot show that an address was refused, because the served text "JPEG" is no
  // picture and would end in the same fallback. The empty request list tells the two apart. Rows
  // with a web address skip this check.
  if (c.url && !IsPictureAddress(c.url)) {
    EXPECT_TRUE(asked.empty());
  }
  // Counted, so the full room starts as it would with any picture.
  EXPECT_TRUE(d.RunUntil([&] { return d[0].matchLoads == 1 && d[1].matchLoads == 1; }, 6.0));
}

// Rows with "fb" carry no pImage and rows with "im" carry no address, so no second source can hide
// the failure being tested.
const FallbackCase kFallbacks[] = {
    {"DownloadFails", "fb", nullptr, "https://pictures.test/down.jpg", nullptr},
    {"DownloadIsNoPicture", "fb", nullptr, "https://pictures.test/page.html", "<html></html>"},
    {"SocialWithoutAddress", "fb", nullptr, nullptr, nullptr},
    // Served, but no web address: never asked for.
    {"SocialAddressIsAFile", "fb", nullptr, "file:///etc/hostname", "JPEG"},
    {"SocialAddressOfAnotherScheme", "fb", nullptr, "ftp://pictures.test/a.jpg", "JPEG"},
    {"OwnPictureNotBase64", "im", "**not base64**", nullptr, nullptr},
    {"OwnPictureNoPicture", "im", "aGVsbG8gd29ybGQ=", nullptr, nullptr},
    {"OwnPictureMissing", "im", nullptr, nullptr, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Cases, OpponentPictureFallback, ::testing::ValuesIn(kFallbacks),
                         [](const auto& test) { return std::string(test.param.name); });

// The order of events makes this test: the download starts, its player leaves, another takes the
// slot, and only then does the picture arrive.
TEST(OpponentPictures, ALateDownloadNeverReachesASlotThatChangedHands) {
  Devices d(3);
  const std::string url = "https://pictures.test/slow.jpg";
  d.web().Serve(url, Picture(imaging::Format::Jpeg, 40, 40));
  for (int i = 0; i < 3; ++i)
    static_cast<local::LocalDownloads&>(d[i].app->downloads()).SetLatency(4.0);
  Write(d, 1,
        {{MyPlayerData::LoggedType, "Facebook"},
         {MyPlayerData::PlayerName, "Slow"},
         {MyPlayerData::AvatarIndex, "fb"},
         {MyPlayerData::PlayerAvatarUrl, url}});
  // A built-in avatar needs no download, so Dee's slot has its final picture while the slow one is
  // still under way.
  Write(d, 2,
        {{MyPlayerData::LoggedType, "Guest"},
         {MyPlayerData::PlayerName, "Dee"},
         {MyPlayerData::AvatarIndex, "5"}});
  d.RunFor(1.0);
  // A private room is joined by its code, which lets the test decide who enters and when.
  d.CreatePrivate(0, 500);
  ASSERT_TRUE(d.RunUntil([&] { return d[0].session().privateRoomID.has_value(); }, 3.0));
  const std::string code = *d[0].session().privateRoomID;
  d.On(1, [&] { d[1].manager().JoinRoomByName(code); });
  // Waits for the ID alone. Waiting for the picture would let the download finish before its
  // player leaves.
  ASSERT_TRUE(d.RunUntil([&] { return d[0].session().opponentsIDs[0] == d[1].id(); }, 3.0));
  // The first joiner leaves while its picture is still on its way; the next takes its slot.
  d.On(1, [&] { d[1].manager().LeaveRoom(); });
  // The slot must be seen empty before device 2 joins, otherwise Dee could land in slot 1 and slot
  // 0 would prove nothing.
  ASSERT_TRUE(d.RunUntil([&] { return !d[0].session().opponentsIDs[0]; }, 3.0));
  d.On(2, [&] { d[2].manager().JoinRoomByName(code); });
  ASSERT_TRUE(d.RunUntil([&] { return d[0].session().opponentsIDs[0] == d[2].id(); }, 3.0));
  // Five seconds outlast the 4-second latency, even for a download that began just before this
  // line.
  d.RunFor(5.0);  // the slow download has arrived by now
  EXPECT_EQ(d[0].session().opponentsAvatars[0], assets::Avatar(5));
  EXPECT_EQ(SlotPicture(d, 0, 0), assets::Avatar(5));
}

}  // namespace
}  // namespace kestrova
