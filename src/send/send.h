// `vrel send`: argument parsing, sender choice, local checks, and the
// envelope road (a message, with or without files).
#pragma once

#include <string>
#include <vector>

#include "account/account.h"
#include "context/command_context.h"
#include "identity/identity.h"

namespace vrel {

Status runSend(CommandContext& ctx, const std::vector<std::string>& args);
Result<Identity> resolveSender(LocalState& local, const std::string& sender_name);
Status validateFilesForSend(const std::vector<std::string>& paths, const Account& account);
// Files sent with a message total, with the message, at most
// wire::kMaxEnvelopeFileBytes; checked from their sizes before any is read.
Status checkEnvelopeFilesSize(const std::vector<std::string>& paths, std::size_t message_bytes);

}  // namespace vrel
