// The resumable state of a streaming upload: what a later run of the same
// `vrel send` needs to continue the transfer instead of starting anew. It
// holds the transfer key, so it lives only in the encrypted record store.
//
// The file name is derived from sender, recipient and the files as they are
// now (path, size, modification time), so an edited file or another order
// names another state and therefore a new transfer. Progress is not kept
// here: the relay is asked which pieces it holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "crypto/wrapped_key.h"
#include "storage/local_state.h"

namespace vrel {

// One file of a streaming send: its path as given (absolute for a file of
// a sent folder), and for a file of a folder its path as the recipient
// sees it ("photos/2024/a.jpg") and whether it is executable.
struct StreamSource {
  std::string path;
  std::string tree_path;
  bool executable = false;
};
// What one send streams: its files in order, and the paths of the sent
// folders that hold nothing sent (empty ones).
struct StreamSources {
  std::vector<StreamSource> files;
  std::vector<std::string> directories;
};
// Plain files, as typed.
StreamSources plainSources(const std::vector<std::string>& paths);

struct StreamSendFileState {
  std::string Path;  // absolute, lexically cleaned
  std::string FileID;
  std::string FileName;
  std::int64_t OriginalSize = 0;
  std::int64_t ModifiedUnixNano = 0;
  std::int64_t ChunkSize = 0;
  std::int64_t ChunkCount = 0;
  std::string SHA256;
  // A file of a sent folder (left out for a plain file).
  std::string TreePath;
  bool Executable = false;

  template <class V>
  void Describe(V& v) {
    v("path", Path);
    v("file_id", FileID);
    v("file_name", FileName);
    v("original_size", OriginalSize);
    v("modified_unix_nano", ModifiedUnixNano);
    v("chunk_size", ChunkSize);
    v("chunk_count", ChunkCount);
    v("sha256", SHA256);
    v("tree_path", TreePath, json::kOmitEmpty);
    v("executable", Executable, json::kOmitEmpty);
  }
};

struct StreamSendState {
  std::string TransferID;
  std::string Version;
  std::string Sender;
  std::string Recipient;
  std::string CreatedAt;
  std::string ExpiresAt;
  Bytes TransferKey;
  WrappedKey WrappedTransferKey;
  std::string SenderKeyID;
  std::string RecipientKeyID;
  std::vector<StreamSendFileState> Files;
  std::vector<std::string> Directories;  // empty folders sent; left out when none

  template <class V>
  void Describe(V& v) {
    v("transfer_id", TransferID);
    v("version", Version);
    v("sender", Sender);
    v("recipient", Recipient);
    v("created_at", CreatedAt);
    v("expires_at", ExpiresAt);
    v("transfer_key", TransferKey);
    v("wrapped_transfer_key", WrappedTransferKey);
    v("sender_key_id", SenderKeyID);
    v("recipient_key_id", RecipientKeyID);
    v("files", Files);
    v("directories", Directories, json::kOmitEmpty);
  }
};

struct LoadedStreamSendState {
  StreamSendState state;
  bool found = false;
};

// The time-to-live in whole days the transfer was created with, from its
// saved times (states of every version hold them); nullopt when they do
// not give a positive number of days.
std::optional<int> stateTTLDays(const StreamSendState& state);

// Whether the transfer's saved expiry has passed at `now` (or cannot be
// read): the relay no longer keeps it, and it cannot be resumed.
bool stateExpiredAt(const StreamSendState& state, std::int64_t now);

// Whether the state was saved for this send: the same sender and recipient
// (letter case and surrounding space aside) and the same files in the same
// order (`absolute_paths`, as absoluteSourcePath gives them). A state
// copied onto another's name is not.
bool stateMadeFor(const StreamSendState& state, const std::string& sender,
                  const std::string& recipient, const std::vector<std::string>& absolute_paths);

// The resumable states in the data directory, by file name.
Result<std::vector<std::string>> listStreamSendStates(LocalState& local);
// Removes the states whose transfer has expired, each noted on `err`;
// states that cannot be read are left alone. Gives how many went.
int removeExpiredStreamSendStates(LocalState& local, std::int64_t now, std::FILE* err);

// <data directory>/stream-send-<16 hex digits>.dat
Result<std::string> streamSendStatePath(LocalState& local, const std::string& sender,
                                        const std::string& recipient,
                                        const std::vector<std::string>& file_paths);
// The same for sources that may come from folders: a file's path in its
// folder, its executable flag and the empty folders name the state too,
// so a folder never resumes the transfer of a plain file or of another
// layout. Plain files give the name above.
Result<std::string> streamSendStatePath(LocalState& local, const std::string& sender,
                                        const std::string& recipient, const StreamSources& sources);
// found == false (and no error) when no state file exists.
Result<LoadedStreamSendState> loadStreamSendState(LocalState& local, const std::string& path);
Status saveStreamSendState(LocalState& local, const std::string& path,
                           const StreamSendState& state);
// A missing file is success.
Status removeStreamSendState(const std::string& path);

// The path made absolute and lexically cleaned. Cleaning "a/link/../f" to
// "a/f" is only sound when no link stands before the "..": when the typed
// path has a ".." element, both spellings must name the same file (device
// and inode), or the same nothing. The error carries no context of its own.
Result<std::string> absoluteSourcePath(const std::string& typed);

}  // namespace vrel
