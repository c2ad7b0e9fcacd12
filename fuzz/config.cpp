// The configuration file vrel.toml: any content loads or is refused without
// a crash, and what loads survives a save and a second load unchanged (or
// the save refuses it, never writing a file the reader refuses).
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "private_home.h"
#include "storage/config.h"

namespace {
std::string config_file;
vrel::LocalState* local = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = vrel::fuzz::usePrivateDataDir();
  config_file = dir + "/vrel.toml";
  local = new vrel::LocalState(vrel::UserDirs{dir, "", ""});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vrel::fuzz::writeWhole(config_file, data, size);
  auto loaded = vrel::loadConfig(*local);
  if (!loaded) return 0;
  // Saving may refuse only a value whose line would be too long to read.
  if (auto saved = vrel::saveConfig(*local, *loaded); !saved) {
    FUZZ_CHECK(saved.error().text().find("too long") != std::string::npos);
    return 0;
  }
  auto again = vrel::loadConfig(*local);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->ServerURL == loaded->ServerURL);
  FUZZ_CHECK(again->DownloadDir == loaded->DownloadDir);
  FUZZ_CHECK(again->FreeServer == loaded->FreeServer);
  FUZZ_CHECK(again->PaidServer == loaded->PaidServer);
  return 0;
}
