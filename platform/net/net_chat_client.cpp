// The network chat client: the chat service's wire for the connection machinery that it shares
// with the room client (ws_link.h), and the client's calls handed to it.
#include "platform/net/net_chat_client.h"

#include "platform/net/ws_link.h"
#include "server/chat/wire.h"

namespace kestrova::net {
namespace {

using detail::Bytes;
using services::ChatDisconnectCause;
namespace wire = chat::wire;

// The chat service's wire, for the shared connection machinery.
struct ChatWire {
  using Message = chat::Message;
  using Cause = ChatDisconnectCause;
  using Connect = chat::ConnectRequest;
  using Request = chat::Request;
  static constexpr const char* kName = "chat service";
  static constexpr std::string_view kPath = wire::kChatPath;
  static constexpr std::size_t kMaxServerMessageBytes = wire::kMaxServerMessageBytes;
  static constexpr std::size_t kMaxServerFrameBytes = wire::kMaxServerFrameBytes;
  static constexpr Cause kConnectFailed = Cause::ConnectFailed;
  static constexpr Cause kConnectionLost = Cause::ConnectionLost;

  static std::optional<wire::ServerFrame> Decode(std::span<const std::uint8_t> body,
                                                 wire::Fault& fault) {
    return wire::DecodeServerFrame(body, fault);
  }
  // A connect request is not sent through AppendRequest: it travels as a hello frame with the
  // protocol version beside it. It is taken by value so that its contents can be moved into the
  // frame.
  static void AppendHello(Connect connect, Bytes& out) {
    wire::Append(wire::ClientFrame{wire::HelloFrame{wire::kProtocolVersion, std::move(connect)}},
                 out);
  }
  static void AppendRequest(const Request& request, Bytes& out) {
    wire::AppendRequest(request, out);
  }
  static bool IsConnected(const Message& m) {
    return std::holds_alternative<chat::ConnectedMessage>(m);
  }
  static bool IsDisconnected(const Message& m) {
    return std::holds_alternative<chat::DisconnectedMessage>(m);
  }
};

}  // namespace

struct NetChatClient::Impl final : detail::WsLink<ChatWire> {
  // The base is constructed before `owner` is bound, so nothing in WsLink's constructor may reach
  // Apply or Lose.
  Impl(NetChatClient& owner_, engine::Engine& engine_, std::string urlText_, NetOptions options_)
      : WsLink(engine_, std::move(urlText_), std::move(options_)), owner(owner_) {}
  ~Impl() override = default;

  void Apply(chat::Message message) override { owner.Receive(std::move(message)); }
  void Lose(ChatDisconnectCause cause) override { owner.LoseService(cause); }

  // The client owns this object through impl_, so the reference stays valid as long as the object
  // exists.
  NetChatClient& owner;
};

NetChatClient::NetChatClient(engine::Engine& engine, std::string serverUrl, NetOptions options)
    : impl_(std::make_unique<Impl>(*this, engine, std::move(serverUrl), std::move(options))) {}

NetChatClient::~NetChatClient() = default;

void NetChatClient::SendOutgoingCommands() {
  impl_->Flush();
}

bool NetChatClient::Sync(std::chrono::milliseconds timeout) {
  return impl_->Sync(timeout);
}

void NetChatClient::OnConnectionClosed() {
  impl_->Close();
}

// Posts the work with a weak copy of the link's life token. The main thread tests the token before
// it runs the work, so work that outlives the client is dropped and does not touch freed state.
void NetChatClient::Defer(std::function<void()> work) {
  impl_->engine.Post([weak = impl_->aliveWeak, work = std::move(work)] {
    if (!weak.expired()) work();
  });
}

// A connect request opens the link, and Open's result is the answer. Any other request needs a
// live link: without one it is refused with false and nothing is queued. True means that the
// request was queued for the next flush, not that the service has received it.
bool NetChatClient::Submit(chat::Request request) {
  if (auto* connect = std::get_if<chat::ConnectRequest>(&request))
    return impl_->Open(std::move(*connect));
  if (!impl_->live) return false;
  impl_->Enqueue(request);
  // A client that disconnects is often about to go away: this one does not wait for the frame.
  if (std::holds_alternative<chat::DisconnectRequest>(request)) impl_->Flush();
  return true;
}

}  // namespace kestrova::net
