// Operator commands run against a relay's data directory or its shared
// database, beside or without running servers:
//   set-plan <vrel-name> <free|personal|pro|business>
//   set-expired <vrel-name>   (the account's validity ends now)
//   disable <vrel-name> / enable <vrel-name>
//   set-usage <vrel-name> <bytes>   (transfer volume used this year)
// Each acts on the account owning the named Vrel name.
#pragma once

#include <string>
#include <vector>

#include "relay/app/relay_storage.h"

namespace vrel::relay {

// Runs one command; prints one line on success. Gives the exit status
// (0 done, 1 failed, 2 usage).
int runAdminCommand(const StorageOptions& storage, const std::vector<std::string>& args);

// The usage lines of the operator commands.
const char* adminUsage();

}  // namespace vrel::relay
