// Names of the refusal reasons and close causes, and the metrics snapshot in the Prometheus text
// format (version 0.0.4) that GET /metrics answers.
#include <string>

#include "server/relay/room_server.h"

namespace kestrova::relay {

// Gives the label value for a reason. The views point at string literals, so they stay valid.
// Values must differ from each other, or two samples of one metric would carry the same label;
// changing one starts a new time series for whoever reads the metrics.
std::string_view RefusedInputName(RefusedInput reason) {
  switch (reason) {
    case RefusedInput::Malformed:
      return "malformed";
    case RefusedInput::UnknownKind:
      return "unknown_kind";
    case RefusedInput::TooLarge:
      return "too_large";
    case RefusedInput::VersionMismatch:
      return "version_mismatch";
    case RefusedInput::NotAuthenticated:
      return "not_authenticated";
    case RefusedInput::RateLimited:
      return "rate_limited";
    case RefusedInput::Overloaded:
      return "overloaded";
    case RefusedInput::CoreInvalidState:
      return "invalid_state";
    // Kept apart from "too_large" above, which stands for a different reason.
    case RefusedInput::CoreTooLarge:
      return "over_room_limits";
    case RefusedInput::CoreTooManyRooms:
      return "too_many_rooms";
    case RefusedInput::CoreReservedCode:
      return "reserved_code";
    case RefusedInput::CoreStaleRoom:
      return "stale_room";
    case RefusedInput::CoreAuthRefused:
      return "auth_refused";
    case RefusedInput::HttpBadRequest:
      return "http_bad_request";
    case RefusedInput::HttpNotFound:
      return "http_not_found";
    case RefusedInput::HttpTooLarge:
      return "http_too_large";
    // Count is the size of the counter array, not a reason. Listing it instead of a default lets
    // compilers warn when a new enumerator has no name here.
    case RefusedInput::Count:
      break;
  }
  return "unknown";
}

// Works like RefusedInputName(). Some values, such as "rate_limited", occur in both, which does no
// harm because they appear under different metrics and labels.
std::string_view CloseCauseName(CloseCause cause) {
  switch (cause) {
    case CloseCause::PeerClosed:
      return "peer_closed";
    case CloseCause::ClientRequest:
      return "client_request";
    case CloseCause::AuthRefused:
      return "auth_refused";
    case CloseCause::ProtocolError:
      return "protocol_error";
    case CloseCause::RateLimited:
      return "rate_limited";
    case CloseCause::SlowReader:
      return "slow_reader";
    case CloseCause::IdleTimeout:
      return "idle_timeout";
    case CloseCause::HandshakeTimeout:
      return "handshake_timeout";
    case CloseCause::HelloTimeout:
      return "hello_timeout";
    case CloseCause::Overloaded:
      return "overloaded";
    case CloseCause::BackgroundTimeout:
      return "background_timeout";
    case CloseCause::ServerClosed:
      return "server_closed";
    case CloseCause::Shutdown:
      return "shutdown";
    case CloseCause::HttpDone:
      return "http_done";
    case CloseCause::Count:
      break;
  }
  return "unknown";
}

// Formats the snapshot's own numbers and touches no live server state, so it needs no lock or loop
// thread. Each metric is written as a HELP line, a TYPE line and then its samples.
std::string MetricsSnapshot::ToPrometheus() const {
  std::string out;
  // A starting size that saves regrowth; longer output still fits.
  out.reserve(4096);
  // Writes the header of a metric, which must appear once however many labelled samples follow.
  // The help text goes in unescaped, so it must hold no line break or backslash.
  auto metric = [&out](std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  };
  // Without a label the line is just name and value, as in kestrova_relay_rooms 12. With one it
  // becomes kestrova_relay_refused_inputs_total{reason="malformed"} 3. Label values are not
  // escaped either, which suits the fixed names above.
  auto sample = [&out](std::string_view name, std::uint64_t value, std::string_view label = {},
                       std::string_view labelValue = {}) {
    out.append(name);
    if (!label.empty())
      out.append("{").append(label).append("=\"").append(labelValue).append("\"}");
    out.append(" ").append(std::to_string(value)).append("\n");
  };
  // For metrics with exactly one unlabelled value: header and sample together.
  auto single = [&](std::string_view name, std::string_view type, std::string_view help,
                    std::uint64_t value) {
    metric(name, type, help);
    sample(name, value);
  };

  // Counters carry the suffix _total and gauges do not; keep to that when adding one, as it is the
  // Prometheus naming convention.
  single("kestrova_relay_connections", "gauge", "Open connections (WebSocket and HTTP).",
         connections);
  single("kestrova_relay_connections_accepted_total", "counter", "Connections accepted.",
         connectionsAccepted);
  single("kestrova_relay_rooms", "gauge", "Rooms held by the room core.", rooms);
  single("kestrova_relay_clients", "gauge", "Clients the room core knows.", clients);
  single("kestrova_relay_events_relayed_total", "counter", "Room events relayed (once per event).",
         eventsRelayed);
  single("kestrova_relay_deliveries_total", "counter",
         "Messages handed to a client's queue (once per receiver).", deliveries);
  single("kestrova_relay_bytes_received_total", "counter", "WebSocket payload bytes read.",
         bytesIn);
  single("kestrova_relay_bytes_sent_total", "counter", "WebSocket payload bytes written.",
         bytesOut);
  single("kestrova_relay_pending_bytes", "gauge", "Bytes waiting to be written, all connections.",
         pendingBytesSum);
  single("kestrova_relay_pending_bytes_max", "gauge",
         "Bytes waiting to be written to the fullest connection.", pendingBytesMax);
  single("kestrova_relay_pending_frames", "gauge", "Frames waiting to be written, all connections.",
         pendingFrames);
  single("kestrova_relay_draining", "gauge", "1 while the server stops.", draining ? 1 : 0);

  metric("kestrova_relay_refused_inputs_total", "counter", "Inputs refused, by reason.");
  // The index is the enumerator's value, so array and names stay in step. Reasons with a zero
  // count are written too, which lets a reader see the series before its first increase.
  for (std::size_t i = 0; i < refused.size(); ++i)
    sample("kestrova_relay_refused_inputs_total", refused[i], "reason",
           RefusedInputName(static_cast<RefusedInput>(i)));
  metric("kestrova_relay_disconnects_total", "counter", "Connections closed, by cause.");
  // As above, with the label "cause" and zeros included.
  for (std::size_t i = 0; i < closed.size(); ++i)
    sample("kestrova_relay_disconnects_total", closed[i], "cause",
           CloseCauseName(static_cast<CloseCause>(i)));
  // With chat off its metrics are left out entirely instead of being reported as zero, so a
  // disabled service can be told from an idle one.
  if (chat.enabled) {
    single("kestrova_chat_clients", "gauge", "Clients connected to the chat service.",
           chat.clients);
    single("kestrova_chat_channels", "gauge", "Chat channels with a subscriber.", chat.channels);
    single("kestrova_chat_follows", "gauge", "Presence follow relations.", chat.follows);
    single("kestrova_chat_connects_accepted_total", "counter", "Chat connections accepted.",
           chat.connectsAccepted);
    single("kestrova_chat_connects_refused_total", "counter",
           "Chat connections refused (token, app id, user id).", chat.connectsRefused);
    single("kestrova_chat_channel_messages_total", "counter",
           "Channel messages published (once per message).", chat.channelMessages);
    single("kestrova_chat_private_delivered_total", "counter", "Private messages delivered.",
           chat.privateDelivered);
    single("kestrova_chat_private_offline_total", "counter",
           "Private messages not delivered: the addressee was offline.", chat.privateOffline);
    single("kestrova_chat_status_pushes_total", "counter",
           "Status messages handed to followers (once per follower).", chat.statusPushes);
    // This count includes the rate-limited requests, so adding the next metric to it would count
    // those twice.
    single("kestrova_chat_refused_requests_total", "counter",
           "Chat requests refused for any reason (rate limits included).", chat.refused);
    single("kestrova_chat_rate_limited_total", "counter", "Chat requests over a rate budget.",
           chat.rateLimited);
  }
  // The text ends with a line break, as the format demands, so more metrics can be appended
  // directly.
  return out;
}

}  // namespace kestrova::relay
