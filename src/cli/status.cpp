#include "cli/status.h"

#include <fmt/format.h>

#include "account/account.h"
#include "base/text.h"
#include "identity/identity.h"
#include "receive/leftovers.h"
#include "send/stream_state.h"
#include "storage/config.h"
#include "storage/profile.h"

namespace vrel {

namespace {

// Every value of the report starts in column 20.
void line(std::FILE* out, std::string_view label, std::string_view value) {
  fmt::print(out, "{}{}\n", padRight(label, 19), value);
}

}  // namespace

Status runStatus(CommandContext& ctx, const std::vector<std::string>& args) {
  std::FILE* out = ctx.out();
  if (!args.empty()) return failf("usage: vrel status");

  fmt::print(out, "Vrel Status\n\n");
  LocalState& local = ctx.local();
  // Shown as set, not cleaned: it tells the user which variable is in force.
  const std::string& home = local.userDirs().VrelHome;
  line(out, "Profile:", !home.empty() ? home : "default");

  auto default_name = loadClientProfile(local);
  if (!default_name) return fail(default_name.error());
  auto identities = loadIdentities(local);
  if (!identities) return fail(identities.error());

  if (default_name->empty() && identities->empty()) {
    line(out, "Status:", "Not initialized");
    fmt::print(out,
               "No Vrel name has been configured.\n"
               "To create your first Vrel name, run:\n"
               "    vrel init <name>\n"
               "Example:\n"
               "    vrel init myname\n");
    return {};
  }

  line(out, "Default Vrel name:", default_name->empty() ? "none" : *default_name);

  auto account = loadAccount(local);
  if (!account) {
    if (!account.error().isNotFound()) return fail(account.error());
    line(out, "Account:", "not configured");
  } else {
    line(out, "Plan:", account->Entitlement.Plan);
    line(out, "Vrel-name limit:", fmt::format("{}", account->Entitlement.MaxVrelNames));
    line(out, "Max file size:", humanBytes(account->Entitlement.MaxFileSizeBytes));
    line(out, "Annual transfer:",
         fmt::format("{} of {}", humanBytes(account->Entitlement.TransferUsedBytes),
                     humanBytes(account->Entitlement.AnnualTransferBytes)));
    line(out, "Network:", account->Entitlement.NetworkClass);
    line(out, "Valid through:", displayValidThrough(account->Entitlement.ValidThrough));
  }
  line(out, "Local Vrel names:", fmt::format("{}", identities->size()));

  auto config = ctx.config();
  if (!config) return fail(config.error());
  auto config_file = local.configPath();
  if (!config_file) return fail(config_file.error());
  auto profile_file = local.profilePath();
  if (!profile_file) return fail(profile_file.error());
  auto account_file = local.accountPath();
  if (!account_file) return fail(account_file.error());
  auto identities_file = local.identitiesPath();
  if (!identities_file) return fail(identities_file.error());

  fmt::print(out, "\nApplication Configuration\n");
  line(out, "Config:", *config_file);
  line(out, "Download dir:", (*config)->DownloadDir);
  line(out, "Free endpoint:", (*config)->FreeServer);
  line(out, "Paid endpoint:", (*config)->PaidServer);

  fmt::print(out, "\nPrivate Profile Storage\n");
  line(out, "Profile:", *profile_file);
  line(out, "Account:", *account_file);
  line(out, "Identities:", *identities_file);

  fmt::print(out, "\nServer\n");
  line(out, "URL:", (*config)->ServerURL);

  // What unfinished transfers left behind, after the report and apart from
  // it: the next get or send removes what belongs to transfers gone.
  std::fflush(out);
  if (auto left = countLeftovers((*config)->DownloadDir); left) {
    if (int n = left->partial_files + left->temp_files; n > 0) {
      line(ctx.err(),
           "Partial downloads:", fmt::format("{} file(s) in {}", n, (*config)->DownloadDir));
    }
  }
  if (auto states = listStreamSendStates(local); states && !states->empty()) {
    line(ctx.err(), "Unfinished sends:", fmt::format("{} resumable state(s)", states->size()));
  }
  return {};
}

}  // namespace vrel
