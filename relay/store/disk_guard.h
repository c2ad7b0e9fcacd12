// Free space on the data directory. Uploads are refused while free space
// is below a floor, so the disk does not fill in the first place; and a
// reserve file set aside at startup can be given back when it fills anyway
// (another program, a full disk at startup), so that deletes and
// acknowledgements, which need a little room in SQLite's log, still
// succeed and recipients can free space.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"

namespace vrel::relay {

class DiskGuard {
 public:
  DiskGuard(std::string data_dir, std::uint64_t min_free_bytes, std::uint64_t reserve_bytes);

  Result<std::uint64_t> freeBytes() const;
  std::uint64_t floor() const { return min_free_; }
  // True when free space is below the floor. A directory whose free space
  // cannot be read counts as above it: the write itself will then say.
  bool belowFloor() const;
  // True when storing `bytes` more would take free space below the floor
  // (or past what is free, with no floor): such an upload is refused before
  // its body is read instead of failing on a full disk.
  bool wouldCrossFloor(std::uint64_t bytes) const;

  // Sets the reserve file aside when missing and there is room for it
  // above the floor.
  Status keepReserve();
  // Deletes the reserve file; true when there was one to give back.
  bool releaseReserve();

 private:
  std::string dir_;
  std::string reserve_path_;
  std::uint64_t min_free_;
  std::uint64_t reserve_bytes_;
  std::mutex mu_;
};

// True when the error says the disk (or SQLite's database) is full.
bool isDiskFull(const Error& e);

}  // namespace vrel::relay
