// Reading kestrova-server's settings file.
#include "server/relay/server_config.h"

#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace kestrova::relay {

namespace {

// Removes spaces, tabs and carriage returns from both ends, so a file with CRLF line ends reads
// the same as one with LF. A blank text gives an empty view. The result points into the caller's
// text and lives no longer than it.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// The whole text has to be a number of type T: "10s", "" and "+5" fail, and so does a value T
// cannot hold, such as 70000 for a 16-bit port. `out` is written only on success.
template <class T>
bool ParseNumber(std::string_view text, T& out) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

// Builds a setter for one numeric key. It holds a reference, so `field` must outlive the returned
// function. A refused value leaves the field at what it held before.
template <class T>
std::function<bool(std::string_view)> Positive(T& field) {
  return [&field](std::string_view text) {
    T value{};
    // Written as !(value > 0) rather than value <= 0 so that a NaN, which from_chars can parse
    // into a double, is refused too.
    if (!ParseNumber(text, value) || !(value > 0)) return false;
    field = value;
    return true;
  };
}

// Takes seconds with an optional fraction and stores milliseconds: "1.5" becomes 1500 and "0.25"
// becomes 250.
std::function<bool(std::string_view)> Seconds(std::chrono::milliseconds& field) {
  return [&field](std::string_view text) {
    double seconds = 0;
    // The upper bound also refuses infinity and keeps the product below within the range of long
    // long, where the cast is defined.
    if (!ParseNumber(text, seconds) || !(seconds > 0) || seconds > 1e6) return false;
    field = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    return true;
  };
}

// The words match exactly, in lower case; for anything else, an empty value included, `field`
// keeps its setting.
bool OnOff(std::string_view text, bool& field) {
  if (text == "on" || text == "true" || text == "1") {
    field = true;
  } else if (text == "off" || text == "false" || text == "0") {
    field = false;
  } else {
    return false;
  }
  return true;
}

// Accepts any text, so a key with nothing after the '=' sets an empty string. The copy is needed
// because the view points into FromText's line buffer, which the next line overwrites.
std::function<bool(std::string_view)> Text(std::string& field) {
  return [&field](std::string_view text) {
    field = std::string(text);
    return true;
  };
}

}  // namespace

// These replace the defaults of ServerOptions and ChatOptions before any setting is read, so they
// hold for keys a file leaves out.
ServerConfig::ServerConfig() {
  options.host = std::string(kDefaultHost);
  options.port = kDefaultPort;
  options.chat.tokenAppId = std::string(kDefaultRoomServiceAppId);
}

// Splits host and port at the last colon: "[::1]:8080" gives host "::1" and port 8080. Port 0
// passes. `host` and `port` change only when both parts are good.
bool ParseListen(std::string_view text, std::string& host, std::uint16_t& port) {
  const auto colon = text.rfind(':');
  // An empty host is refused here, which also makes the h.front() below valid.
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view h = text.substr(0, colon);
  if (h.front() == '[') {
    // Fewer than three characters means empty brackets.
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  std::uint16_t p = 0;
  if (!ParseNumber(text.substr(colon + 1), p)) return false;
  host = std::string(h);
  port = p;
  return true;
}

// Each known key maps to a setter that writes straight into `config`. A bad line is reported and
// skipped, and the rest still apply, so the caller gets a usable-looking config even with errors
// and has to look at `error`. When a key is repeated, the last accepted value wins.
ServerConfig ServerConfig::FromText(const std::string& text, std::string* error) {
  ServerConfig config;
  ServerOptions& o = config.options;
  ServerLimits& l = o.limits;
  ServerTimeouts& t = o.timeouts;
  bool chatTokenAppIdSet = false;
  // The setters refer to locals of this call, so the table must not outlive it. std::less<> lets
  // find() take a string_view without building a string.
  const std::map<std::string, std::function<bool(std::string_view)>, std::less<>> keys = {
      {"listen", [&o](std::string_view v) { return ParseListen(v, o.host, o.port); }},
      {"threads", Positive(o.threads)},
      {"busy_poll_microseconds", Positive(o.busyPollMicroseconds)},
      {"token_secret", Text(o.tokenSecret)},
      {"token_secret_previous", Text(config.tokenSecretPrevious)},
      {"token_secret_previous_until", Text(config.tokenSecretPreviousUntil)},
      {"data_dir", Text(config.dataDir)},
      {"social_users", Text(config.socialUsers)},
      {"social_public_url", Text(config.socialPublicUrl)},
      {"social_external_authorization_url", Text(config.socialExternalAuthorizationUrl)},
      {"social_external_token_url", Text(config.socialExternalTokenUrl)},
      {"social_external_userinfo_url", Text(config.socialExternalUserinfoUrl)},
      {"social_external_client_id", Text(config.socialExternalClientId)},
      {"social_external_scope", Text(config.socialExternalScope)},
      {"hash_pool_size", Positive(config.hashPool.maxConcurrent)},
      {"hash_pool_wait_seconds", Seconds(config.hashPool.maxWait)},
      {"room_service_app_id", Text(o.appId)},
      {"chat", [&o](std::string_view v) { return OnOff(v, o.chat.enabled); }},
      {"chat_service_app_id", Text(o.chat.appId)},
      {"chat_token_app_id",
       [&o, &chatTokenAppIdSet](std::string_view v) {
         // Records that the key was present, since an empty value is a meaningful choice here and
         // must not be replaced by the room service's id after the loop.
         chatTokenAppIdSet = true;
         o.chat.tokenAppId = std::string(v);
         return true;
       }},
      {"chat_messages_per_second", Positive(o.chat.limits.messagesPerSecond)},
      {"chat_message_burst", Positive(o.chat.limits.messageBurst)},
      {"chat_requests_per_second", Positive(o.chat.limits.requestsPerSecond)},
      {"chat_request_burst", Positive(o.chat.limits.requestBurst)},
      {"chat_max_follows", Positive(o.chat.limits.maxFollows)},
      {"chat_max_subscriptions", Positive(o.chat.limits.maxSubscriptions)},
      {"tls_cert", Text(o.tlsCertFile)},
      {"tls_key", Text(o.tlsKeyFile)},
      {"log_level", Text(config.logLevel)},
      {"services", Text(config.services)},
      {"backend_title_id", Text(config.titleId)},
      {"backend_workers", Positive(config.backendWorkers)},
      {"backend_queue", Positive(config.backendQueue)},
      {"db", Text(config.database)},
      {"mail_outbox", Text(config.mail.outbox)},
      {"mail_from", Text(config.mail.from)},
      {"public_url", Text(config.mail.publicUrl)},
      {"smtp_url", Text(config.mail.smtpUrl)},
      {"smtp_starttls",
       [&config](std::string_view v) {
         if (v != "auto" && v != "required") return false;
         config.mail.smtpStartTls = std::string(v);
         return true;
       }},
      {"smtp_user", Text(config.mail.smtpUser)},
      {"smtp_password", Text(config.mail.smtpPassword)},
      {"smtp_password_file", Text(config.mail.smtpPasswordFile)},
      {"smtp_ca_file", Text(config.mail.smtpCaFile)},
      {"mail_queue", Positive(config.mail.queueCapacity)},
      {"mail_attempts", Positive(config.mail.attempts)},
      {"mail_retry_seconds", Positive(config.mail.retrySeconds)},
      {"mail_drain_seconds", Positive(config.mail.drainSeconds)},
      {"max_connections", Positive(l.maxConnections)},
      {"max_connections_per_address", Positive(l.maxConnectionsPerAddress)},
      {"max_message_bytes", Positive(l.maxMessageBytes)},
      {"max_pending_bytes", Positive(l.maxPendingBytes)},
      {"max_pending_frames", Positive(l.maxPendingFrames)},
      {"requests_per_second", Positive(l.requestsPerSecond)},
      {"request_burst", Positive(l.requestBurst)},
      {"events_per_second", Positive(l.eventsPerSecond)},
      {"event_burst", Positive(l.eventBurst)},
      {"max_rooms", Positive(l.core.maxRooms)},
      {"max_players_per_room", Positive(l.core.maxPlayersPerRoom)},
      {"handshake_timeout_seconds", Seconds(t.handshake)},
      {"hello_timeout_seconds", Seconds(t.hello)},
      {"ping_after_seconds", Seconds(t.pingAfter)},
      {"idle_timeout_seconds", Seconds(t.idle)},
      {"close_grace_seconds", Seconds(t.closeGrace)},
      {"drain_timeout_seconds", Seconds(t.drain)},
  };
  std::istringstream in(text);
  std::string line;
  int number = 0;
  std::string problems;
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so reported numbers match the file.
    ++number;
    const std::string_view trimmed = Trim(line);
    // Only a '#' that starts the line marks a comment; after a value it is part of the value.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // The first '=' splits the line, so a value such as a URL query or a secret may contain more
    // of them.
    const auto eq = trimmed.find('=');
    if (eq == std::string_view::npos) {
      problems += "line " + std::to_string(number) + ": expected key = value\n";
      continue;
    }
    const std::string_view key = Trim(trimmed.substr(0, eq));
    const std::string_view value = Trim(trimmed.substr(eq + 1));
    auto it = keys.find(key);
    if (it == keys.end()) {
      problems +=
          "line " + std::to_string(number) + ": unknown setting '" + std::string(key) + "'\n";
    } else if (!it->second(value)) {
      // Names the key but leaves out the value, so a mistyped setting is not echoed into the
      // message.
      problems += "line " + std::to_string(number) + ": bad value for '" + std::string(key) + "'\n";
    }
  }
  // The game shows the room service's token to the chat service too.
  if (!chatTokenAppIdSet && !o.appId.empty()) o.chat.tokenAppId = o.appId;
  // Assigned even when there are no problems, which clears old text: an empty string means every
  // line was accepted.
  if (error) *error = problems;
  return config;
}

// An unreadable file yields the defaults plus a message in `error`; otherwise the result and the
// errors are those of FromText.
ServerConfig ServerConfig::Load(const std::filesystem::path& file, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    if (error) *error = "cannot read " + file.string() + "\n";
    return ServerConfig{};
  }
  std::stringstream buffer;
  // For an empty file this sets the buffer's fail bit, but str() still returns "", which FromText
  // turns into the defaults without a problem.
  buffer << in.rdbuf();
  return FromText(buffer.str(), error);
}

}  // namespace kestrova::relay
