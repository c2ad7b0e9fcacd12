// Database connections for concurrent requests, whatever the database:
// opened on demand up to a bound (one per request running at once), a
// request beyond it waits for one to come back. A connection that can no
// longer be used (lost, left inside a transaction) is closed on its return
// and replaced on the next acquire.
//
// Connection provides: static Result<unique_ptr<Connection>> open(target),
// bool reusable() const, and transaction(f), which runs f() inside BEGIN
// ... COMMIT the way its database locks.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vrel::relay {

template <class Connection>
class ConnectionPool {
 public:
  // `target` is what Connection::open takes: a file or a URL.
  ConnectionPool(std::string target, int max_connections)
      : target_(std::move(target)), max_connections_(max_connections) {}

  // A borrowed connection, returned to the pool on destruction.
  class Lease {
   public:
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn)
        : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    ~Lease() {
      if (conn_) pool_->release(std::move(conn_));
    }
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  Result<Lease> acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !idle_.empty() || open_count_ < max_connections_; });
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    ++open_count_;
    lk.unlock();
    auto conn = Connection::open(target_);
    if (!conn) {
      lk.lock();
      --open_count_;
      cv_.notify_one();
      return fail(conn.error());
    }
    return Lease(this, std::move(*conn));
  }

  // Runs f(connection) on a borrowed connection.
  template <class F>
  auto withConnection(F&& f) -> decltype(f(std::declval<Connection&>())) {
    auto lease = acquire();
    if (!lease) return fail(lease.error());
    return f(**lease);
  }

  // Runs f(connection) in a transaction on a borrowed connection.
  template <class F>
  auto transaction(F&& f) -> decltype(f(std::declval<Connection&>())) {
    return withConnection([&](Connection& c) { return c.transaction([&] { return f(c); }); });
  }

 private:
  void release(std::unique_ptr<Connection> conn) {
    bool keep = conn->reusable();
    if (!keep) conn.reset();
    std::lock_guard lk(mu_);
    if (keep) {
      idle_.push_back(std::move(conn));
    } else {
      --open_count_;
    }
    cv_.notify_one();
  }

  std::string target_;
  int max_connections_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_count_ = 0;
};

}  // namespace vrel::relay
