// The streaming download: pieces fetched one at a time into a partial file
// that survives interruption, verified, then placed under a free name.
#pragma once

#include <cstdio>
#include <string>

#include "account/account.h"
#include "identity/identity.h"
#include "relay_client/server_client.h"

namespace vrel {

// Warnings go to `err`. The metadata, its signed manifest included, is
// checked before anything is created in the download directory.
Status getStreamTransfer(ServerClient& client, const std::string& transfer_id,
                         const Account& account, const Identity& identity, std::FILE* err = stderr);
Result<std::string> receiveStreamFile(ServerClient& client, const Bytes& transfer_key,
                                      std::string_view transfer_aad,
                                      const std::string& download_dir, const Account& account,
                                      const StreamTransferGetResponse& metadata,
                                      const StreamTransferGetFile& file);
Status verifyStreamFileSHA256(const std::string& path, const std::string& expected);

}  // namespace vrel
