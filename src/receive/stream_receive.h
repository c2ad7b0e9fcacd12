// The streaming download: pieces fetched one at a time into a partial file
// that survives interruption, verified, then placed under a free name.
#pragma once

#include <cstdio>
#include <string>

#include "account/account.h"
#include "base/progress_line.h"
#include "receive/received_record.h"
#include "context/command_context.h"
#include "identity/identity.h"
#include "relay_client/relay_api.h"

namespace vrel {

// Into the configured download directory. The specified lines go to
// ctx.output() and warnings to ctx.err(); `line`, when given, shows the
// progress of each file. The metadata, its signed manifest included, is
// checked before anything is created in the download directory.
Status getStreamTransfer(CommandContext& ctx, const Relay& client, const std::string& transfer_id,
                         const Account& account, const Identity& identity,
                         ProgressLine* line = nullptr, ReceivedRecord* received = nullptr);
// A partial file of an earlier run that fails the digest is fetched whole
// once more (noted on `notes`, standard error when null). A partial file
// that is not a regular file of this user is refused.
Result<std::string> receiveStreamFile(
    const Relay& client, const Bytes& transfer_key, std::string_view transfer_aad,
    const std::string& download_dir, const Account& account,
    const StreamTransferGetResponse& metadata, const StreamTransferGetFile& file, Output& output,
    ProgressLine* line = nullptr, TransferProgress* progress = nullptr, std::FILE* notes = nullptr);
Status verifyStreamFileSHA256(const std::string& path, const std::string& expected);

}  // namespace vrel
