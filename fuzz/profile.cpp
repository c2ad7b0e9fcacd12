// The client profile profile.toml: any content loads without a crash (hand
// edits that do not parse are skipped), and the name it yields survives a
// save and a second load unchanged.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "private_home.h"
#include "storage/profile.h"

namespace {
std::string profile_file;
vrel::LocalState* local = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = vrel::fuzz::usePrivateDataDir();
  profile_file = dir + "/profile.toml";
  local = new vrel::LocalState(vrel::UserDirs{dir, "", ""});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vrel::fuzz::writeWhole(profile_file, data, size);
  auto name = vrel::loadClientProfile(*local);
  if (!name) return 0;
  FUZZ_CHECK(vrel::saveClientProfile(*local, *name));
  auto again = vrel::loadClientProfile(*local);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *name);
  return 0;
}
