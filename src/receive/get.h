// `vrel get`: retrieving envelope transfers (streaming ones are handed to
// getStreamTransfer).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "account/account.h"
#include "base/files.h"
#include "context/command_context.h"
#include "identity/identity.h"
#include "receive/received_record.h"
#include "relay_client/relay_api.h"
#include "transfer/sealing.h"

namespace vrel {

Status runGet(CommandContext& ctx, const std::vector<std::string>& args);
// Retrieves one envelope transfer into the configured download directory;
// its report goes to ctx.output(), warnings to ctx.err(). The transfer is
// deleted on the relay only after the message reached standard output and
// every file was written; `received`, when given, is filled with what was
// received. A manifest that does not match its signature stops it
// before anything is printed or written.
Status getOneTransfer(CommandContext& ctx, const Relay& client, const std::string& transfer_id,
                      const Account& account, const Identity& identity,
                      ReceivedRecord* received = nullptr);
// One restored file of an envelope, written aside in the download
// directory until every file of the envelope is ready.
struct StagedTransferFile {
  std::string name;  // the sender's name reduced to its last element
  StagedFile file;
};
// Restores one file with `opener` (its ciphertext is used up) and writes it
// aside in `download_dir`.
Result<StagedTransferFile> stageTransferFile(PayloadOpener& opener, const Bytes& key,
                                             std::string_view aad, const std::string& download_dir,
                                             TransferFile& file);
// Gives a staged file the first free name for it; returns the path.
Result<std::string> placeTransferFile(StagedTransferFile& staged, const std::string& download_dir);
// Both steps for one file; returns the path.
Result<std::string> saveTransferFile(PayloadOpener& opener, const Bytes& key, std::string_view aad,
                                     const std::string& download_dir, TransferFile& file);

}  // namespace vrel
