// An offline match: the local player against computer players in the other seats of the chosen
// table, with a bot script drawn on the device. Nothing is sent: the device is in no room.
#pragma once

#include <cstdint>

namespace kestrova {

class App;

// Fills the session as matchmaking with bot fill would: seats - 1 computer players named
// "_BOT<slot>", a fresh bot script, and a first seat drawn from the app's random source.
void PrepareOfflineMatch(App& app, int seats);

}  // namespace kestrova
