// The client half on its own: the view it builds from the service's messages takes a room's
// messages only in increasing order and only for the room in view, and what depends on the
// receiver (local player, master flags, own objects) is its own to set.
#include "server/rooms/room_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::rooms {
namespace {

using services::EventContent;
using ::testing::ElementsAre;

// A transport that keeps what the client asks for.
class KeepingClient : public RoomClient, public services::RoomListener {
 public:
  KeepingClient() {
    AddRoomListener(this);
    AddEventListener([this](std::uint8_t code, const EventContent&, int sender) {
      log.push_back("event " + std::to_string(code) + " from " + std::to_string(sender));
    });
  }
  void SendOutgoingCommands() override {}
  void OnJoinedRoom() override { log.push_back("joined"); }
  void OnPlayerLeftRoom(const services::PlayerInfo& p) override {
    log.push_back("left " + std::to_string(p.actorNumber));
  }
  void OnNetworkObjectCreated(const services::NetworkObject& o) override {
    log.push_back("object " + std::to_string(o.id) + (o.isMine ? " mine" : ""));
  }

  std::vector<Request> requests;
  std::vector<std::string> log;

 protected:
  bool Submit(Request request) override {
    requests.push_back(std::move(request));
    return true;
  }
};

// In room 7 as actor 2 of 1 and 2, entered at number 5.
void Enter(KeepingClient& client, std::vector<services::NetworkObject> objects = {}) {
  client.ConnectUsingSettings("1.4");
  client.Receive(ConnectedMessage{});
  ASSERT_TRUE(client.CreateRoom("r", {}));
  RoomView view;
  view.serial = 7;
  view.seq = 5;
  view.localActor = 2;
  view.master = 1;
  view.info.name = "r";
  // Flags as a faulty service might set them: the receiver's own decide.
  view.players[1] = {1, "A", false, true, {}};
  view.players[2] = {2, "B", true, false, {}};
  view.objects = std::move(objects);
  client.Receive(EnteredRoomMessage{view, false});
}

TEST(RoomClientTest, TakesARoomsMessagesOnlyInIncreasingOrderAndOnlyForTheRoomInView) {
  KeepingClient client;
  Enter(client);
  client.log.clear();
  client.Receive(EventMessage{7, 6, 50, 1, EventContent::Int(1)});
  client.Receive(EventMessage{7, 6, 51, 1, EventContent::Int(2)});  // the same number again
  client.Receive(EventMessage{7, 4, 52, 1, EventContent::Int(3)});  // from before entering
  client.Receive(EventMessage{8, 9, 53, 1, EventContent::Int(4)});  // another room
  client.Receive(EventMessage{7, 9, 54, 1, EventContent::Int(5)});  // numbers may skip
  client.Receive(PlayerLeftMessage{7, 8, 1});                       // behind the last one
  EXPECT_THAT(client.log, ElementsAre("event 50 from 1", "event 54 from 1"));
  EXPECT_EQ(client.Players().size(), 2u);

  client.LeaveRoom();  // messages still on their way are for no one now
  client.Receive(EventMessage{7, 10, 55, 1, EventContent::Int(6)});
  EXPECT_THAT(client.log, ElementsAre("event 50 from 1", "event 54 from 1"));
  ASSERT_EQ(client.requests.size(), 3u);
  EXPECT_EQ(std::get<LeaveRoomRequest>(client.requests.back()).room, 7u);
}

TEST(RoomClientTest, TheReceiverSetsItsOwnFlagsAndHearsOfTheObjectsAlreadyThere) {
  KeepingClient client;
  Enter(client, {{1, "Voice", 1, true}, {2, "Voice", 2, false}});
  EXPECT_THAT(client.log, ElementsAre("joined", "object 1", "object 2 mine"));
  EXPECT_FALSE(client.IsMasterClient());
  EXPECT_TRUE(client.FindPlayer(1)->isMasterClient);
  EXPECT_FALSE(client.FindPlayer(1)->isLocal);
  EXPECT_TRUE(client.FindPlayer(2)->isLocal);
  EXPECT_EQ(client.CurrentRoom()->playerCount, 2);

  // A leaver's objects go with it.
  client.Receive(PlayerLeftMessage{7, 6, 1});
  ASSERT_EQ(client.NetworkObjects().size(), 1u);
  EXPECT_EQ(client.NetworkObjects()[0].id, 2);
}

TEST(RoomClientTest, SendsOnlyTextsTheServiceTakes) {
  KeepingClient client;
  Enter(client);
  const std::size_t before = client.requests.size();
  auto good = [&](std::string text) {
    EXPECT_TRUE(client.RaiseEvent(175, EventContent::Text(text))) << text.size();
  };
  auto bad = [&](std::string text) {
    EXPECT_FALSE(client.RaiseEvent(175, EventContent::Text(text))) << text.size();
  };
  good("");
  good("\xF0\x9F\x98\x80;A1");  // an emoji
  good(std::string(8192, 'x'));
  bad(std::string(8193, 'x'));
  bad("\xC3;A1");   // a cut sequence
  bad("\xC0\xAF");  // an overlong form
  bad("a\xFF"
      "b;A1");  // no UTF-8 at all
  EXPECT_EQ(client.requests.size(), before + 3);
}

}  // namespace
}  // namespace kestrova::rooms
