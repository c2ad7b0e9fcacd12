/*
 * Turns the outcome of a manifest check into going on, a warning or a refusal. For a matching or a
 * missing signature checkSenderSigning has its say, told by a flag which of the two it was, and
 * its error ends the matter. A mismatch is refused without asking it.
 */
#include "receive/manifest_check.h"

#include "base/quote.h"
#include "identity/known_keys.h"
#include "transfer/manifest_signature.h"

namespace vrel {

Status acceptManifest(LocalState& local, const ManifestSender& sender, std::string_view manifest,
                      const Bytes& signature, const Bytes& key, std::string_view kind,
                      const std::string& transfer_id, Output& output) {
  auto check = checkManifest(manifest, signature, key);
  if (!check) return fail(check.error());
  // Only a mismatch leaves the switch, so whatever has not returned by its end is refused.
  switch (*check) {
    case ManifestCheck::kMatches:
      return checkSenderSigning(local, sender.name, sender.public_key, true, transfer_id);
    case ManifestCheck::kUnsigned: {
      // Refused before the warning: a downgrade is not a sender to warn about.
      if (auto st = checkSenderSigning(local, sender.name, sender.public_key, false, transfer_id);
          !st)
        return st;
      const std::string warning = fmt::format(
          "warning: transfer {} has no signed manifest; its file names and file list are not "
          "authenticated\n",
          displayText(transfer_id));
      output.warning(warning);
      return {};
    }
    case ManifestCheck::kMismatch:
      break;
  }
  return failAs(ErrorCode::kManifestMismatch, "{} {}: its manifest does not match its signature",
                kind, displayText(transfer_id));
}

}  // namespace vrel
