// What unfinished receiving leaves in the download directory, and its
// removal: the partial files of streaming downloads (".vrel-<transfer
// ID>-<file ID>.part"), the lock of a transfer being received
// (".vrel-<transfer ID>.lock") and files written aside and never placed
// (".vrel-tmp-<16 hex digits>", see StagedFile).
//
// Only regular files of this user are ever removed, and a transfer's
// partial files only while holding its lock, so a download in progress in
// another process is never touched.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "relay_client/relay_api.h"

namespace vrel {

// A file written aside this long ago (by its modification time) belongs to
// no running command: staging an envelope's files (100 MiB at most) and
// placing them takes seconds. One whose command stalled longer fails to be
// placed, places nothing, and leaves the transfer on the relay.
inline constexpr std::int64_t kStaleTempSeconds = 15 * 60;

std::string partialFilePath(const std::string& download_dir, std::string_view transfer_id,
                            std::string_view file_id);
std::string transferLockPath(const std::string& download_dir, std::string_view transfer_id);

// The streaming transfer a partial file or lock file of that name belongs
// to; nullopt for any other name.
std::optional<std::string> leftoverTransferID(std::string_view name);
bool isTempFileName(std::string_view name);

// Removes every partial file of `transfer_id`; the caller holds its lock.
// Gives how many were removed.
Result<int> removePartialFiles(const std::string& download_dir, const std::string& transfer_id);

// Files of unfinished downloads in the directory (none when it is missing).
struct Leftovers {
  int partial_files = 0;
  int temp_files = 0;
};
Result<Leftovers> countLeftovers(const std::string& download_dir);

// Removes the files written aside before `now - kStaleTempSeconds`.
void removeStaleTempFiles(const std::string& download_dir, std::int64_t now);

// The partial files and locks of streaming transfers that are neither in
// `waiting` nor on the relay any more (it answers transfer_not_found, as
// for an expired, acknowledged or deleted one) are removed, each with a note
// on `err`. Best effort: at most a few transfers are asked about per run,
// and the first failure that is not the relay's answer ends the sweep.
void sweepGoneTransfers(const Relay& relay, const std::string& download_dir,
                        const std::set<std::string>& waiting, std::FILE* err);

}  // namespace vrel
