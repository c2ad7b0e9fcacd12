/*
 * Loads and saves profile.toml, a small text file of "key = value" lines from which one setting,
 * the default Vrel name, is taken. Saving rewrites the whole text from a template, so lines added
 * by hand do not survive it.
 */
#include "storage/profile.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"

namespace vrel {

Result<std::string> loadClientProfile(LocalState& local) {
  auto path = local.profilePath();
  if (!path) return fail(path.error());
  auto content = readFile(*path);
  if (!content) {
    if (content.error().isNotFound()) return std::string();
    return fail(content.error());
  }

  // Hand edits are tolerated: a line that does not parse is skipped, never
  // an error.
  std::string name;
  std::string_view rest = *content;
  while (true) {
    std::size_t nl = rest.find('\n');
    // On the last line nl is npos, and substr(0, npos) takes all that is left, so a file without a
    // final newline is still read to its end.
    std::string_view line = trimSpace(rest.substr(0, nl));
    if (!line.empty() && line.front() != '#') {
      std::size_t eq = line.find('=');
      if (eq != std::string_view::npos && trimSpace(line.substr(0, eq)) == "default_vrel_name") {
        // A later valid line replaces an earlier one; a value that unquote refuses leaves the name
        // found so far.
        if (auto value = unquote(trimSpace(line.substr(eq + 1)))) name = std::move(*value);
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return name;
}

Status saveClientProfile(LocalState& local, const std::string& default_vrel_name) {
  auto dir = local.ensureDir();
  if (!dir) return fail(dir.error());
  std::string text = fmt::format(
      "# Vrel client profile\n"
      "#\n"
      "# Per-user settings for this Vrel installation/profile.\n"
      "\n"
      "default_vrel_name = {}\n",
      quote(default_vrel_name));
  return writeFileAtomic(joinPath(*dir, "profile.toml"), text, 0600);
}

}  // namespace vrel
