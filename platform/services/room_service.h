// The realtime room service as the match sees it: events with a one-byte code and a content of
// none, a 32-bit integer or a text, delivered reliably and in order per sender to the other
// players of the room, never back to the sender, on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace kestrova::services {

struct EventContent {
  enum class Kind { None, Int, Text };
  Kind kind = Kind::None;
  std::int32_t intValue = 0;
  std::string text;

  static EventContent None() { return {}; }
  static EventContent Int(std::int32_t v) { return {Kind::Int, v, {}}; }
  static EventContent Text(std::string s) { return {Kind::Text, 0, std::move(s)}; }
  friend bool operator==(const EventContent&, const EventContent&) = default;
};

// The room service reserves codes from this one up.
inline constexpr int kFirstReservedEventCode = 200;

class RoomService {
 public:
  using EventListener =
      std::function<void(std::uint8_t code, const EventContent& content, int senderActor)>;
  using ListenerId = std::uint64_t;

  virtual ~RoomService() = default;

  // Returns whether the event was queued; outside a room nothing is sent (a warning is logged).
  virtual bool RaiseEvent(std::uint8_t code, const EventContent& content) = 0;
  virtual ListenerId AddEventListener(EventListener listener) = 0;
  virtual void RemoveEventListener(ListenerId id) = 0;

  virtual bool InRoom() const = 0;
  // Seconds the service keeps the connection while the app is in the background.
  virtual void SetBackgroundTimeout(float seconds) = 0;
  virtual float BackgroundTimeout() const = 0;
  virtual void LeaveRoom() = 0;
  // The local player's actor number in the current room, and its player name (the player id).
  virtual int LocalActorNumber() const = 0;
  virtual std::string LocalPlayerName() const = 0;
};

}  // namespace kestrova::services
