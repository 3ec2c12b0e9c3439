// The network room client: the URL, the room service's wire for the connection machinery that it
// shares with the chat client (ws_link.h), and the client's calls handed to it.
#include "platform/net/net_room_client.h"

#include <charconv>

#include "platform/net/ws_link.h"
#include "server/rooms/wire.h"

namespace kestrova::net {
namespace {

using detail::Bytes;
using detail::IsAddress;
using services::DisconnectCause;
namespace wire = rooms::wire;

}  // namespace

// Cuts the scheme off first, then the path, and splits what is left into host and port. For wss,
// the rest "[::1]:8443/rooms" gives the authority "[::1]:8443", the host "::1" and the port 8443.
// `error` is written only on failure, so a caller must not read it after a success.
std::optional<ServerUrl> ParseServerUrl(std::string_view url, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<ServerUrl> {
    if (error) *error = why;
    return std::nullopt;
  };
  ServerUrl out;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    url.remove_prefix(6);
  } else {
    return fail("the URL must start with ws:// or wss://");
  }
  // Without a slash, `slash` is npos and substr takes the whole rest as the authority.
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view path = url.substr(slash);
    if (path != "/" && path != wire::kRoomPath) return fail("the only path served is /rooms");
  }
  std::string_view portText;
  // The brackets are handled before any search for a colon, since the address itself contains
  // colons. What follows the closing bracket must be nothing or a colon and a port.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address lacks its closing ]");
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("text after the IPv6 address that is not a port");
      portText = rest.substr(1);
      if (portText.empty()) return fail("an empty port");
    }
    if (!IsAddress(out.host)) return fail("not an IPv6 address between the brackets");
  } else {
    // The first colon ends the host. An IPv6 address without brackets therefore fails: "a::1"
    // leaves ":1" as the port text, which is not a number.
    const std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return fail("an empty port");
    }
  }
  if (out.host.empty()) return fail("no host");
  // With no slash in the URL, a query or fragment ends up in the host text, as in "host?x"; user
  // names end up there too, as in "me@host". Both are refused here.
  for (char c : out.host)
    if (c == '@' || c == '?' || c == '#' || c == ' ')
      return fail("a host with a character a host may not have");
  // A colon with nothing after it has already been refused, so empty text here means that no port
  // was given and the scheme's default applies.
  if (portText.empty()) {
    out.port = out.tls ? 443 : 80;
  } else {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // Parsing must consume the whole text, so "80x" fails although it begins with a number. 70000
    // parses but exceeds the range, and a number too large for `unsigned` is reported through
    // `ec`. The check keeps the cast to 16 bits from losing anything.
    if (ec != std::errc() || end != portText.data() + portText.size() || value == 0 ||
        value > 65535)
      return fail("the port must be a number from 1 to 65535");
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

namespace {

// The room service's wire, for the shared connection machinery.
struct RoomWire {
  using Message = rooms::Message;
  using Cause = DisconnectCause;
  using Connect = rooms::ConnectRequest;
  using Request = rooms::Request;
  static constexpr const char* kName = "room service";
  static constexpr std::string_view kPath = wire::kRoomPath;
  static constexpr std::size_t kMaxServerMessageBytes = wire::kMaxServerMessageBytes;
  static constexpr std::size_t kMaxServerFrameBytes = wire::kMaxServerFrameBytes;
  static constexpr Cause kConnectFailed = Cause::ConnectFailed;
  static constexpr Cause kConnectionLost = Cause::ConnectionLost;

  static std::optional<wire::ServerFrame> Decode(std::span<const std::uint8_t> body,
                                                 wire::Fault& fault) {
    return wire::DecodeServerFrame(body, fault);
  }
  // Connecting has its own path: the request becomes a hello frame that also carries the protocol
  // version, while other requests go through AppendRequest.
  static void AppendHello(Connect connect, Bytes& out) {
    wire::Append(wire::ClientFrame{wire::HelloFrame{wire::kProtocolVersion, std::move(connect)}},
                 out);
  }
  static void AppendRequest(const Request& request, Bytes& out) {
    wire::AppendRequest(request, out);
  }
  static bool IsConnected(const Message& m) {
    return std::holds_alternative<rooms::ConnectedMessage>(m);
  }
  static bool IsDisconnected(const Message& m) {
    return std::holds_alternative<rooms::DisconnectedMessage>(m);
  }
};

}  // namespace

struct NetRoomClient::Impl final : detail::WsLink<RoomWire> {
  Impl(NetRoomClient& owner_, engine::Engine& engine_, std::string urlText_, NetOptions options_)
      : WsLink(engine_, std::move(urlText_), std::move(options_)), owner(owner_) {}
  ~Impl() override = default;

  // Apply and Lose are how the shared link reports back: a service message goes to the client's
  // Receive, and the loss of the connection to LoseService with its cause.
  void Apply(rooms::Message message) override { owner.Receive(std::move(message)); }
  void Lose(DisconnectCause cause) override { owner.LoseService(cause); }

  NetRoomClient& owner;
};

NetRoomClient::NetRoomClient(engine::Engine& engine, std::string serverUrl, NetOptions options)
    : impl_(std::make_unique<Impl>(*this, engine, std::move(serverUrl), std::move(options))) {}

NetRoomClient::~NetRoomClient() = default;

void NetRoomClient::SendOutgoingCommands() {
  impl_->Flush();
}

bool NetRoomClient::Sync(std::chrono::milliseconds timeout) {
  return impl_->Sync(timeout);
}

void NetRoomClient::OnConnectionClosed() {
  impl_->Close();
}

// Connecting is the one request accepted without a live link, since it is what opens one. Others
// return false when the link is not live, and nothing of them is kept. Enqueue precedes Flush, so
// that a disconnect request leaves together with whatever was queued before it.
bool NetRoomClient::Submit(rooms::Request request) {
  if (auto* connect = std::get_if<rooms::ConnectRequest>(&request))
    return impl_->Open(std::move(*connect));
  if (!impl_->live) return false;
  impl_->Enqueue(request);
  // A client that disconnects is often about to go away: this one does not wait for the frame.
  if (std::holds_alternative<rooms::DisconnectRequest>(request)) impl_->Flush();
  return true;
}

}  // namespace kestrova::net
