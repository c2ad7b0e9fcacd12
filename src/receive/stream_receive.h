// The streaming download: pieces fetched one at a time into a partial file
// that survives interruption, verified, then placed under a free name.
#pragma once

#include <cstdio>
#include <string>

#include "account/account.h"
#include "base/progress_line.h"
#include "crypto/sha256.h"
#include "receive/received_record.h"
#include "context/command_context.h"
#include "identity/identity.h"
#include "relay_client/relay_api.h"

namespace vrel {

// Into the configured download directory. The specified lines go to
// ctx.output() and warnings to ctx.err(); `line`, when given, shows the
// progress of each file. The metadata, its signed manifest included, is
// checked before anything is created in the download directory. A stream
// whose folders are signed (`tree_signature`) is received as those
// folders, each made under a free name in the download directory; every
// path is checked first, and one unsafe path refuses the whole transfer.
// Folders whose signature is missing are ignored: the files arrive side by
// side, as a receiver that knows nothing of folders places them.
Status getStreamTransfer(CommandContext& ctx, const Relay& client, const std::string& transfer_id,
                         const Account& account, const Identity& identity,
                         ProgressLine* line = nullptr, ReceivedRecord* received = nullptr);
// Where a file of a received folder goes: the open folder that holds it,
// its name there (a free numbered name when taken) and its mode.
struct FilePlacement {
  int folder = -1;
  std::string name;
  std::string shown_folder;  // the folder's path, for the lines printed
  std::string shown_name;    // the file's path in the tree, for the lines printed
  bool executable = false;
};

// Without `placement`, the file goes into the download directory under its
// name reduced to its last element.
// A partial file of an earlier run that fails the digest is fetched whole
// once more (noted on `notes`, standard error when null). A partial file
// that is not a regular file of this user is refused.
Result<std::string> receiveStreamFile(
    const Relay& client, const Bytes& transfer_key, std::string_view transfer_aad,
    const std::string& download_dir, const Account& account,
    const StreamTransferGetResponse& metadata, const StreamTransferGetFile& file, Output& output,
    ProgressLine* line = nullptr, TransferProgress* progress = nullptr, std::FILE* notes = nullptr,
    const FilePlacement* placement = nullptr);
// Whether `got` is the digest a file record announces (hex, any case,
// surrounding space ignored).
Status checkStreamFileSHA256(const Digest256& got, const std::string& expected);

}  // namespace vrel
