// The offline chat service, and the names of the chat service's errors and causes (for logs).
#include "platform/services/offline_chat.h"

#include <spdlog/spdlog.h>

namespace kestrova::services {

// False means that no attempt was started. A caller must act on this result, since waiting for
// OnChatConnected or OnChatDisconnected would never end.
bool OfflineChat::Connect(const std::string&, const std::string&, AuthValues) {
  spdlog::debug("chat service: offline; not connecting");
  return false;
}

// The views point at string literals and stay valid for the whole run. Without a default case, a
// compiler can warn when a new enumerator has no name here.
std::string_view ChatErrorName(ChatError error) {
  switch (error) {
    case ChatError::NotConnected:
      return "not connected";
    case ChatError::TooLarge:
      return "too large";
    case ChatError::TooMany:
      return "too many";
    case ChatError::NotSubscribed:
      return "not subscribed";
    case ChatError::RateLimited:
      return "rate limited";
    case ChatError::Offline:
      return "not delivered: offline";
    case ChatError::Invalid:
      return "invalid";
  }
  // Reached only by a value that is no enumerator, such as one cast from 99.
  return "unknown";
}

// Built like ChatErrorName, so a new cause needs its own case or it is logged as "unknown".
std::string_view ChatDisconnectCauseName(ChatDisconnectCause cause) {
  switch (cause) {
    case ChatDisconnectCause::ClientRequest:
      return "client request";
    case ChatDisconnectCause::AuthenticationRefused:
      return "authentication refused";
    case ChatDisconnectCause::ConnectFailed:
      return "connect failed";
    case ChatDisconnectCause::ConnectionLost:
      return "connection lost";
    case ChatDisconnectCause::SessionEnded:
      return "session ended";
    case ChatDisconnectCause::ConnectedElsewhere:
      return "connected elsewhere";
    case ChatDisconnectCause::Flooding:
      return "flooding";
  }
  return "unknown";
}

}  // namespace kestrova::services
