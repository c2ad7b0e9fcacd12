#include "receive/stream_receive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include "base/alongside.h"
#include "base/background_sync.h"
#include "base/direct_io.h"
#include "base/files.h"
#include "base/lookahead.h"
#include "relay_client/request_window.h"
#include "base/paths.h"
#include "base/progress_line.h"
#include "base/quote.h"
#include "base/text.h"
#include "crypto/compression.h"
#include "crypto/sha256.h"
#include "receive/download_path.h"
#include "receive/leftovers.h"
#include "receive/received_transfers.h"
#include "receive/transfer_key.h"
#include "transfer/manifest_signature.h"
#include "transfer/sealing.h"
#include "transfer/stream_piece.h"
#include "transfer/tree_path.h"
#include "storage/config.h"
#include "storage/lock.h"
#include "wire/transfers.h"

namespace vrel {
namespace {

// Bounds the search for a free name when others keep taking the chosen one.
constexpr int kMaxFinalizeAttempts = 100;

// The transfer and file IDs come from the relay and become part of the
// partial file's name: they must not lead out of the download directory.
bool usableInFileName(std::string_view id) {
  return id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

Status checkTransferID(const std::string& transfer_id) {
  if (!usableInFileName(transfer_id)) {
    return failf("streaming transfer ID {} cannot be part of a file name", quote(transfer_id));
  }
  return {};
}

// The checks made on a file record before anything is created for it; gives
// the name reduced to its last element. Every number is bounded here, so
// later arithmetic cannot overflow and no allocation follows a claimed size
// beyond wire::kMaxPieceSize.
Result<std::string> checkFileRecord(const StreamTransferGetResponse& metadata,
                                    const StreamTransferGetFile& file) {
  if (file.FileID.empty()) return failf("streaming transfer contains a file with no ID");
  if (file.OriginalSize < 0)
    return failf("streaming transfer contains a file with an invalid size");
  if (file.ChunkSize < 1 || file.ChunkSize > wire::kMaxPieceSize) {
    return failf("streaming transfer contains a file with an invalid chunk size");
  }
  // An empty file has no pieces, or one empty piece; any other file exactly
  // as many as its size needs.
  const bool count_ok =
      file.OriginalSize == 0
          ? (file.ChunkCount == 0 || file.ChunkCount == 1)
          : file.ChunkCount == wire::pieceCount(file.OriginalSize, file.ChunkSize);
  if (!count_ok) return failf("streaming transfer contains a file with an invalid chunk count");
  auto name = reduceFileName(file.FileName);
  if (!name || name->empty() || *name == ".") {
    return failf("streaming transfer contains an invalid filename");
  }
  if (auto st = checkTransferID(metadata.TransferID); !st) return fail(st.error());
  if (!usableInFileName(file.FileID)) {
    return failf("streaming transfer file ID {} cannot be part of a file name", quote(file.FileID));
  }
  return *name;
}

// A piece as the fetching thread got it, or the failure to get it.
struct FetchedPiece {
  std::int64_t n = 0;
  Status fetched;
  // Held by pointer: its cipher text is a view into its own answer.
  std::unique_ptr<PieceAnswer> piece;
  // Restored already, on the fetching thread: the bytes (in the answer, or
  // in `opener` when inflated) or the error opening gave.
  std::optional<Result<std::span<const std::uint8_t>>> restored;
  std::unique_ptr<PayloadOpener> opener;
};

// Whether an answer is the piece asked for, with a size a piece of this file
// can have: the claimed size sizes the inflation buffer, so it is bounded
// before anything is opened.
bool pieceAsAsked(const StreamChunkGetResponse& piece, const StreamTransferGetFile& file,
                  std::int64_t n) {
  return piece.FileID == file.FileID && piece.ChunkNumber == n && piece.Payload.OriginalSize >= 0 &&
         piece.Payload.OriginalSize <= file.ChunkSize;
}

// Openers the fetching threads inflate pieces with, beside the one the
// writing thread keeps: each holds a piece's restored bytes until it is
// written, so they count against the memory bound. Two let one piece be
// inflated while the one before it is written.
constexpr std::size_t kAheadOpeners = 2;

// Fetches pieces `from` to the last of `file`, in order, and hands each to
// `take` once it is restored and checked (authenticated, its number and
// size as asked), with its number counted from 1; `name` is the file's
// reduced name, for messages. The request for the next piece is on the
// wire while `take` runs. Requests still go one at a time, in ascending
// order, each after the previous answer; a failure stops the fetching, and
// a piece fetched ahead is dropped unused.
Status fetchPieces(const Relay& client, const Bytes& transfer_key, std::string_view transfer_aad,
                   const StreamTransferGetResponse& metadata, const StreamTransferGetFile& file,
                   const std::string& name, std::int64_t from, TransferProgress& progress,
                   const std::function<Status(std::span<const std::uint8_t>, std::int64_t)>& take) {
  // The request for the next piece is on the wire while this one is
  // restored and taken. Toward a relay that offers a window, up to that many
  // requests are open at once, each on its own connection, still issued in
  // ascending order and taken back in that order; otherwise they go one at
  // a time, each after the previous answer. A failure here stops the
  // fetching, and pieces fetched ahead are dropped untaken.
  const std::size_t window = client.connect ? pieceWindow(metadata.PieceWindow) : 1;
  const PieceForm form = pieceForm(metadata.BinaryPieces);
  std::int64_t next = from;
  std::atomic<bool> fetch_failed = false;
  // Kept across pieces, so no piece-sized buffer is allocated (and its
  // pages faulted in) per piece: the opener's restored bytes, and the
  // answers of used pieces, which go back to the fetching threads. Answers
  // number at most the pieces in the window plus the one being restored:
  // they only come from fetches, and a fetch takes one back when there is
  // one.
  PayloadOpener opener;
  std::mutex spare_mu;
  std::vector<std::unique_ptr<PieceAnswer>> spares;
  std::vector<std::unique_ptr<PayloadOpener>> spare_openers;
  for (std::size_t k = 0; k < kAheadOpeners; ++k) {
    spare_openers.push_back(std::make_unique<PayloadOpener>());
  }
  // A piece that passes the checks below is decrypted, and inflated, on the
  // thread that fetched it, so the writing thread only writes: a piece
  // stored plain is decrypted where it lies; one that needs inflating waits
  // for a free opener. Openers go to pieces in piece order (`opener_turn`
  // is the next piece to be given one, or to pass), so a piece only ever
  // waits for earlier pieces to be taken, which the writing thread does in
  // order. That thread never waits for one itself, since only it gives them
  // back (it fetches when no other thread can be started): without a free
  // opener it opens the piece, as it opens any piece that fails a check,
  // for the error. Once fetching stops, nothing waits any more.
  std::condition_variable opener_freed;
  std::int64_t opener_turn = from;
  bool opening_stopped = false;
  const std::thread::id taking_thread = std::this_thread::get_id();
  auto restoreAhead = [&](FetchedPiece& p) {
    const bool asked = p.fetched && pieceAsAsked(p.piece->record, file, p.n);
    const bool inflated = asked && p.piece->record.Payload.Compression != kCompressionNone;
    const bool may_wait = std::this_thread::get_id() != taking_thread;
    {
      std::unique_lock lock(spare_mu);
      opener_freed.wait(lock, [&] {
        return opening_stopped || !may_wait ||
               (opener_turn == p.n && (!inflated || !spare_openers.empty()));
      });
      if (opening_stopped) return;
      if (inflated && !spare_openers.empty()) {
        p.opener = std::move(spare_openers.back());
        spare_openers.pop_back();
      }
      if (opener_turn == p.n) ++opener_turn;
    }
    opener_freed.notify_all();
    if (!asked || (inflated && !p.opener)) return;
    const StreamChunkGetResponse& piece = p.piece->record;
    const std::string aad = streamChunkAAD(transfer_aad, file.FileID, p.n);
    if (!inflated) {
      PayloadOpener in_place;  // restores into the answer: nothing of its own
      p.restored = in_place.open(piece.Payload, p.piece->cipher_text, transfer_key, aad);
      return;
    }
    p.restored = p.opener->open(piece.Payload, p.piece->cipher_text, transfer_key, aad);
  };
  auto fetch = [&](const Relay& relay, std::int64_t n) {
    FetchedPiece p;
    p.n = n;
    {
      std::lock_guard lock(spare_mu);
      if (!spares.empty()) {
        p.piece = std::move(spares.back());
        spares.pop_back();
      }
    }
    if (!p.piece) p.piece = std::make_unique<PieceAnswer>();
    // Its bytes move the progress as they arrive (one piece at a time only:
    // pieces side by side move it as each is taken).
    std::optional<TransferProgress::Piece> on_wire;
    if (window == 1) {
      on_wire.emplace(progress, p.n * file.ChunkSize,
                      std::min(file.ChunkSize, file.OriginalSize - p.n * file.ChunkSize), false);
    }
    // No answer larger than this file's pieces can be is read.
    p.fetched = GetStreamChunkInto(relay, {{}, metadata.TransferID, file.FileID, p.n}, *p.piece,
                                   pieceAnswerBytes(file.ChunkSize, form), form);
    if (!p.fetched) fetch_failed = true;
    restoreAhead(p);
    return p;
  };
  std::optional<Lookahead<FetchedPiece>> ahead;
  std::optional<RequestWindow<FetchedPiece>> requests;
  // Runs before the fetching ends (it is destroyed first), so that no fetch
  // still waits for an opener that no piece will give back.
  struct StopOpening {
    std::mutex& mu;
    bool& stopped;
    std::condition_variable& freed;
    ~StopOpening() {
      {
        std::lock_guard lock(mu);
        stopped = true;
      }
      freed.notify_all();
    }
  } stop_opening{spare_mu, opening_stopped, opener_freed};
  if (window > 1) {
    requests.emplace(client, window);
  } else {
    ahead.emplace([&]() -> std::optional<FetchedPiece> {
      if (fetch_failed || next >= file.ChunkCount) return std::nullopt;
      return fetch(client, next++);
    });
  }
  auto refill = [&] {
    while (!fetch_failed && next < file.ChunkCount && !requests->full()) {
      requests->submit([&fetch, n = next++](const Relay& relay) { return fetch(relay, n); });
    }
  };
  auto nextPiece = [&]() -> std::optional<FetchedPiece> {
    if (ahead) return ahead->next();
    refill();
    auto p = requests->take();
    refill();  // the window stays full while this piece is taken
    return p;
  };
  while (auto fetched = nextPiece()) {
    const std::int64_t i = fetched->n;
    const std::int64_t number = i + 1;
    if (!fetched->fetched) {
      return wrapf(fetched->fetched.error(), "download {} piece {}", name, number);
    }
    const StreamChunkGetResponse& piece = fetched->piece->record;
    if (!pieceAsAsked(piece, file, i)) {
      return failAs(ErrorCode::kIntegrity, "server returned incorrect piece for {}", name);
    }
    auto restored = fetched->restored
                        ? std::move(*fetched->restored)
                        : opener.open(piece.Payload, fetched->piece->cipher_text, transfer_key,
                                      streamChunkAAD(transfer_aad, file.FileID, i));
    if (!restored) return wrapf(restored.error(), "restore {} piece {}", name, number);
    if (static_cast<std::int64_t>(restored->size()) != piece.Payload.OriginalSize) {
      return failAs(ErrorCode::kIntegrity, "restored {} piece {} has incorrect size", name, number);
    }
    if (auto st = take(*restored, number); !st) return st;
    {
      // Restored bytes stored plain are the answer's own memory: it goes
      // back once they are taken, as does an opener that held them.
      std::lock_guard lock(spare_mu);
      spares.push_back(std::move(fetched->piece));
      if (fetched->opener) spare_openers.push_back(std::move(fetched->opener));
    }
    opener_freed.notify_all();
  }
  return {};
}

// The one file of a transfer to `output` (`get ID -o -`): each piece as it
// is restored, the digest of all of them checked at the end. Nothing is
// kept on disk, so nothing resumes.
Status streamFileToOutput(const Relay& client, const Bytes& transfer_key,
                          std::string_view transfer_aad, const StreamTransferGetResponse& metadata,
                          const StreamTransferGetFile& file, const std::string& name,
                          Output& output, ProgressConsole& console, TransferProgress& progress) {
  console.print("  Receiving: {}\n", displayText(name));
  progress.startFile(name, file.OriginalSize);
  SHA256Stream hash;
  std::int64_t written = 0;
  auto fetched =
      fetchPieces(client, transfer_key, transfer_aad, metadata, file, name, 0, progress,
                  [&](std::span<const std::uint8_t> restored, std::int64_t number) -> Status {
                    hash.Update(restored.data(), restored.size());
                    if (auto st = output.writeData(restored); !st) {
                      return wrapf(st.error(), "write {} piece {}", name, number);
                    }
                    written += static_cast<std::int64_t>(restored.size());
                    progress.progressTo(written);
                    return {};
                  });
  if (!fetched) return fetched;
  progress.endFile();
  if (auto st = output.finishData(); !st) return wrapf(st.error(), "write {}", quote(name));
  if (written != file.OriginalSize) {
    return failAs(ErrorCode::kIntegrity, "reconstructed file {} is {} bytes; expected {}",
                  quote(name), written, file.OriginalSize);
  }
  console.print("    verifying SHA-256...");
  const Digest256 digest = hash.Finish();
  const std::string got = hexLower(digest.data(), digest.size());
  const std::string want(trimSpace(file.SHA256));
  if (!equalFold(got, want)) {
    console.print(" FAILED\n");
    return failAs(ErrorCode::kIntegrity,
                  "verify {}: SHA-256 verification failed: expected {}, got {}", quote(name), want,
                  got);
  }
  console.print(" OK\n");
  return {};
}

// Moves the verified partial file to `target` without ever replacing a
// file: when the name was taken meanwhile, the next free one is used.
Result<std::string> placeFile(const std::string& partial, std::string target,
                              const std::string& download_dir, const std::string& name) {
  for (int attempt = 0; attempt < kMaxFinalizeAttempts; ++attempt) {
    int err = 0;
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      syncDirectory(download_dir);
      return target;
    }
    err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
      // No RENAME_NOREPLACE on this file system: a hard link also refuses
      // an existing name.
      if (::link(partial.c_str(), target.c_str()) == 0) {
        ::unlink(partial.c_str());
        syncDirectory(download_dir);
        return target;
      }
      err = errno;
    }
    if (err != EEXIST) {
      return wrapf(Error::fromErrno(err, "rename " + partial), "finalize reconstructed file {}",
                   quote(target));
    }
    auto next = uniqueDownloadPath(download_dir, name);
    if (!next) return wrapf(next.error(), "finalize reconstructed file {}", quote(target));
    target = std::move(*next);
  }
  return wrapf(Error::fromErrno(EEXIST, "rename " + partial), "finalize reconstructed file {}",
               quote(target));
}

// placeFile for a file of a received folder: into the open folder, under
// `target` or the next free name there; never through a link.
Result<std::string> placeFileIn(const std::string& partial, const FilePlacement& at,
                                std::string target) {
  for (int attempt = 0; attempt < kMaxFinalizeAttempts; ++attempt) {
    const std::string shown = joinPath(at.shown_folder, target);
    if (::renameat2(AT_FDCWD, partial.c_str(), at.folder, target.c_str(), RENAME_NOREPLACE) == 0) {
      ::fsync(at.folder);
      return shown;
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
      if (::linkat(AT_FDCWD, partial.c_str(), at.folder, target.c_str(), 0) == 0) {
        ::unlink(partial.c_str());
        ::fsync(at.folder);
        return shown;
      }
      err = errno;
    }
    if (err != EEXIST) {
      return wrapf(Error::fromErrno(err, "rename " + partial), "finalize reconstructed file {}",
                   quote(shown));
    }
    auto next = freeNameIn(at.folder, at.name);
    if (!next) return wrapf(next.error(), "finalize reconstructed file {}", quote(shown));
    target = std::move(*next);
  }
  return wrapf(Error::fromErrno(EEXIST, "rename " + partial), "finalize reconstructed file {}",
               quote(joinPath(at.shown_folder, target)));
}

// The folders of a signed tree, checked whole before anything is made.
struct TreePlan {
  std::vector<std::string> tops;  // first elements, in order of first use
};

Error unsafePath(const std::string& transfer_id, const std::string& path) {
  return Error(fmt::format("transfer {}: file name {} is not a safe relative path",
                           displayText(transfer_id), quote(path)));
}

Result<TreePlan> planTree(const StreamTransferGetResponse& meta) {
  TreePlan plan;
  std::set<std::string> files;
  std::set<std::string> folders;  // every folder some path implies or names
  std::set<std::string> tops;
  auto addFolders = [&](std::string_view path, bool itself) {
    auto elements = treePathElements(path);
    std::string prefix;
    const std::size_t n = itself ? elements.size() : elements.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) prefix += '/';
      prefix += elements[i];
      folders.insert(prefix);
    }
    if (n > 0 && tops.insert(std::string(elements[0])).second) {
      plan.tops.emplace_back(elements[0]);
    }
  };
  for (const auto& f : meta.Files) {
    if (f.Path.empty()) continue;
    if (!checkTreePath(f.Path)) return fail(unsafePath(meta.TransferID, f.Path));
    if (!files.insert(f.Path).second) {
      return failf("transfer {}: file name {} appears twice", displayText(meta.TransferID),
                   quote(f.Path));
    }
    addFolders(f.Path, false);
  }
  for (const auto& d : meta.Directories) {
    if (!checkTreePath(d)) return fail(unsafePath(meta.TransferID, d));
    addFolders(d, true);
  }
  for (const auto& f : files) {
    if (folders.contains(f)) {
      return failf("transfer {}: {} is both a file and a folder", displayText(meta.TransferID),
                   quote(f));
    }
  }
  return plan;
}

// Splits "top/a/b/name" into its first element, the folders between, and
// its last element.
struct SplitPath {
  std::string top;
  std::string middle;
  std::string last;
};
SplitPath splitTreePath(std::string_view path) {
  SplitPath out;
  const std::size_t first = path.find('/');
  out.top = std::string(path.substr(0, first));
  if (first == std::string_view::npos) return out;
  const std::size_t lastSlash = path.rfind('/');
  out.last = std::string(path.substr(lastSlash + 1));
  if (lastSlash > first) out.middle = std::string(path.substr(first + 1, lastSlash - first - 1));
  return out;
}

}  // namespace

Status checkStreamFileSHA256(const Digest256& got, const std::string& expected) {
  const std::string want(trimSpace(expected));
  if (want.empty()) return failf("missing expected SHA-256");
  std::string text = hexLower(got.data(), got.size());
  if (!equalFold(text, want)) {
    return failAs(ErrorCode::kIntegrity, "SHA-256 verification failed: expected {}, got {}", want,
                  text);
  }
  return {};
}

// The account's credential comes bound in `client`.
Result<std::string> receiveStreamFile(const Relay& client, const Bytes& transfer_key,
                                      std::string_view transfer_aad,
                                      const std::string& download_dir, const Account&,
                                      const StreamTransferGetResponse& metadata,
                                      const StreamTransferGetFile& file, Output& output,
                                      ProgressLine* line, TransferProgress* shown, std::FILE* notes,
                                      const FilePlacement* placement) {
  ProgressConsole console(output, line);
  TransferProgress unseen;
  TransferProgress& progress = shown != nullptr ? *shown : unseen;
  auto checked = checkFileRecord(metadata, file);
  if (!checked) return fail(checked.error());
  const std::string name = placement != nullptr ? placement->shown_name : std::move(*checked);

  auto final_path = placement != nullptr ? freeNameIn(placement->folder, placement->name)
                                         : uniqueDownloadPath(download_dir, name);
  if (!final_path) return fail(final_path.error());
  const std::string partial = partialFilePath(download_dir, metadata.TransferID, file.FileID);

  // Brings the partial file to the whole file: resumes from the pieces on
  // disk, fetches the rest, checks the size. Gives how many pieces came
  // from disk, and leaves the whole file's digest in `digest`: the pieces
  // on disk are read for it, every new piece goes into it while the piece
  // is being written.
  Digest256 digest{};
  auto fetch = [&](bool first) -> Result<std::int64_t> {
    // Pieces already on disk, from the partial file's size alone. Pieces
    // are synced in order, each before the one after the next is written,
    // so a tail that is not a whole piece is what an interrupted write left:
    // it is cut off and fetched again. A whole piece that a crash kept off
    // the disk fails the file's digest, which checks every byte at the end,
    // and the file is fetched again.
    std::int64_t have = 0;
    std::optional<std::int64_t> cut_to;
    if (auto info = lstatPath(partial); info) {
      if (!info->is_regular) {
        return wrapf(Error("not a regular file"), "inspect partial file {}", quote(partial));
      }
      // Another user's file in a shared directory would make the received
      // file theirs.
      if (info->owner != ::geteuid()) {
        return wrapf(Error("owned by another user"), "inspect partial file {}", quote(partial));
      }
      if (info->size == file.OriginalSize) {
        have = file.ChunkCount;
      } else {
        have = info->size / file.ChunkSize;
        const bool torn = info->size % file.ChunkSize != 0;
        // No interrupted write leaves more than the whole file.
        if (have > file.ChunkCount || (torn && info->size > file.OriginalSize)) {
          return failf("partial file {} is larger than expected", quote(partial));
        }
        if (torn) cut_to = have * file.ChunkSize;
      }
    } else if (!info.error().isNotFound()) {
      return wrapf(info.error(), "inspect partial file {}", quote(partial));
    }

    // Never through a link, never blocking on a pipe planted under the name.
    int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (have > 0 ? O_APPEND : O_TRUNC);
    FileHandle out(::open(partial.c_str(), flags, 0600));
    if (!out.valid()) {
      return wrapf(Error::fromErrno(errno, "open " + partial), "open partial file {}",
                   quote(partial));
    }
    struct stat out_st {};
    if (::fstat(out.fd(), &out_st) != 0 || !S_ISREG(out_st.st_mode)) {
      return wrapf(Error("not a regular file"), "open partial file {}", quote(partial));
    }
    if (out_st.st_uid != ::geteuid()) {
      return wrapf(Error("owned by another user"), "open partial file {}", quote(partial));
    }
    ::fchmod(out.fd(), placement != nullptr && placement->executable ? 0700 : 0600);
    if (cut_to && *cut_to > 0) {
      if (::ftruncate(out.fd(), *cut_to) != 0 || ::fsync(out.fd()) != 0) {
        return wrapf(Error::fromErrno(errno, "truncate " + partial),
                     "cut partial file {} back to its last whole piece", quote(partial));
      }
      out_st.st_size = *cut_to;
    }
    std::int64_t written = out_st.st_size;
    preallocate(out.fd(), written, file.OriginalSize - written);
    SHA256Stream hash;
    if (written > 0) {
      FileHandle on_disk(::open(partial.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!on_disk.valid()) {
        return wrapf(Error::fromErrno(errno, "open " + partial), "read partial file {}",
                     quote(partial));
      }
      if (auto st = updateFromFile(hash, on_disk.fd(), partial); !st) {
        return wrapf(st.error(), "read partial file {}", quote(partial));
      }
    }

    if (first) console.print("  Receiving: {}\n", displayText(name));
    for (std::int64_t i = 0; i < std::min(have, file.ChunkCount); ++i) {
      console.print("    piece {}/{} already downloaded\n", i + 1, file.ChunkCount);
    }
    progress.startFile(name, file.OriginalSize, written);
    // Each piece is flushed to stable storage while the next one is fetched
    // and written, and its flush is awaited before the next flush starts:
    // the file holds its synced pieces, then at most the piece being
    // flushed and the one being written. `synced` is where the synced
    // pieces end; a piece whose flush fails is cut off with all after it.
    std::int64_t synced = written;
    std::int64_t flushing = 0;  // the number of the piece being flushed
    BackgroundSync flush(out.fd(), partial);
    DirectAppender appender(out.fd(), partial);
    auto flushed = [&]() -> Status {
      auto st = flush.wait();
      if (!st) {
        (void)::ftruncate(out.fd(), synced);
        (void)::fsync(out.fd());
        written = synced;
        return wrapf(st.error(), "sync {} piece {}", name, flushing);
      }
      synced = written;
      return {};
    };
    auto fetched = fetchPieces(
        client, transfer_key, transfer_aad, metadata, file, name, have, progress,
        [&](std::span<const std::uint8_t> restored, std::int64_t number) -> Status {
          // The digest takes the piece on another thread while it is written.
          auto stored = alongside([&] { hash.Update(restored.data(), restored.size()); },
                                  [&] { return appender.append(restored, written); });
          if (auto st = flushed(); !st) return st;
          if (!stored) {
            // What a failed write left of the piece goes; earlier pieces stay.
            (void)::ftruncate(out.fd(), written);
            return wrapf(stored.error(), "write {} piece {}", name, number);
          }
          written += static_cast<std::int64_t>(restored.size());
          flushing = number;
          flush.start();
          progress.progressTo(written);
          return {};
        });
    // The last piece's flush, or the one running when fetching failed.
    auto last_flush = flushed();
    if (!fetched) return fail(fetched.error());
    if (!last_flush) return fail(last_flush.error());
    progress.endFile();
    if (auto st = out.Close(partial); !st) {
      return wrapf(st.error(), "close partial file {}", quote(partial));
    }

    auto info = lstatPath(partial);
    if (!info) return wrapf(info.error(), "stat reconstructed file");
    if (info->size != file.OriginalSize) {
      return failAs(ErrorCode::kIntegrity, "reconstructed file {} is {} bytes; expected {}",
                    quote(name), info->size, file.OriginalSize);
    }
    digest = hash.Finish();
    return have;
  };

  // A partial file whose pieces came from an earlier run and whose digest
  // fails may hold a bad piece on disk: it is removed and fetched whole
  // once more. A freshly fetched file that fails is the sender's or the
  // relay's doing, and fetching it again would not help.
  for (int round = 0;; ++round) {
    auto have = fetch(round == 0);
    if (!have) return fail(have.error());
    console.print("    verifying SHA-256...");
    auto verified = checkStreamFileSHA256(digest, file.SHA256);
    if (verified) {
      console.print(" OK\n");
      break;
    }
    console.print(" FAILED\n");
    if (*have == 0 || round > 0) return wrapf(verified.error(), "verify {}", quote(name));
    if (notes == nullptr) notes = stderr;
    fmt::print(notes, "partial file {} does not match its SHA-256; fetching {} again\n",
               quote(partial), quote(name));
    std::fflush(notes);
    if (auto st = removeFile(partial); !st) {
      return wrapf(st.error(), "remove partial file {}", quote(partial));
    }
  }
  if (placement != nullptr) return placeFileIn(partial, *placement, std::move(*final_path));
  return placeFile(partial, std::move(*final_path), download_dir, name);
}

namespace {

// Every file of a transfer into the download directory. Gives the lock
// that makes this process the transfer's one receiver, to be held until
// the transfer is acknowledged.
Result<ExclusiveFileLock> receiveStreamFiles(CommandContext& ctx, const Relay& client,
                                             const Bytes& key, const std::string& aad,
                                             const Account& account,
                                             const StreamTransferGetResponse& meta,
                                             const TreePlan* tree, Output& output,
                                             ProgressLine* line, ReceivedRecord& got) {
  ProgressConsole console(output, line);
  auto dir = ctx.downloadDir();
  if (!dir) return fail(dir.error());
  const std::string& download_dir = *dir;
  if (auto st = mkdirAll(download_dir, 0700); !st) {
    return wrapf(st.error(), "create download directory");
  }
  // One receiver per transfer: a second one would write the same partial
  // files and place every file a second time.
  auto lock = ExclusiveFileLock::tryAcquire(transferLockPath(download_dir, meta.TransferID));
  if (!lock) return wrapf(lock.error(), "lock transfer {}", displayText(meta.TransferID));
  if (!*lock) {
    return failf("transfer {} is being received by another vrel process",
                 displayText(meta.TransferID));
  }
  // The folders of a tree: each top folder under a free name, then the
  // listed (empty) folders; nothing beneath a top folder is ever reached
  // through a link.
  FileHandle downloads;
  std::map<std::string, FreeFolder> tops;
  if (tree != nullptr) {
    downloads = FileHandle(::open(download_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!downloads.valid()) {
      return wrapf(Error::fromErrno(errno, "open " + download_dir), "create download directory");
    }
    for (const auto& top : tree->tops) {
      auto made = makeFreeFolder(downloads.fd(), top);
      if (!made) return wrapf(made.error(), "create folder {}", quote(top));
      tops.emplace(top, std::move(*made));
    }
    for (const auto& d : meta.Directories) {
      const std::size_t slash = d.find('/');
      if (slash == std::string::npos) continue;
      auto made = openDirectoryBeneath(tops.at(d.substr(0, slash)).folder.fd(),
                                       std::string_view(d).substr(slash + 1), true);
      if (!made) return wrapf(made.error(), "create folder {}", quote(d));
    }
  }
  console.print("Receiving transfer {}\nFrom: {}\n\nFiles:\n", displayText(meta.TransferID),
                displayText(meta.Sender));
  for (const auto& f : meta.Files) {
    std::optional<FilePlacement> placement;
    FileHandle folder;
    if (tree != nullptr && !f.Path.empty()) {
      const SplitPath split = splitTreePath(f.Path);
      placement.emplace();
      placement->shown_name = f.Path;
      placement->executable = f.Executable;
      if (split.last.empty()) {  // one element: a file beside the folders
        placement->folder = downloads.fd();
        placement->name = split.top;
        placement->shown_folder = download_dir;
      } else {
        const FreeFolder& top = tops.at(split.top);
        auto opened = openDirectoryBeneath(top.folder.fd(), split.middle, true);
        if (!opened) return wrapf(opened.error(), "create folder for {}", quote(f.Path));
        folder = std::move(*opened);
        placement->folder = folder.fd();
        placement->name = split.last;
        placement->shown_folder = joinPath(joinPath(download_dir, top.name), split.middle);
      }
    }
    auto placed = receiveStreamFile(client, key, aad, download_dir, account, meta, f, output, line,
                                    &ctx.progress(), ctx.err(), placement ? &*placement : nullptr);
    if (!placed) return fail(placed.error());
    console.print("  {}\n", displayText(*placed));
    got.files.push_back({f.FileName, *placed, f.OriginalSize});
  }
  return std::move(**lock);
}

}  // namespace

Status getStreamTransfer(CommandContext& ctx, const Relay& client, const std::string& transfer_id,
                         const Account& account, const Identity& identity, ProgressLine* line,
                         ReceivedRecord* received) {
  // With the file going to standard output, the report goes to standard
  // error (the output sink sends its lines there).
  const bool to_output = ctx.filesToOutput();
  Output& output = ctx.output();
  std::FILE* err = ctx.err();
  ProgressConsole console(output, line);
  // Partial files stay for the next run, unless the file goes to standard
  // output, where nothing is kept.
  if (!to_output) ctx.markResumable();
  // One already received is not saved again, whatever the relay serves.
  auto replay = forgetIfReceived(ctx.local(), client, transfer_id, identity.Name, false, err);
  if (!replay) return fail(replay.error());
  if (*replay) return {};
  auto metadata = GetStreamTransfer(client, {{}, transfer_id});
  if (!metadata) return wrapf(metadata.error(), "get streaming transfer metadata");
  const StreamTransferGetResponse& meta = *metadata;
  if (meta.TransferID.empty()) return failf("streaming transfer contains no transfer ID");
  {
    auto again = forgetIfReceived(ctx.local(), client, meta.TransferID, identity.Name, true, err);
    if (!again) return fail(again.error());
    if (*again) return {};
  }
  if (meta.Version != wire::kStreamVersion) {
    return failf("unsupported streaming transfer version {}", quote(meta.Version));
  }
  for (const auto& f : meta.Files) {
    if (trimSpace(f.SHA256).empty()) {
      return failf("streaming transfer file {} is missing required SHA-256", quote(f.FileName));
    }
  }
  if (meta.Sender.empty() || meta.Recipient.empty()) {
    return failf("streaming transfer contains invalid sender or recipient");
  }
  if (to_output && meta.Files.size() != 1) {
    return failf("transfer {} holds {} files; -o - takes a transfer with exactly one",
                 displayText(meta.TransferID), meta.Files.size());
  }
  // File IDs, names, sizes and digests are the relay's word until the
  // sender's tag over them is checked; nothing is created before this.
  auto config = ctx.config();
  if (!config) return fail(config.error());
  auto opened =
      openTransferKey(client, ctx.local(), trustPolicyOf(**config), meta, identity, output);
  if (!opened) return fail(opened.error());
  const Bytes& key = opened->key;
  const std::string& aad = opened->aad;

  // Only a tree its sender signed makes folders; its paths are checked
  // before anything is created.
  std::optional<TreePlan> tree;
  if (hasTree(meta)) {
    auto check = checkManifest(streamTreeManifest(meta), meta.TreeSignature, key);
    if (!check) return fail(check.error());
    if (*check == ManifestCheck::kMismatch) {
      return failf("streaming transfer {}: its manifest does not match its signature",
                   displayText(meta.TransferID));
    }
    if (*check == ManifestCheck::kUnsigned) {
      output.warning(fmt::format(
          "warning: transfer {} names folders without signing them; its files are saved "
          "side by side\n",
          displayText(meta.TransferID)));
    } else {
      auto planned = planTree(meta);
      if (!planned) return fail(planned.error());
      tree = std::move(*planned);
    }
  }

  // A record that can never be received stops the transfer before any file
  // is placed; otherwise every retry would place the earlier files again.
  if (auto st = checkTransferID(meta.TransferID); !st) return st;
  for (const auto& f : meta.Files) {
    if (auto checked = checkFileRecord(meta, f); !checked) return fail(checked.error());
  }

  std::optional<ExclusiveFileLock> lock;
  ReceivedRecord got{meta.TransferID, "stream", meta.Sender, std::nullopt, {}};
  if (to_output) {
    console.print("Receiving transfer {}\nFrom: {}\n\nFiles:\n", displayText(meta.TransferID),
                  displayText(meta.Sender));
    const StreamTransferGetFile& f = meta.Files.front();
    auto name = checkFileRecord(meta, f);
    if (!name) return fail(name.error());
    if (auto st =
            streamFileToOutput(client, key, aad, meta, f, *name, output, console, ctx.progress());
        !st) {
      return st;
    }
    console.print("  {} (standard output)\n", displayText(*name));
  } else {
    auto held = receiveStreamFiles(ctx, client, key, aad, account, meta, tree ? &*tree : nullptr,
                                   output, line, got);
    if (!held) return fail(held.error());
    lock.emplace(std::move(*held));
  }
  // Recorded before the relay forgets it: a relay that serves it again
  // finds it known.
  if (auto st = recordReceivedTransfer(ctx.local(), meta.TransferID, false,
                                       static_cast<std::int64_t>(std::time(nullptr)));
      !st) {
    console.line().clear();
    output.warning(fmt::format("warning: {}\n", st.error().text()));
  }
  // Before the relay forgets the transfer, a script has its record.
  output.record("transfer", got);
  if (received != nullptr) *received = got;
  if (auto st = AcknowledgeStreamTransfer(client, {{}, meta.TransferID}); !st) {
    return wrapf(st.error(), "transfer received and verified, but relay acknowledgement failed");
  }
  console.print("\nTransfer complete.\n");
  return {};
}

}  // namespace vrel
