// Starts serving one accepted socket on its loop: TLS when the server has it, then one HTTP
// request (health, metrics, or the upgrade to the room service's WebSocket), then the room
// protocol until either side closes.
//
// Internal to server/relay: includes Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "server/relay/loop.h"
#include "server/relay/server_state.h"

namespace kestrova::relay {

// On `loop`'s thread.
void StartConnection(Loop& loop, boost::asio::ip::tcp::socket socket, AdmissionTicket ticket);

}  // namespace kestrova::relay
