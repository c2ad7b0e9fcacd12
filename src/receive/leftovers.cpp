/*
 * Builds and recognises the hidden names that partial files, locks and temporary files carry in
 * the download directory, and removes what interrupted runs left there. The directory listing is
 * the only record: two functions compose names from a transfer ID, and the parser takes the ID
 * back out, so both sides must change together. Temporary files are judged by name and age alone,
 * without the relay. Partial files go only after the relay has said that their transfer is not
 * found and the transfer's lock could be taken.
 */
#include "receive/leftovers.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "storage/lock.h"
#include "wire/error_codes.h"
#include "wire/transfers.h"

namespace vrel {
namespace {

constexpr std::string_view kPrefix = ".vrel-";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kTempPrefix = ".vrel-tmp-";
// Relay questions per run: a directory full of old partial files must not
// turn one `get` into hundreds of requests.
constexpr int kMaxQuestions = 16;

// A regular file of this user: nothing else is ours to remove.
bool ours(const std::string& path, std::int64_t* modified = nullptr) {
  auto info = lstatPath(path);
  if (!info || !info->is_regular || info->owner != ::geteuid()) return false;
  // Nanoseconds become whole seconds, the unit of the clock value that the stale check compares
  // with.
  if (modified != nullptr) *modified = info->modified_unix_nano / 1000000000;
  return true;
}

}  // namespace

std::string partialFilePath(const std::string& download_dir, std::string_view transfer_id,
                            std::string_view file_id) {
  return joinPath(download_dir,
                  fmt::format("{}{}-{}{}", kPrefix, transfer_id, file_id, kPartSuffix));
}

std::string transferLockPath(const std::string& download_dir, std::string_view transfer_id) {
  return joinPath(download_dir, fmt::format("{}{}{}", kPrefix, transfer_id, kLockSuffix));
}

// Undoes the two name builders above: prefix, an ID of fixed length, then either "-FILE.part" or
// exactly ".lock". Anything else gives nullopt, which keeps unrelated files out of the cleanup.
std::optional<std::string> leftoverTransferID(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  // Stream IDs have one length, so the ID ends where it must.
  const std::size_t id_size =
      std::string_view(wire::kStreamTransferPrefix).size() + wire::kStreamTransferIDSuffixLength;
  if (name.size() <= id_size) return std::nullopt;
  std::string_view id = name.substr(0, id_size);
  std::string_view rest = name.substr(id_size);
  if (!wire::isStreamTransferID(id)) return std::nullopt;
  // The file ID must have at least one character: "-.part" is 6 long and fails the test against 1
  // + 5, while "-a.part" is 7 and passes.
  const bool part =
      rest.size() > 1 + kPartSuffix.size() && rest.front() == '-' && rest.ends_with(kPartSuffix);
  if (!part && rest != kLockSuffix) return std::nullopt;
  return std::string(id);
}

bool isTempFileName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 16) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<int> removePartialFiles(const std::string& download_dir, const std::string& transfer_id) {
  auto names = listDirectory(download_dir);
  if (!names) {
    if (names.error().isNotFound()) return 0;
    return fail(names.error());
  }
  int removed = 0;
  for (const std::string& name : *names) {
    // A name that does not parse yields nullopt, which compares unequal to the ID and is skipped
    // too. Lock files stop at the suffix test.
    if (!name.ends_with(kPartSuffix) || leftoverTransferID(name) != transfer_id) continue;
    const std::string path = joinPath(download_dir, name);
    if (!ours(path)) continue;
    // The first failure ends the loop; files removed before it stay removed.
    if (auto st = removeFile(path); !st) return fail(st.error());
    ++removed;
  }
  return removed;
}

Result<Leftovers> countLeftovers(const std::string& download_dir) {
  Leftovers out;
  auto names = listDirectory(download_dir);
  if (!names) {
    if (names.error().isNotFound()) return out;
    return fail(names.error());
  }
  for (const std::string& name : *names) {
    if (name.ends_with(kPartSuffix) && leftoverTransferID(name)) ++out.partial_files;
    if (isTempFileName(name)) ++out.temp_files;
  }
  return out;
}

void removeStaleTempFiles(const std::string& download_dir, std::int64_t now) {
  auto names = listDirectory(download_dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!isTempFileName(name)) continue;
    const std::string path = joinPath(download_dir, name);
    std::int64_t modified = 0;
    // The age limit spares a file that another run may still be writing; one exactly at the limit
    // stays.
    if (ours(path, &modified) && modified < now - kStaleTempSeconds) (void)removeFile(path);
  }
}

void sweepGoneTransfers(const Relay& relay, const std::string& download_dir,
                        const std::set<std::string>& waiting, std::FILE* err) {
  auto names = listDirectory(download_dir);
  if (!names) return;
  // A set, so a transfer with several partial files costs one question.
  std::set<std::string> candidates;
  for (const std::string& name : *names) {
    auto id = leftoverTransferID(name);
    if (id && !waiting.contains(*id) && ours(joinPath(download_dir, name))) candidates.insert(*id);
  }
  int asked = 0;
  for (const std::string& id : candidates) {
    // Sixteen candidates are asked about; the seventeenth ends the loop and waits for a later run.
    if (++asked > kMaxQuestions) break;
    auto found = GetStreamTransfer(relay, {{}, id});
    if (found) continue;
    if (!IsServerError(found.error(), wire::code::kTransferNotFound)) {
      // Another refusal keeps the files; no answer at all ends the sweep.
      if (found.error().findServerError() != nullptr) continue;
      return;
    }
    // Held by a receiver: it is not gone for that one (it may have just
    // acknowledged it, and removes its files itself).
    auto lock = ExclusiveFileLock::tryAcquire(transferLockPath(download_dir, id));
    if (!lock || !*lock) continue;
    // Runs while the lock is still in scope, so a receiver that honours it cannot start on these
    // files meanwhile. The count is 0 when only a lock file named the transfer, and then nothing
    // is printed.
    auto removed = removePartialFiles(download_dir, id);
    if (removed && *removed > 0) {
      fmt::print(err, "removed the partial download of transfer {}: it is no longer on the relay\n",
                 displayText(id));
      std::fflush(err);
    }
  }
}

}  // namespace vrel
