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
Result<Identity> resolveSender(const std::string& sender_name);
Status validateFilesForSend(const std::vector<std::string>& paths, const Account& account);
Error handleSendServerError(const Error& err);

}  // namespace vrel
