/*
 * Runs the real relay service inside the test process, behind the same exchange call a network
 * connection would offer. Each request is recorded, offered to the interceptor set for its
 * operation, and dispatched to the service if none replies. The record and blob stores belong to
 * this object and not to the service, so the service can be rebuilt with other limits while
 * accounts and transfers stay.
 */
#include "support/in_process_relay.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.h"
#include "relay/http/operation_dispatch.h"
#include "relay/service/relay_service.h"
#include "relay/store/memory_blob_store.h"
#include "relay/store/sqlite/sqlite_record_store.h"
#include "wire/plans.h"
#include "wire/vrel_name.h"

namespace vrel::testing {
namespace {

// Ends the whole test process, since the constructor and helpers that call it have no error result
// to return.
[[noreturn]] void abortWith(const Error& e) {
  fmt::print(stderr, "in-process relay: {}\n", e.text());
  std::abort();
}

}  // namespace

InProcessRelay::InProcessRelay() {
  auto records = relay::SQLiteRecordStore::openInMemory();
  if (!records) abortWith(records.error());
  records_ = std::move(*records);
  blobs_ = std::make_unique<relay::MemoryBlobStore>();
  // Starts from the service's own default window; both stores must exist before restartService()
  // refers to them.
  piece_window_ = relay::RelayLimits{}.PieceWindow;
  restartService();
}

InProcessRelay::~InProcessRelay() = default;

Status InProcessRelay::exchange(const wire::Route& route, std::string_view name_segment,
                                const std::string* body, std::string* answer) {
  ScriptedRequest request = record(route, name_segment, body);
  Interceptor interceptor;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The handler is copied under the lock and run after it is released, so it may call
    // intercept() without deadlocking.
    if (auto it = interceptors_.find(route.Op); it != interceptors_.end()) interceptor = it->second;
  }
  if (interceptor) {
    if (auto reply = interceptor(request)) {
      // A failure stands for a broken exchange: the caller gets the error and no status or body is
      // looked at.
      if (reply->failure) return fail(*reply->failure);
      return takeAnswer(route, reply->status, "", reply->body, answer);
    }
  }
  relay::Reply reply = relay::dispatch(*service_, route.Op, name_segment, request.body);
  return takeAnswer(route, reply.Status, "", reply.Body, answer);
}

std::string InProcessRelay::signUp(const std::string& name, const Bytes& public_key,
                                   const std::string& key_id) {
  // Calls the service directly, so signing up is neither recorded as a request nor seen by
  // interceptors.
  auto created = service_->createFreeAccount({name, public_key, key_id});
  if (!created) abortWith(Error(fmt::format("sign up {}: {}", name, created.error().Message)));
  return created->AccountCredential;
}

void InProcessRelay::setPlan(const std::string& name, const std::string& plan_key) {
  const wire::Plan* plan = wire::findPlan(plan_key);
  if (plan == nullptr) abortWith(Error("unknown plan " + plan_key));
  auto owner = records_->findName(wire::nameKey(name));
  // The outer result tells whether the lookup worked, the inner one whether the name exists.
  if (!owner || !*owner) abortWith(Error("no name " + name));
  auto account = records_->accountByRowID((*owner)->AccountRowID);
  if (!account || !*account) abortWith(Error("no account for " + name));
  relay::AccountRecord a = **account;
  a.PlanKey = std::string(plan->Key);
  if (plan->Paid) {
    // A paid plan runs for a year from now.
    auto now = static_cast<std::time_t>(service_->now());
    // Uses the service's clock, so the dates agree with the time the service itself goes by. The
    // year is 365 * 86400 = 31536000 seconds.
    a.ValidFrom = formatRFC3339UTC(now);
    a.ValidThrough = formatRFC3339UTC(now + 365 * 86400);
  }
  if (auto st = records_->updateAccountTerms(a); !st) abortWith(st.error());
}

void InProcessRelay::offerPieceWindow(std::int64_t window) {
  piece_window_ = window;
  restartService();
}

void InProcessRelay::offerBinaryPieces(bool offer) {
  binary_pieces_ = offer;
  restartService();
}

// Replaces the service without taking a lock, so no exchange may be running meanwhile.
void InProcessRelay::restartService() {
  relay::RelayLimits limits;
  limits.PieceWindow = piece_window_;
  limits.BinaryPieces = binary_pieces_;
  service_ = std::make_unique<relay::RelayService>(*records_, *blobs_, relay::RelayService::Clock{},
                                                   limits);
}

void InProcessRelay::intercept(wire::Operation op, Interceptor handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second handler for the same operation replaces the first.
  interceptors_[op] = std::move(handler);
}

}  // namespace vrel::testing
