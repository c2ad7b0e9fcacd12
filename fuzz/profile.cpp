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
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  profile_file = vrel::fuzz::usePrivateDataDir() + "/profile.toml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vrel::fuzz::writeWhole(profile_file, data, size);
  auto name = vrel::loadClientProfile();
  if (!name) return 0;
  FUZZ_CHECK(vrel::saveClientProfile(*name));
  auto again = vrel::loadClientProfile();
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *name);
  return 0;
}
