// The backend's thirteen operations as a JSON API over HTTP (docs/backend-api.yaml): routes under
// /v1/, sign-in answers carrying a session ticket that the other operations present as
// "Authorization: Bearer <ticket>", every backend error as an HTTP status with the same code text
// in a JSON body, rate limits on the attempts worth limiting, and a bounded pool of worker
// threads for the calls that block; beside them, the password-reset page that recovery mail links
// to (GET and POST /v1/password-reset, HTML). Served by kestrova-server through its HTTP hook
// (Hook()), and callable directly (Handle) by tests.
//
// No JSON or Boost header here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/api/rate_limiter.h"
#include "server/relay/room_server.h"
#include "server/rooms/room_core.h"

namespace kestrova::backend {
class BackendStore;
}

namespace kestrova::api {

struct ApiOptions {
  int workers = 4;  // threads running backend calls
  // Requests waiting beyond those are answered 503 Busy. Enough for a whole reconnection wave of
  // a few thousand clients; each waiting request holds only its own (bounded) body.
  std::size_t queueCapacity = 4096;
  // Ten record values of the largest size (a picture) with their JSON around them.
  std::size_t maxBodyBytes = 3 * 1024 * 1024;
  LimitPolicy limits;
  RateLimiter::Clock clock;  // for the limits; default steady_clock
};

class BackendApi {
 public:
  BackendApi(std::shared_ptr<backend::BackendStore> store, ApiOptions options = {});
  // Stops the pool (queued requests are still answered).
  ~BackendApi();
  BackendApi(const BackendApi&) = delete;
  BackendApi& operator=(const BackendApi&) = delete;

  // One request, answered on the calling thread (blocks on the backend).
  relay::HttpResponse Handle(const relay::HttpRequest& request);
  // The same on a worker; a full queue answers 503 Busy at once. `reply` runs exactly once.
  void Submit(relay::HttpRequest request, std::function<void(relay::HttpResponse)> reply);
  // What kestrova-server's HTTP hook needs: the handler, /metrics lines and health.
  relay::HttpHook Hook();

  // Prometheus text: requests by operation and status, queue depth, busy answers.
  std::string MetricsText() const;
  std::size_t QueueDepth() const;
  RateLimiter& limiter();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The room (and chat) services' token check when the backend runs in the same process: the
// signature, expiry and application as everywhere, and also that the token's session is still
// the player's live one, so the tokens of an ended session are refused.
rooms::RoomCore::TokenVerifier SessionTokenVerifier(std::shared_ptr<backend::BackendStore> store);

}  // namespace kestrova::api
