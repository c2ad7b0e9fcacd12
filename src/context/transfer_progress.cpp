#include "context/transfer_progress.h"

#include <algorithm>

namespace vrel {

void TransferProgress::subscribe(TransferObserver* observer) {
  std::lock_guard lock(mu_);
  observers_.push_back(observer);
}

void TransferProgress::unsubscribe(TransferObserver* observer) {
  std::lock_guard lock(mu_);
  std::erase(observers_, observer);
}

void TransferProgress::startFile(std::string_view name, std::int64_t total, std::int64_t done) {
  std::lock_guard lock(mu_);
  total_ = total;
  done_ = done;
  for (auto* o : observers_) o->fileStarted(name, total, done);
}

void TransferProgress::advance(std::int64_t done) {
  done = std::min(done, total_);
  if (done <= done_) return;
  done_ = done;
  for (auto* o : observers_) o->progress(done_, total_);
}

void TransferProgress::progressTo(std::int64_t done) {
  std::lock_guard lock(mu_);
  advance(done);
}

void TransferProgress::skipped(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  done_ += bytes;
  for (auto* o : observers_) o->skipped(bytes);
}

void TransferProgress::endFile() {
  std::lock_guard lock(mu_);
  piece_.reset();
  for (auto* o : observers_) o->fileEnded();
}

TransferProgress::Piece::Piece(TransferProgress& progress, std::int64_t offset, std::int64_t bytes,
                               bool upload)
    : progress_(progress) {
  std::lock_guard lock(progress_.mu_);
  progress_.piece_ = Span{offset, bytes, upload};
}

TransferProgress::Piece::~Piece() {
  std::lock_guard lock(progress_.mu_);
  progress_.piece_.reset();
}

void TransferProgress::bytesMoved(const ExchangeBytes& bytes) {
  std::lock_guard lock(mu_);
  if (!piece_) return;
  const std::int64_t moved = piece_->upload ? bytes.sent : bytes.received;
  const std::int64_t of = piece_->upload ? bytes.send_total : bytes.receive_total;
  if (of <= 0 || moved <= 0) return;
  if (piece_->bytes < 0) {
    total_ = of;
    advance(moved);
    return;
  }
  // The exchange's bytes are the piece sealed and encoded: its share of
  // them is the share of the piece's own bytes.
  const double share = std::min(1.0, static_cast<double>(moved) / static_cast<double>(of));
  advance(piece_->offset + static_cast<std::int64_t>(share * static_cast<double>(piece_->bytes)));
}

void TransferProgress::retrying(const RetryNotice& notice) {
  std::lock_guard lock(mu_);
  for (auto* o : observers_) o->retrying(notice);
}

void TransferProgress::waiting(const RetryNotice& notice, std::chrono::milliseconds left) {
  std::lock_guard lock(mu_);
  for (auto* o : observers_) o->waiting(notice, left);
}

}  // namespace vrel
