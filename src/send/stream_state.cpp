/*
 * Names, saves, finds and discards the encrypted records that let a send continue.
 * streamSendStatePath hashes the two parties and the sources as they stand on disk into a file
 * name, so repeating an unchanged send arrives at the same record, and the load, save and remove
 * functions then work on that path. stateMadeFor, stateTTLDays and stateExpiredAt judge a record
 * already in memory and touch no files. Expired records are found by their name pattern alone, so
 * the code that builds names and the code that lists them must change together.
 */
#include "send/stream_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "base/clock.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "storage/storage.h"

namespace vrel {
namespace {

// Compares whole elements, so "a..b" does not count. For "a/.." the elements are "a" and then
// "..", which matches. The last element ends at path.size(), which puts i past the end and stops
// the loop.
bool HasDotDotElement(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

Result<std::string> absoluteSourcePath(const std::string& typed) {
  auto abs = absPath(typed);
  if (!abs) return fail(abs.error());
  if (!HasDotDotElement(typed)) return abs;
  struct stat as_typed {
  }, cleaned{};
  bool typed_ok = ::stat(typed.c_str(), &as_typed) == 0;
  bool cleaned_ok = ::stat(abs->c_str(), &cleaned) == 0;
  // stat follows links: if /a/link points to /x/y, "/a/link/../f" opens /x/f while the cleaned
  // path says /a/f, and the inodes differ. When both calls fail the path passes, and
  // streamSendStatePath reports the missing file at its own stat.
  if (typed_ok != cleaned_ok ||
      (typed_ok && (as_typed.st_dev != cleaned.st_dev || as_typed.st_ino != cleaned.st_ino))) {
    return failf("{} names another file than the path as typed (a link stands before \"..\")",
                 quote(*abs));
  }
  return abs;
}

std::optional<int> stateTTLDays(const StreamSendState& state) {
  constexpr std::int64_t kDay = 24 * 3600;
  auto created = parseRFC3339(state.CreatedAt);
  auto expires = parseRFC3339(state.ExpiresAt);
  if (!created || !expires || *expires <= *created) return std::nullopt;
  // Adding half a day rounds to the nearest day: 604799 seconds, one short of a week, still gives
  // 7. A span under 12 hours gives 0 and is refused below.
  const std::int64_t days = (*expires - *created + kDay / 2) / kDay;
  if (days < 1 || days > INT_MAX) return std::nullopt;
  return static_cast<int>(days);
}

bool stateExpiredAt(const StreamSendState& state, std::int64_t now) {
  auto expires = parseRFC3339(state.ExpiresAt);
  // A transfer expiring exactly at `now` already counts as expired.
  return !expires || *expires <= now;
}

bool stateMadeFor(const StreamSendState& state, const std::string& sender,
                  const std::string& recipient, const std::vector<std::string>& absolute_paths) {
  if (!equalFold(trimSpace(state.Sender), trimSpace(sender)) ||
      !equalFold(trimSpace(state.Recipient), trimSpace(recipient)) ||
      state.Files.size() != absolute_paths.size()) {
    return false;
  }
  // The size check above keeps the index in range. Paths must match exactly, letter case included;
  // file sizes and times are not compared here, as they go into the state's file name.
  for (std::size_t i = 0; i < absolute_paths.size(); ++i) {
    if (state.Files[i].Path != absolute_paths[i]) return false;
  }
  return true;
}

Result<std::vector<std::string>> listStreamSendStates(LocalState& local) {
  auto dir = local.dir();
  if (!dir) return fail(dir.error());
  auto names = listDirectory(*dir);
  if (!names) {
    // A data directory not created yet simply holds no states.
    if (names.error().isNotFound()) return std::vector<std::string>{};
    return fail(names.error());
  }
  constexpr std::string_view kPrefix = "stream-send-";
  constexpr std::string_view kSuffix = ".dat";
  std::vector<std::string> out;
  for (std::string& name : *names) {
    // The exact length, 12 + 16 + 4 = 32, keeps prefix and suffix from overlapping and leaves 16
    // characters for the digits.
    if (name.size() != kPrefix.size() + 16 + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    const std::string_view digits = std::string_view(name).substr(kPrefix.size(), 16);
    if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    out.push_back(joinPath(*dir, name));
  }
  return out;
}

int removeExpiredStreamSendStates(LocalState& local, std::int64_t now, std::FILE* err) {
  auto paths = listStreamSendStates(local);
  if (!paths) return 0;
  int removed = 0;
  for (const std::string& path : *paths) {
    auto loaded = loadStreamSendState(local, path);
    // One unreadable state does not stop the sweep. A state that loads but whose expiry cannot be
    // parsed counts as expired and is removed.
    if (!loaded || !loaded->found || !stateExpiredAt(loaded->state, now)) continue;
    if (!removeStreamSendState(path)) continue;
    ++removed;
    fmt::print(err, "removed the resumable state of expired transfer {}\n",
               displayText(loaded->state.TransferID));
    std::fflush(err);
  }
  return removed;
}

StreamSources plainSources(const std::vector<std::string>& paths) {
  StreamSources out;
  for (const auto& p : paths) out.files.push_back({p, "", false});
  return out;
}

Result<std::string> streamSendStatePath(LocalState& local, const std::string& sender,
                                        const std::string& recipient,
                                        const std::vector<std::string>& file_paths) {
  return streamSendStatePath(local, sender, recipient, plainSources(file_paths));
}

Result<std::string> streamSendStatePath(LocalState& local, const std::string& sender,
                                        const std::string& recipient,
                                        const StreamSources& sources) {
  auto dir = local.dir();
  if (!dir) return fail(dir.error());
  // Trimmed and lower-cased so that " Bob" and "bob" name one state, in line with the comparison
  // in stateMadeFor.
  std::string key = toLowerASCII(trimSpace(sender));
  key += '\n';
  key += toLowerASCII(trimSpace(recipient));
  for (const auto& source : sources.files) {
    const std::string& typed = source.path;
    auto abs = absoluteSourcePath(typed);
    if (!abs) return wrapf(abs.error(), "resolve stream source path {}", quote(typed));
    auto info = statPath(*abs);
    if (!info) return wrapf(info.error(), "stat stream source {}", quote(*abs));
    key += fmt::format("\n{}\n{}\n{}", *abs, info->size, info->modified_unix_nano);
    // Lines no plain file gives: an absolute path begins with "/", sizes
    // and times are numbers.
    if (!source.tree_path.empty()) key += "\n@" + source.tree_path;
    if (source.executable) key += "\n+x";
  }
  for (const auto& d : sources.directories) key += "\n#" + d;
  // The first 8 digest bytes give the 16 lower-case hex digits that listStreamSendStates looks
  // for.
  Digest256 digest = sha256Of(key);
  std::string name = "stream-send-" + hexLower(digest.data(), 8) + ".dat";
  return joinPath(*dir, name);
}

Result<LoadedStreamSendState> loadStreamSendState(LocalState& local, const std::string& path) {
  LoadedStreamSendState loaded;
  if (auto st = readEncryptedJSON(local, path, loaded.state); !st) {
    // Returns a fresh value, with found still false, so a first send is not mistaken for an error.
    if (st.error().isNotFound()) return LoadedStreamSendState{};
    return fail(st.error());
  }
  loaded.found = true;
  return loaded;
}

Status saveStreamSendState(LocalState& local, const std::string& path,
                           const StreamSendState& state) {
  // The directory is created for its owner alone, since the records hold transfer keys.
  if (auto st = mkdirAll(dirName(path), 0700); !st) return st;
  return writeEncryptedJSON(local, path, state);
}

Status removeStreamSendState(const std::string& path) { return removeFile(path); }

}  // namespace vrel
