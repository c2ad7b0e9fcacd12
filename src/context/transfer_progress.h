// Where a transfer's progress goes: send and get say which file is moving
// and which of its bytes the exchange in flight carries; the transport
// (as this ExchangeObserver) says how many of the exchange's bytes have
// moved and when it waits to try again. Every subscriber (the progress line
// on a terminal, machine-readable records) hears the same file-level
// story. Calls may come from the thread that fetches ahead as well as the
// command's own; subscribers are called one at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/transfer_events.h"
#include "relay_client/transport.h"

namespace vrel {

class TransferProgress : public ExchangeObserver {
 public:
  // `observer` (not owned) hears everything from now until unsubscribe().
  void subscribe(TransferObserver* observer);
  void unsubscribe(TransferObserver* observer);
  // Subscribed for its lifetime.
  class Subscription {
   public:
    Subscription(TransferProgress& progress, TransferObserver* observer)
        : progress_(progress), observer_(observer) {
      progress_.subscribe(observer_);
    }
    ~Subscription() { progress_.unsubscribe(observer_); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    TransferProgress& progress_;
    TransferObserver* observer_;
  };

  // A file of `total` bytes begins, `done` already in place.
  void startFile(std::string_view name, std::int64_t total, std::int64_t done = 0);
  // `done` bytes of the file are through (ignored when not more than before).
  void progressTo(std::int64_t done);
  // `bytes` more of the file were already in place.
  void skipped(std::int64_t bytes);
  void endFile();

  // While one of these lives, the exchanges in flight carry the file's
  // bytes [offset, offset + bytes): the request's bytes when `upload`,
  // else the answer's. With `bytes` < 0 the exchange's own bytes are the
  // file's (an envelope, whose size is known once it is encoded).
  class Piece {
   public:
    Piece(TransferProgress& progress, std::int64_t offset, std::int64_t bytes, bool upload);
    ~Piece();
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;

   private:
    TransferProgress& progress_;
  };

  void bytesMoved(const ExchangeBytes& bytes) override;
  void retrying(const RetryNotice& notice) override;
  void waiting(const RetryNotice& notice, std::chrono::milliseconds left) override;

 private:
  struct Span {
    std::int64_t offset = 0, bytes = 0;
    bool upload = true;
  };
  void advance(std::int64_t done);  // with mu_ held

  std::mutex mu_;
  std::vector<TransferObserver*> observers_;
  std::int64_t total_ = 0, done_ = 0;
  std::optional<Span> piece_;
};

}  // namespace vrel
