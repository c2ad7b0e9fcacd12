// A private data directory for the targets that read the files in it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_check.h"

namespace vrel::fuzz {

// Creates a fresh directory, points VREL_HOME at it, and removes it with
// everything in it at exit. /dev/shm is preferred: the parsers' round trips
// save files with fsync, which costs nothing there.
inline std::string usePrivateDataDir() {
  static std::string dir;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = ::access("/dev/shm", W_OK) == 0    ? "/dev/shm"
                     : (tmp != nullptr && *tmp != '\0') ? tmp
                                                        : "/tmp";
  std::string pattern = base + "/vrel-fuzz-XXXXXX";
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  dir = pattern;
  FUZZ_CHECK(::setenv("VREL_HOME", dir.c_str(), 1) == 0);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  return dir;
}

// Replaces the file's content with the input, without the fsync the
// product's own writers do.
inline void writeWhole(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(std::fclose(f) == 0);
}

}  // namespace vrel::fuzz
