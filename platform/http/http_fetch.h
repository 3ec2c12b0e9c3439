// Fetching over HTTP/1.1 and HTTP over TLS: a Fetcher owns one IO thread on which each request
// runs on a connection of its own (resolve, connect, TLS with the host's certificate checked,
// write, read), with a time-out for the whole exchange, a bound on the answer's size and a
// bounded number of redirects, which may lead to http:// and https:// addresses only.
//
// No Boost or OpenSSL header here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::http {

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string target = "/";  // path and query
  friend bool operator==(const Url&, const Url&) = default;
};
// http:// and https:// addresses with a host; nothing (and `error` says why) for anything else,
// user info and fragments included.
std::optional<Url> ParseUrl(std::string_view text, std::string* error = nullptr);
// "http://host:port" (brackets around an IPv6 host; the port left out when it is the default).
std::string Origin(const Url& url);
// `location` (absolute, or a path on the same origin) against the address it came from.
std::optional<Url> Resolve(const Url& base, std::string_view location);

// Percent-encoding of a form value or query part (RFC 3986 unreserved characters stay).
std::string FormEncode(std::string_view text);
// A form or query of name=value pairs joined by '&'.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, or for POST
};

struct Limits {
  std::chrono::milliseconds timeout{15'000};  // per exchange, redirects each have their own
  std::size_t maxBodyBytes = 8 * 1024 * 1024;
  int maxRedirects = 0;  // 0: a redirect is the answer
};

struct Response {
  int status = 0;  // 0: no answer; `failure` says why
  std::string failure;
  std::string body;
  std::string contentType;
  std::string location;
  std::string finalUrl;  // after redirects
};

struct FetcherOptions {
  // For https: a PEM file of certificates trusted besides the system's.
  std::string extraTrustFile;
  std::string userAgent = "kestrova";
};

class Fetcher {
 public:
  explicit Fetcher(FetcherOptions options = {});
  // Abandons what is under way; no callback runs after the destructor has started.
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // `done` runs once, on the IO thread.
  void Fetch(Request request, Limits limits, std::function<void(Response)> done);
  // The same, waiting on the calling thread (which must not be the IO thread).
  Response FetchAndWait(Request request, Limits limits);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::http
