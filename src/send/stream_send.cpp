#include "send/stream_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/lookahead.h"
#include "relay_client/request_window.h"
#include "base/paths.h"
#include "base/progress_line.h"
#include "base/quote.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "send/send_record.h"
#include "send/stream_state.h"
#include "transfer/envelope.h"
#include "transfer/sealing.h"
#include "transfer/stream_piece.h"
#include "transfer/stream_start.h"
#include "wire/transfers.h"

namespace vrel {

namespace {

Error changedSinceStart(const std::string& path) {
  return Error(
      fmt::format("file {} changed since the transfer began; cannot safely resume", quote(path)));
}

// The state record is our own, but a layout that does not add up would
// drive reads and allocations, so it is checked before use.
Status checkStateLayout(const StreamSendState& state, std::size_t file_count) {
  if (state.Files.size() != file_count) {
    return failf("state describes {} file(s), the command names {}", state.Files.size(),
                 file_count);
  }
  for (const auto& f : state.Files) {
    if (f.OriginalSize < 0 || f.ChunkSize < 1 || f.ChunkSize > wire::kMaxPieceSize ||
        f.ChunkCount != wire::pieceCount(f.OriginalSize, f.ChunkSize)) {
      return failf("state describes an invalid piece layout for {}", quote(f.Path));
    }
  }
  return {};
}

// Which pieces the relay holds, asked per piece number: the ranges are
// sorted once and walked alongside the ascending piece numbers.
class ReceivedPieces {
 public:
  explicit ReceivedPieces(const StreamFileStatus* status) {
    if (status == nullptr) return;
    for (const auto& r : status->ReceivedRanges) {
      if (r.Last >= r.First) ranges_.emplace_back(r.First, r.Last);
    }
    std::sort(ranges_.begin(), ranges_.end());
  }
  // n must not decrease between calls.
  bool contains(std::int64_t n) {
    while (next_ < ranges_.size() && ranges_[next_].second < n) ++next_;
    return next_ < ranges_.size() && ranges_[next_].first <= n;
  }

 private:
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;
  std::size_t next_ = 0;
};

Result<StreamSendState> createState(const std::string& recipient, const StreamSources& sources,
                                    int ttl_days, const Identity& sender,
                                    const PublicIdentity& recipient_identity) {
  auto credential = randomCredential(16);
  if (!credential) return wrapf(credential.error(), "generate transfer ID");
  auto created =
      newStreamTransfer(TransferParties{sender.Name, sender.KeyID, sender.PrivateKey, recipient,
                                        recipient_identity.KeyID, recipient_identity.PublicKey},
                        wire::kStreamTransferPrefix + *credential, ttl_days);
  if (!created) return fail(created.error());
  StreamStartRequest& start = created->start;
  StreamSendState state;
  state.TransferID = std::move(start.TransferID);
  state.Version = std::move(start.Version);
  state.Sender = std::move(start.Sender);
  state.Recipient = std::move(start.Recipient);
  state.CreatedAt = std::move(start.CreatedAt);
  state.ExpiresAt = std::move(start.ExpiresAt);
  state.TransferKey = std::move(created->transfer_key);
  state.WrappedTransferKey = std::move(start.WrappedTransferKey);
  state.SenderKeyID = std::move(start.SenderKeyID);
  state.RecipientKeyID = std::move(start.RecipientKeyID);

  for (std::size_t i = 0; i < sources.files.size(); ++i) {
    const StreamSource& source = sources.files[i];
    const std::string& typed = source.path;
    auto abs = absoluteSourcePath(typed);
    if (!abs) return wrapf(abs.error(), "resolve file {}", quote(typed));
    auto info = statPath(*abs);
    if (!info) return wrapf(info.error(), "stat file {}", quote(*abs));
    if (info->is_dir) return failf("{} is a directory, not a file", quote(*abs));
    // A pipe or device cannot be read twice (digest, then pieces).
    if (!info->is_regular) return failf("{} is not a regular file", quote(*abs));
    auto digest = streamFileSHA256(*abs);
    if (!digest) return fail(digest.error());
    StreamSendFileState f;
    f.Path = *abs;
    f.FileID = wire::streamFileID(state.TransferID, static_cast<std::int64_t>(i) + 1);
    f.FileName = baseName(*abs);
    f.OriginalSize = info->size;
    f.ModifiedUnixNano = info->modified_unix_nano;
    f.ChunkSize = wire::kPieceSize;
    f.ChunkCount = wire::pieceCount(f.OriginalSize, f.ChunkSize);
    f.SHA256 = std::move(*digest);
    f.TreePath = source.tree_path;
    f.Executable = source.executable;
    state.Files.push_back(std::move(f));
  }
  state.Directories = sources.directories;
  return state;
}

// Built from the saved state alone, so a resumed upload announces exactly
// what the first run did, signature included.
Result<StreamStartRequest> startRequest(const StreamSendState& state) {
  StreamStartRequest req;
  req.Version = state.Version;
  req.TransferID = state.TransferID;
  req.Sender = state.Sender;
  req.Recipient = state.Recipient;
  req.CreatedAt = state.CreatedAt;
  req.ExpiresAt = state.ExpiresAt;
  req.SenderKeyID = state.SenderKeyID;
  req.RecipientKeyID = state.RecipientKeyID;
  req.WrappedTransferKey = state.WrappedTransferKey;
  for (const auto& f : state.Files) {
    StreamFileManifest m;
    m.FileID = f.FileID;
    m.FileName = f.FileName;
    m.OriginalSize = f.OriginalSize;
    m.ChunkSize = f.ChunkSize;
    m.ChunkCount = f.ChunkCount;
    m.SHA256 = f.SHA256;
    m.Path = f.TreePath;
    m.Executable = f.Executable;
    req.Files.push_back(std::move(m));
  }
  req.Directories = state.Directories;
  if (auto st = signStreamStart(req, state.TransferKey); !st) return fail(st.error());
  return req;
}

// A folder's paths, executable flags and empty folders are part of what a
// state was saved for.
bool sameTree(const StreamSendState& state, const StreamSources& sources) {
  if (state.Directories != sources.directories || state.Files.size() != sources.files.size()) {
    return false;
  }
  for (std::size_t i = 0; i < state.Files.size(); ++i) {
    if (state.Files[i].TreePath != sources.files[i].tree_path ||
        state.Files[i].Executable != sources.files[i].executable) {
      return false;
    }
  }
  return true;
}

bool sameAsRecorded(const FileInfo& info, const StreamSendFileState& f) {
  return info.size == f.OriginalSize && info.modified_unix_nano == f.ModifiedUnixNano;
}

// One piece as the upload loop meets it: held by the relay already, ready
// to go as an encoded request, or the error that ended the reading.
struct PreparedPiece {
  std::int64_t n = 0;
  std::int64_t size = 0;  // file bytes in the piece
  bool held = false;
  std::string body;
  std::optional<Error> error;
};

// The encoded bodies of one file's pieces, the memory that grows with the
// pieces in flight: at most `max` exist, being made, on the wire or
// waiting, and the uploader hands each back once the relay has answered.
// Bodies go to pieces in piece order (every piece takes its turn, held
// ones too), so a body never waits in a later piece while the piece the
// wire needs next has none.
class PieceBodies {
 public:
  PieceBodies(std::size_t max, PieceForm form) : max_(max), form_(form) {}

  PieceForm form() const { return form_; }

  // A body to encode piece `n` into (kept memory when there is some), once
  // every piece before it has had its turn; false once cancelled.
  bool take(std::int64_t n, std::string& body) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return (n == next_ && out_ < max_) || cancelled_; });
    if (cancelled_) return false;
    ++out_;
    next_ = n + 1;
    if (!spare_.empty()) {
      body = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    cv_.notify_all();
    return true;
  }
  // Piece `n`'s turn, for a piece that needs no body (held by the relay).
  void pass(std::int64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n == next_ || cancelled_; });
    if (cancelled_) return;
    next_ = n + 1;
    lock.unlock();
    cv_.notify_all();
  }
  // Takes back the body of a piece the relay has answered for.
  void recycle(std::string&& body) {
    {
      std::lock_guard lock(mu_);
      spare_.push_back(std::move(body));
      --out_;
    }
    cv_.notify_all();
  }
  // Wakes a take() waiting for a body, which then ends its sequence.
  void cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::size_t max_;
  PieceForm form_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> spare_;
  std::size_t out_ = 0;
  std::int64_t next_ = 0;
  bool cancelled_ = false;
};

// The read buffer of a piece maker, kept across pieces and files: a piece
// is read into it and sealed there.
struct ReadBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

// Reads, compresses, seals and encodes every `stride`-th piece of one file
// from `first` on, in ascending order, on a thread that runs ahead of the
// wire. Its sequence ends after its last piece or after an error.
class PieceMaker {
 public:
  PieceMaker(const StreamSendState& state, std::string_view transfer_aad,
             const StreamSendFileState& f, const StreamFileStatus* status, int fd,
             const Relay& client, ReadBuffer& buffer, PieceBodies& bodies, std::int64_t first,
             std::int64_t stride)
      : client_(client),
        state_(state),
        transfer_aad_(transfer_aad),
        f_(f),
        received_(status),
        fd_(fd),
        buffer_(buffer),
        bodies_(bodies),
        n_(first),
        stride_(stride) {}

  std::optional<PreparedPiece> next() {
    if (stopped_ || n_ >= f_.ChunkCount) return std::nullopt;
    PreparedPiece p;
    p.n = n_;
    n_ += stride_;
    const std::int64_t offset = p.n * f_.ChunkSize;
    p.size = std::min(f_.ChunkSize, f_.OriginalSize - offset);
    if (received_.contains(p.n)) {
      p.held = true;
      bodies_.pass(p.n);
      return p;
    }
    if (auto st = make(p, offset); !st) {
      p.error = st.error();
      p.body.clear();
      stopped_ = true;
    }
    return p;
  }

 private:
  Status make(PreparedPiece& p, std::int64_t offset) {
    const std::int64_t number = p.n + 1;
    const auto want = static_cast<std::size_t>(p.size);
    // Room for the tag: the piece is sealed where it was read.
    if (buffer_.size < want + kGCMTagSize) {
      buffer_.data.reset();  // free the old one before the new one is taken
      buffer_.data = std::make_unique_for_overwrite<std::uint8_t[]>(want + kGCMTagSize);
      buffer_.size = want + kGCMTagSize;
    }
    auto got = readAt(fd_, buffer_.data.get(), want, offset, f_.Path);
    if (!got) return wrapf(got.error(), "read {} piece {}", f_.FileName, number);
    // The file shrank under us: what the relay holds would no longer match
    // the announced size and digest.
    if (*got != want) return fail(changedSinceStart(f_.Path));
    if (!bodies_.take(p.n, p.body)) return failf("upload stopped");
    // The body's memory is the gzip attempt's scratch until the sealed
    // piece is encoded into it: a piece takes no buffer beyond its body
    // and the read buffer, which it is sealed in.
    p.body.clear();
    p.body.reserve(streamChunkBodyBytes(want + kGCMTagSize, bodies_.form()));
    p.body.resize_and_overwrite(p.body.capacity(), [](char*, std::size_t n) { return n; });
    auto sealed =
        sealer_.sealInPlace({buffer_.data.get(), buffer_.size}, want,
                            {reinterpret_cast<std::uint8_t*>(p.body.data()), p.body.size()},
                            state_.TransferKey, streamChunkAAD(transfer_aad_, f_.FileID, p.n));
    p.body.clear();
    if (!sealed && sealed.error().step == SealStep::kCompress) {
      return wrapf(sealed.error().error, "compress {} piece {}", f_.FileName, number);
    }
    if (!sealed) return wrapf(sealed.error().error, "encrypt {} piece {}", f_.FileName, number);
    encodeStreamChunk(client_, {{}, state_.TransferID, {f_.FileID, p.n, *sealed}}, p.body,
                      bodies_.form());
    return {};
  }

  const Relay& client_;
  const StreamSendState& state_;
  std::string_view transfer_aad_;
  const StreamSendFileState& f_;
  ReceivedPieces received_;
  int fd_;
  ReadBuffer& buffer_;
  PieceBodies& bodies_;
  std::int64_t n_;
  std::int64_t stride_;
  bool stopped_ = false;
  // Kept across pieces, so no piece-sized buffer is allocated per piece.
  PayloadSealer sealer_;
};

// Sealing is most of a piece's work on the sending side (the gzip attempt
// above all), so pieces are made by up to this many makers side by side,
// each on its own thread with its own read buffer, taking turns in piece
// order. Toward a relay that takes JSON pieces one maker works alone: its
// bodies, a third larger, leave no room in the memory bound for a second
// read buffer.
constexpr std::size_t kPieceMakers = 2;
std::size_t pieceMakers(PieceForm form) { return form == PieceForm::kBinary ? kPieceMakers : 1; }

// The pieces of one file in ascending order, as the makers made them. A
// failed piece ends the sequence; pieces the other maker made beyond it are
// dropped.
class PieceSequence {
 public:
  PieceSequence(const Relay& client, const StreamSendState& state, std::string_view transfer_aad,
                const StreamSendFileState& f, const StreamFileStatus* status, int fd,
                std::array<ReadBuffer, kPieceMakers>& buffers, std::size_t max_bodies,
                PieceForm form)
      : bodies_(max_bodies, form), count_(pieceMakers(form)) {
    for (std::size_t k = 0; k < count_; ++k) {
      makers_[k].emplace(state, transfer_aad, f, status, fd, client, buffers[k], bodies_,
                         static_cast<std::int64_t>(k), static_cast<std::int64_t>(count_));
      ahead_[k].emplace([maker = &*makers_[k]] { return maker->next(); });
    }
  }
  // Before the makers' threads are joined: one may be waiting for a body.
  ~PieceSequence() { bodies_.cancel(); }

  std::optional<PreparedPiece> next() {
    if (ended_) return std::nullopt;
    auto p = ahead_[turn_]->next();
    turn_ = (turn_ + 1) % count_;
    if (!p || p->error) ended_ = true;
    return p;
  }
  PieceForm form() const { return bodies_.form(); }
  void recycle(std::string&& body) { bodies_.recycle(std::move(body)); }

 private:
  PieceBodies bodies_;
  std::size_t count_;
  std::array<std::optional<PieceMaker>, kPieceMakers> makers_;
  // Declared after what they use, so their threads are joined first.
  std::array<std::optional<Lookahead<PreparedPiece>>, kPieceMakers> ahead_;
  std::size_t turn_ = 0;
  bool ended_ = false;
};

// The upload loop toward a relay that takes `window` piece requests at
// once: pieces go out in ascending order, each on a free connection, while
// up to `window` are open; their answers are taken back, and reported, in
// the same order. A failure stops the issuing; the requests already open
// finish (what the relay acknowledged stays acknowledged, and its status
// tells the next run), and the first piece that failed, in piece order, is
// the error, as a sequential loop would give.
Status uploadWindowed(const Relay& client, const StreamSendFileState& f, PieceSequence& pieces,
                      std::size_t window, std::int64_t& done, ProgressConsole& console,
                      TransferProgress& progress) {
  struct Sent {
    std::int64_t n = 0;
    std::int64_t size = 0;
    bool held = false;
  };
  std::deque<Sent> order;  // issued or held pieces whose lines are not printed yet
  std::optional<Error> failure;
  RequestWindow<Status> requests(client, window);
  // Reports the oldest piece: held, or acknowledged (waiting for its answer).
  auto settleOldest = [&]() {
    Sent s = order.front();
    order.pop_front();
    const std::int64_t number = s.n + 1;
    if (failure && s.held) return;
    if (s.held) {
      console.print("  piece {}/{} already uploaded\n", number, f.ChunkCount);
      progress.skipped(s.size);
      done += s.size;
      return;
    }
    Status st = *requests.take();
    if (failure) return;
    if (!st) {
      failure = st.error().wrap(fmt::format("upload {} piece {}", f.FileName, number));
      return;
    }
    console.print("  piece {}/{} uploaded\n", number, f.ChunkCount);
    done += s.size;
    progress.progressTo(done);
  };
  while (!failure) {
    // A piece is taken from the reader only when a request can carry it,
    // so the bodies alive are the open requests' and the one being made.
    while (requests.full() && !failure) settleOldest();
    if (failure) break;
    auto p = pieces.next();
    if (!p) break;
    if (p->error) {
      while (!order.empty()) settleOldest();
      if (!failure) failure = std::move(*p->error);
      break;
    }
    order.push_back({p->n, p->size, p->held});
    if (!p->held) {
      requests.submit([&pieces, body = std::move(p->body)](const Relay& relay) mutable -> Status {
        auto stored = StoreStreamChunk(relay, body, pieces.form());
        pieces.recycle(std::move(body));
        if (!stored) return fail(std::move(stored.error()));
        return {};
      });
    }
    // Lines for held pieces come out as soon as nothing before them is open.
    while (!order.empty() && order.front().held) settleOldest();
  }
  while (!order.empty()) settleOldest();
  if (failure) return fail(std::move(*failure));
  return {};
}

// Uploads the pieces of one file the relay does not hold yet. While one
// piece is on the wire the next ones are prepared on other threads; toward
// a relay that offers no window, requests still go one at a time, in
// ascending order, each after the previous answer, and a failure reports
// the first piece that failed, as a strictly sequential loop would.
Status uploadFile(const Relay& client, const StreamSendState& state, std::string_view transfer_aad,
                  const StreamSendFileState& f, const StreamFileStatus* status,
                  std::array<ReadBuffer, kPieceMakers>& buffers, std::size_t window, PieceForm form,
                  ProgressConsole& console, TransferProgress& progress) {
  console.print("Sending:     {}\n", f.TreePath.empty() ? f.FileName : f.TreePath);
  FileHandle file(::open(f.Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return wrapf(Error::fromErrno(errno, "open " + f.Path), "open file {}", quote(f.Path));
  }
  ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  {
    // One body on the wire and the next one made, or one per open request.
    PieceSequence pieces(client, state, transfer_aad, f, status, file.fd(), buffers,
                         std::max<std::size_t>(window, 2), form);
    progress.startFile(f.FileName, f.OriginalSize);
    std::int64_t done = 0;
    if (window > 1) {
      if (auto st = uploadWindowed(client, f, pieces, window, done, console, progress); !st) {
        progress.endFile();
        return st;
      }
    }
    // One request at a time, each after the previous answer.
    while (auto p = window > 1 ? std::nullopt : pieces.next()) {
      const std::int64_t number = p->n + 1;
      if (p->error) return fail(std::move(*p->error));
      if (p->held) {
        console.print("  piece {}/{} already uploaded\n", number, f.ChunkCount);
        progress.skipped(p->size);
        done += p->size;
        continue;
      }
      auto stored = [&] {
        TransferProgress::Piece on_wire(progress, done, p->size, true);
        return StoreStreamChunk(client, p->body, pieces.form());
      }();
      if (!stored) {
        progress.endFile();
        return wrapf(stored.error(), "upload {} piece {}", f.FileName, number);
      }
      pieces.recycle(std::move(p->body));
      console.print("  piece {}/{} uploaded\n", number, f.ChunkCount);
      done += p->size;
      progress.progressTo(done);
    }
    progress.endFile();
  }

  // Look again after the last piece: a file written to while it was read
  // would reach the recipient as a mix of old and new bytes.
  struct stat open_st {};
  if (::fstat(file.fd(), &open_st) != 0) {
    return fail(Error::fromErrno(errno, "stat " + f.Path)
                    .wrap(fmt::format("stat resumable source file {}", quote(f.Path))));
  }
  std::int64_t open_mtime =
      static_cast<std::int64_t>(open_st.st_mtim.tv_sec) * 1000000000 + open_st.st_mtim.tv_nsec;
  if (open_st.st_size != f.OriginalSize || open_mtime != f.ModifiedUnixNano) {
    return fail(changedSinceStart(f.Path));
  }
  auto now = statPath(f.Path);
  if (!now) return wrapf(now.error(), "stat resumable source file {}", quote(f.Path));
  if (!sameAsRecorded(*now, f)) return fail(changedSinceStart(f.Path));

  if (auto st = file.Close(f.Path); !st) {
    return wrapf(st.error(), "close source file {}", quote(f.Path));
  }
  return {};
}

}  // namespace

Result<std::string> streamFileSHA256(const std::string& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return wrapf(Error::fromErrno(errno, "open " + path), "open file for SHA-256 {}", quote(path));
  }
  auto digest = sha256OfFile(file.fd(), path);
  if (!digest) return wrapf(digest.error(), "calculate SHA-256 for {}", quote(path));
  return hexLower(digest->data(), digest->size());
}

Status sendStreamFiles(CommandContext& ctx, const Relay& client, const std::string& recipient,
                       const std::vector<std::string>& file_paths, int ttl_days,
                       const Account& account, const Identity& sender,
                       const PublicIdentity& recipient_identity, ProgressLine* line) {
  return sendStreamFiles(ctx, client, recipient, plainSources(file_paths), ttl_days, account,
                         sender, recipient_identity, line);
}

// The account's credential comes bound in `client`.
Status sendStreamFiles(CommandContext& ctx, const Relay& client, const std::string& recipient,
                       const StreamSources& sources, int ttl_days, const Account&,
                       const Identity& sender, const PublicIdentity& recipient_identity,
                       ProgressLine* line) {
  ProgressConsole console(ctx.output(), line);
  LocalState& local = ctx.local();
  // A path whose ".." would be cleaned away past a link is refused before
  // anything is named after it.
  for (const auto& source : sources.files) {
    const std::string& typed = source.path;
    if (!absPath(typed)) continue;  // reported by streamSendStatePath
    if (auto abs = absoluteSourcePath(typed); !abs) {
      return wrapf(abs.error(), "resolve file {}", quote(typed));
    }
  }

  auto state_path = streamSendStatePath(local, sender.Name, recipient, sources);
  if (!state_path) return fail(state_path.error());
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  // States of transfers the relay has dropped can never be resumed, and
  // they hold transfer keys: they go whenever a send sees them.
  removeExpiredStreamSendStates(local, now, ctx.err());
  auto loaded = loadStreamSendState(local, *state_path);
  if (!loaded) return wrapf(loaded.error(), "load resumable transfer state");
  bool resumed = loaded->found;
  StreamSendState state;
  std::vector<std::string> absolute_paths;
  for (const auto& source : sources.files) {
    auto abs = absoluteSourcePath(source.path);
    absolute_paths.push_back(abs ? *abs : std::string());
  }
  if (resumed && (!stateMadeFor(loaded->state, sender.Name, recipient, absolute_paths) ||
                  !sameTree(loaded->state, sources))) {
    // Saved for another send and put under this one's name: it would send
    // another file, or to another recipient. A new state replaces it.
    fmt::print(ctx.err(), "note: ignored resumable state {}: it was saved for another send\n",
               quote(*state_path));
    std::fflush(ctx.err());
    resumed = false;
  }
  if (resumed) {
    state = std::move(loaded->state);
    // The relay has dropped an expired transfer; continuing it would fail.
    if (stateExpiredAt(state, now)) {
      if (auto st = removeStreamSendState(*state_path); !st) {
        return wrapf(st.error(), "remove expired transfer state");
      }
      resumed = false;
    } else if (auto st = checkStateLayout(state, sources.files.size()); !st) {
      return wrapf(st.error(), "load resumable transfer state");
    }
  }
  // The relay keeps a resumed transfer until the expiry it was announced
  // with; the receipt shows that TTL, not this run's -ttl.
  int receipt_ttl_days = ttl_days;
  if (resumed) {
    if (auto saved = stateTTLDays(state)) receipt_ttl_days = *saved;
    if (receipt_ttl_days != ttl_days) {
      ctx.output().warning(fmt::format(
          "note: kept the saved TTL of {} day(s) for this resumed transfer (this run asked for "
          "{})\n",
          receipt_ttl_days, ttl_days));
    }
  }
  if (!resumed) {
    auto created = createState(recipient, sources, ttl_days, sender, recipient_identity);
    if (!created) return fail(created.error());
    state = std::move(*created);
    if (auto st = saveStreamSendState(local, *state_path, state); !st) {
      return wrapf(st.error(), "save resumable transfer state");
    }
  }

  for (const auto& f : state.Files) {
    auto info = statPath(f.Path);
    if (!info) return wrapf(info.error(), "stat resumable source file {}", quote(f.Path));
    if (!sameAsRecorded(*info, f)) return fail(changedSinceStart(f.Path));
    if (resumed) {
      auto digest = streamFileSHA256(f.Path);
      if (!digest) return fail(digest.error());
      if (!equalFold(*digest, f.SHA256)) {
        return failf(
            "file {} changed since the transfer began; SHA-256 does not match resumable state",
            quote(f.Path));
      }
    }
  }

  auto start = startRequest(state);
  if (!start) return wrapf(start.error(), "start streaming transfer");
  auto started = StartStreamTransfer(client, *start);
  if (!started) return wrapf(started.error(), "start streaming transfer");
  console.print("{}\n\n", started->Resuming || resumed ? "Resuming transfer."
                                                       : "Streaming transfer started.");
  console.print("Transfer ID: {}\nFrom:        {}\nTo:          {}\nFiles:       {}\n",
                state.TransferID, state.Sender, state.Recipient, state.Files.size());

  // Side by side only toward a relay that offered it, and only with a way
  // to open more connections to it.
  const std::size_t window = client.connect ? pieceWindow(started->PieceWindow) : 1;
  const PieceForm form = pieceForm(started->BinaryPieces);
  auto status = GetStreamStatus(client, {{}, state.TransferID});
  if (!status) return wrapf(status.error(), "read resumable transfer status");
  std::unordered_map<std::string, const StreamFileStatus*> by_file;
  for (const auto& fs : status->Files) by_file[fs.FileID] = &fs;

  const std::string transfer_aad =
      transferAAD(state.Version, state.TransferID, state.Sender, state.Recipient);
  std::array<ReadBuffer, kPieceMakers> buffers;
  for (const auto& f : state.Files) {
    auto it = by_file.find(f.FileID);
    const StreamFileStatus* fs = it == by_file.end() ? nullptr : it->second;
    if (auto st = uploadFile(client, state, transfer_aad, f, fs, buffers, window, form, console,
                             ctx.progress());
        !st) {
      return st;
    }
  }
  for (auto& b : buffers) b.data.reset();

  auto completed = CompleteStreamTransfer(client, {{}, state.TransferID});
  if (!completed) return wrapf(completed.error(), "complete streaming transfer");
  if (auto st = removeStreamSendState(*state_path); !st) {
    return wrapf(st.error(), "remove completed transfer state");
  }
  console.print("\nTransfer accepted.\n\n");
  console.print(
      "Transfer ID: {}\nStored:      {}\nOriginal:    {}\nTTL:         {} day(s)\n"
      "Expires:     {}\n",
      completed->TransferID, humanBytes(completed->StoredBytes),
      humanBytes(completed->OriginalBytes), receipt_ttl_days, state.ExpiresAt);

  SendRecord record;
  record.transfer_id = completed->TransferID;
  record.kind = "stream";
  record.sender = state.Sender;
  record.recipient = state.Recipient;
  record.recipient_key_id = state.RecipientKeyID;
  record.resumed = started->Resuming || resumed;
  for (const auto& f : state.Files) {
    record.files.push_back({f.FileName, f.Path, f.OriginalSize, f.SHA256});
  }
  record.stored_bytes = completed->StoredBytes;
  record.original_bytes = completed->OriginalBytes;
  record.ttl_days = receipt_ttl_days;
  record.expires_at = state.ExpiresAt;
  ctx.output().record("result", record);
  return {};
}

}  // namespace vrel
