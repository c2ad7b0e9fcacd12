// Running the relay server: opens the data directory (records in
// relay.db, blobs under blobs/) or the shared storage, prints the base URL
// as the first line of standard output and the listening address as the
// second, serves until SIGTERM or SIGINT, and sweeps expired transfers and
// unreferenced blobs in the background.
#pragma once

#include <cstdint>
#include <string>

#include "relay/http/http_server.h"

namespace vrel::relay {

struct RelayOptions {
  HTTPOptions HTTP;
  std::string DataDir;
  std::int64_t SweepIntervalSeconds = 60;
  // Shared storage for running several relays (see relay_storage.h).
  std::string DatabaseURL;
  std::string Blobs;
  // Uploads are refused below this much free space on the data directory.
  std::uint64_t MinFreeBytes = std::uint64_t{1} << 30;
  // Set aside at startup, given back when a delete finds the disk full.
  std::uint64_t ReserveBytes = std::uint64_t{64} << 20;
  // Piece requests of one transfer a client may have open at once.
  std::int64_t PieceWindow = RelayLimits{}.PieceWindow;
  bool BinaryPieces = RelayLimits{}.BinaryPieces;
};

// Gives the process exit status.
int runRelay(const RelayOptions& options);

}  // namespace vrel::relay
