// The in-process backend client: requests run on the shared logic at once, answers arrive later
// on the engine's clock.
#include "platform/local/in_process_backend.h"

#include <atomic>
#include <cassert>
#include <utility>

#include "platform/engine/engine.h"
#include "server/backend/backend_store.h"

namespace kestrova::local {

namespace {

// Numbers the clients so that each gets its own timer name, the first being "InProcessBackend#1".
// Atomic, so clients created on different threads still get different numbers.
std::atomic<std::uint64_t> gNextClient{1};

// The code crosses over as its name, so callers of the service interface need not know the
// backend's error enum.
services::ServiceError ToServiceError(const backend::Error& error) {
  return {std::string(backend::ErrorCodeName(error.code)), error.message};
}

}  // namespace

// The store is shared, so several clients can work on the same accounts and records. The store
// must not be null; the assert checks this only in builds without NDEBUG.
InProcessBackend::InProcessBackend(engine::Engine& engine,
                                   std::shared_ptr<backend::BackendStore> store,
                                   double latencySeconds)
    : engine_(engine),
      store_(std::move(store)),
      latency_(latencySeconds),
      timerName_("InProcessBackend#" + std::to_string(gNextClient++)) {
  assert(store_ && "an in-process backend needs the backend logic to serve");
}

// Leaves the engine alone: the queued answers find their client gone and do nothing.
InProcessBackend::~InProcessBackend() = default;

// Replaces any failure set earlier for the operation. A positive count is used up by that many
// requests, 0 removes the failure, and a negative count lasts until it is replaced or removed.
void InProcessBackend::InjectFailure(Operation op, services::ServiceError error, int times) {
  if (times == 0) {
    failures_.erase(op);
    return;
  }
  failures_[op] = Failure{std::move(error), times};
}

std::optional<services::ServiceError> InProcessBackend::TakeFailure(Operation op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  // Copied, not moved, because the entry may have to serve later requests, and erasing it below
  // would destroy the original.
  services::ServiceError error = it->second.error;
  // With a count of 2, the first request leaves 1, the second reaches 0 and erases the entry, and
  // the third goes to the store. A negative count fails the first test and is never counted down.
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return error;
}

// Cancels the reports, not the work: the store was already changed when the request was made. A
// sign-in whose answer is cancelled never sets the player id and ticket here. Answers posted
// without latency have no timer, so for them only the first step matters.
void InProcessBackend::CancelPending() {
  answers_.Clear();
  // The owner is the engine's common one, so the client's own timer name is what limits this to
  // its answers.
  engine_.scheduler().CancelInvoke(engine::kEngineOwner, timerName_);
}

std::size_t InProcessBackend::pendingCount() const {
  return answers_.size();
}

const std::string& InProcessBackend::playerId() const {
  return playerId_;
}

// Forgets the session on this side only; the store is not told. Answers still pending are left
// alone, which is what CancelPending is for.
void InProcessBackend::SignOut() {
  playerId_.clear();
  ticket_.clear();
}

// Turns the ticket into a player id by asking the store each time instead of using playerId_, so
// the store has the last word on whether the session holds. The ticket is set when a sign-in
// answer runs, so a request made before that still goes out with the previous one.
backend::Result<std::string> InProcessBackend::Caller() const {
  auto session = store_->Authenticate(ticket_);
  if (!session) return session.error();
  return std::move(session).value().playerId;
}

// All answers pass through here. The callback is kept in answers_ and the engine gets only the
// wrapper, which ties it to this client's life. Even without latency it is posted, not called, so
// a request does not call back from within itself. With a latency of 0.2 the store changes at once
// and the caller hears of it 0.2 seconds later.
void InProcessBackend::Deliver(std::function<void()> answer) {
  auto run = answers_.Keep(std::move(answer));
  if (latency_ <= 0.0) {
    engine_.Post(std::move(run));
  } else {
    engine_.scheduler().Invoke(engine::kEngineOwner, timerName_, latency_, std::move(run));
  }
}

// A null callback is allowed. The answer is queued all the same and does nothing when it runs.
void InProcessBackend::DeliverError(services::ErrorCallback failed, services::ServiceError error) {
  Deliver([failed = std::move(failed), error = std::move(error)] {
    if (failed) failed(error);
  });
}

// Queues one answer, either the failure or the success; the other callback is discarded.
void InProcessBackend::DeliverStatus(std::optional<services::ServiceError> error,
                                     services::DoneCallback done, services::ErrorCallback failed) {
  if (error) {
    DeliverError(std::move(failed), std::move(*error));
    return;
  }
  Deliver([done = std::move(done)] {
    if (done) done();
  });
}

void InProcessBackend::DeliverSignIn(services::LoginResult result, std::string ticket,
                                     std::function<void(services::LoginResult)> done) {
  // An answer runs only while its client lives (answers_ is the client's own).
  Deliver([this, result = std::move(result), ticket = std::move(ticket), done = std::move(done)] {
    // The session is set before done runs, so done can already make requests as the new player. It
    // is set here and not at the request, so playerId() changes only when the answer arrives.
    playerId_ = result.playerId;
    ticket_ = ticket;
    if (done) done(result);
  });
}

namespace {

// Turns a status into what DeliverStatus expects, where an empty optional means success.
std::optional<services::ServiceError> ErrorOf(const backend::Status& status) {
  if (status) return std::nullopt;
  return ToServiceError(status.error());
}

}  // namespace

// The request methods below call this first, so an injected failure leaves the store untouched.
// The callback is moved away only when this returns true; on false the caller still owns it and
// carries on.
bool InProcessBackend::Injected(Operation op, services::ErrorCallback& failed) {
  auto injected = TakeFailure(op);
  if (!injected) return false;
  DeliverError(std::move(failed), std::move(*injected));
  return true;
}

// Needs no Caller, since a sign-in is what creates the session. The store does its work now;
// DeliverSignIn brings the ticket into use later.
void InProcessBackend::LoginWithDeviceKey(const std::string& titleId, const std::string& deviceKey,
                                          bool createIfMissing,
                                          std::function<void(services::LoginResult)> done,
                                          services::ErrorCallback failed) {
  if (Injected(Operation::LoginWithDeviceKey, failed)) return;
  auto r = store_->LoginWithDeviceKey(titleId, deviceKey, createIfMissing);
  if (!r) return DeliverError(std::move(failed), ToServiceError(r.error()));
  DeliverSignIn({r.value().playerId, r.value().newlyCreated}, r.value().ticket, std::move(done));
}

// Takes no create flag, unlike the device key and social sign-ins.
void InProcessBackend::LoginWithEmail(const std::string& titleId, const std::string& email,
                                      const std::string& password,
                                      std::function<void(services::LoginResult)> done,
                                      services::ErrorCallback failed) {
  if (Injected(Operation::LoginWithEmail, failed)) return;
  auto r = store_->LoginWithEmail(titleId, email, password);
  if (!r) return DeliverError(std::move(failed), ToServiceError(r.error()));
  DeliverSignIn({r.value().playerId, r.value().newlyCreated}, r.value().ticket, std::move(done));
}

void InProcessBackend::LoginWithSocialToken(const std::string& titleId,
                                            const std::string& accessToken, bool createIfMissing,
                                            std::function<void(services::LoginResult)> done,
                                            services::ErrorCallback failed) {
  if (Injected(Operation::LoginWithSocialToken, failed)) return;
  auto r = store_->LoginWithSocialToken(titleId, accessToken, createIfMissing);
  // A failed sign-in leaves an earlier session in place, because only DeliverSignIn stores a new
  // player id and ticket.
  if (!r) return DeliverError(std::move(failed), ToServiceError(r.error()));
  DeliverSignIn({r.value().playerId, r.value().newlyCreated}, r.value().ticket, std::move(done));
}

// Registering also signs the player in: the store's result carries a ticket and takes the same way
// as a login, so no second request is needed.
void InProcessBackend::RegisterWithEmail(const std::string& titleId, const std::string& email,
                                         const std::string& password,
                                         std::function<void(services::LoginResult)> done,
                                         services::ErrorCallback failed) {
  if (Injected(Operation::RegisterWithEmail, failed)) return;
  auto r = store_->RegisterWithEmail(titleId, email, password);
  if (!r) return DeliverError(std::move(failed), ToServiceError(r.error()));
  DeliverSignIn({r.value().playerId, r.value().newlyCreated}, r.value().ticket, std::move(done));
}

void InProcessBackend::LinkSocialAccount(const std::string& accessToken, bool force,
                                         services::DoneCallback done,
                                         services::ErrorCallback failed) {
  if (Injected(Operation::LinkSocialAccount, failed)) return;
  // The player is taken from the session, not from an argument, so the change applies to whoever
  // is signed in. Without a session the store's error goes to failed and nothing is linked.
  auto caller = Caller();
  if (!caller) return DeliverError(std::move(failed), ToServiceError(caller.error()));
  DeliverStatus(ErrorOf(store_->LinkSocialAccount(caller.value(), accessToken, force)),
                std::move(done), std::move(failed));
}

void InProcessBackend::SetDisplayName(const std::string& name, services::DoneCallback done,
                                      services::ErrorCallback failed) {
  if (Injected(Operation::SetDisplayName, failed)) return;
  auto caller = Caller();
  if (!caller) return DeliverError(std::move(failed), ToServiceError(caller.error()));
  // The store call runs while the arguments are evaluated, so the name has changed before the
  // answer is queued. The name is not captured by the answer, so the caller's string need not
  // outlive this call.
  DeliverStatus(ErrorOf(store_->SetDisplayName(caller.value(), name)), std::move(done),
                std::move(failed));
}

void InProcessBackend::GetRecord(const std::string& id, std::function<void(services::Record)> done,
                                 services::ErrorCallback failed) {
  if (Injected(Operation::GetRecord, failed)) return;
  auto caller = Caller();
  if (!caller) return DeliverError(std::move(failed), ToServiceError(caller.error()));
  // The first id is who asks, the second whose record is wanted; both go to the store, and nothing
  // here compares them.
  auto r = store_->GetRecord(caller.value(), id);
  if (!r) return DeliverError(std::move(failed), ToServiceError(r.error()));
  services::Record record;
  // Rebuilt in the service's types, so the caller does not depend on the backend's.
  for (auto& [key, entry] : r.value())
    record.emplace(
        key, services::RecordEntry{std::move(entry.value), entry.lastUpdated, entry.isPublic});
  // Mutable, so that the record can be moved into done. That leaves the captured one empty, so
  // this answer is good for a single run.
  Deliver([record = std::move(record), done = std::move(done)]() mutable {
    if (done) done(std::move(record));
  });
}

// The one isPublic flag goes with the whole set of changes; keys that need different visibility
// take separate calls.
void InProcessBackend::UpdateRecord(const services::RecordChanges& changes, bool isPublic,
                                    services::DoneCallback done, services::ErrorCallback failed) {
  if (Injected(Operation::UpdateRecord, failed)) return;
  auto caller = Caller();
  if (!caller) return DeliverError(std::move(failed), ToServiceError(caller.error()));
  DeliverStatus(ErrorOf(store_->UpdateRecord(caller.value(), changes, isPublic)), std::move(done),
                std::move(failed));
}

void InProcessBackend::GetFriends(bool includeSocialFriends,
                                  std::function<void(std::vector<services::FriendInfo>)> done,
                                  services::ErrorCallback failed) {
  if (Injected(Operation::GetFriends, failed)) return;
  auto caller = Caller();
  if (!caller) return DeliverError(std::move(failed), ToServiceError(caller.error()));
  // The list is read now. A friend added or removed while the answer waits out the latency does
  // not show in it.
  auto r = store_->GetFriends(caller.value(), includeSocialFriends);
  if (!r) return DeliverError(std::move(failed), ToServiceError(r.error()));
  std::vector<services::FriendInfo> friends;
  for (auto& f : r.value()) friends.push_back({std::move(f.playerId), std::move(f.displayName)});
  Deliver([friends = std::move(friends), done = std::move(done)]() mutable {
    if (done) done(std::move(friends));
  });
}

// Passes the signed-in player first and the friend second; swapping the two would act on the other
// player's behalf.
void InProcessBackend::AddFriend(const std::string& id, services::DoneCallback done,
                                 services::ErrorCallback failed) {
  if (Injected(Operation::AddFriend, failed)) return;
  auto caller = Caller();
  if (!caller) return DeliverError(std::move(failed), ToServiceError(caller.error()));
  DeliverStatus(ErrorOf(store_->AddFriend(caller.value(), id)), std::move(done), std::move(failed));
}

void InProcessBackend::RemoveFriend(const std::string& id, services::DoneCallback done,
                                    services::ErrorCallback failed) {
  if (Injected(Operation::RemoveFriend, failed)) return;
  auto caller = Caller();
  if (!caller) return DeliverError(std::move(failed), ToServiceError(caller.error()));
  DeliverStatus(ErrorOf(store_->RemoveFriend(caller.value(), id)), std::move(done),
                std::move(failed));
}

// Asks for no session, since a player who needs a recovery email may be unable to sign in. The
// title therefore comes as an argument.
void InProcessBackend::SendRecoveryEmail(const std::string& email, const std::string& titleId,
                                         services::DoneCallback done,
                                         services::ErrorCallback failed) {
  if (Injected(Operation::SendRecoveryEmail, failed)) return;
  DeliverStatus(ErrorOf(store_->SendRecoveryEmail(email, titleId)), std::move(done),
                std::move(failed));
}

void InProcessBackend::GetRoomServiceToken(const std::string& appId,
                                           std::function<void(std::string)> done,
                                           services::ErrorCallback failed) {
  if (Injected(Operation::GetRoomServiceToken, failed)) return;
  auto caller = Caller();
  if (!caller) return DeliverError(std::move(failed), ToServiceError(caller.error()));
  // Issued for the signed-in player and the given app at the time of the request, not when the
  // answer arrives.
  auto r = store_->IssueToken(caller.value(), appId);
  if (!r) return DeliverError(std::move(failed), ToServiceError(r.error()));
  // Calling value() on the moved result takes the token out instead of copying it; r is not used
  // after this.
  Deliver([token = std::move(r).value(), done = std::move(done)]() mutable {
    if (done) done(std::move(token));
  });
}

}  // namespace kestrova::local
