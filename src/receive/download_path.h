// Naming received files: a sender's file name reduced to its last element,
// and the first free name in the download directory.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace vrel {

// Last path element of a sender-supplied name ("/" and "\" both separate,
// a volume prefix is dropped); nullopt when nothing usable is left
// (empty, only separators, or ".").
std::optional<std::string> reduceFileName(const std::string& name);
// dir/name, or dir/stem-N.ext for the first N that does not exist.
Result<std::string> uniqueDownloadPath(const std::string& dir, const std::string& name);
// The same sequence of names inside the open directory `dir`: the first
// that nothing there holds (a link counts, and is not followed).
Result<std::string> freeNameIn(int dir, const std::string& name);

struct FreeFolder {
  std::string name;  // as made in the directory
  FileHandle folder;
};
// A new folder (0700) in the open directory `dir` under `name`, or under
// the first numbered name of the same sequence that could be made.
Result<FreeFolder> makeFreeFolder(int dir, const std::string& name);

}  // namespace vrel
