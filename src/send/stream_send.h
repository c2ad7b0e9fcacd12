// The streaming upload: files sent without a message travel in 8 MiB
// pieces, resumable from the relay's record of what it already holds.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "account/account.h"
#include "base/progress_line.h"
#include "context/command_context.h"
#include "identity/identity.h"
#include "relay_client/relay_api.h"
#include "send/stream_state.h"

namespace vrel {

// The specified lines and records go to ctx.output(), notes to ctx.err(); `line`, when
// given, shows the progress of each file. The resumable state lives in
// ctx's data directory.
Status sendStreamFiles(CommandContext& ctx, const Relay& client, const std::string& recipient,
                       const std::vector<std::string>& file_paths, int ttl_days,
                       const Account& account, const Identity& sender,
                       const PublicIdentity& recipient_identity, ProgressLine* line = nullptr);
// The same for sources that may come from folders (send/send_sources.h):
// each file of a folder is announced with its path and executable flag,
// and the empty folders with it, all under the tree signature.
Status sendStreamFiles(CommandContext& ctx, const Relay& client, const std::string& recipient,
                       const StreamSources& sources, int ttl_days, const Account& account,
                       const Identity& sender, const PublicIdentity& recipient_identity,
                       ProgressLine* line = nullptr);
// Lower-case hexadecimal SHA-256 of the file, read as a stream.
Result<std::string> streamFileSHA256(const std::string& path);

}  // namespace vrel
