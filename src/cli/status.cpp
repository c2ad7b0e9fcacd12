/*
 * Prints a labelled report line by line and fills a StatusRecord with the same facts, which is
 * emitted once the report is complete. Name, identities, account, configuration and paths are
 * loaded in that order, and a load that fails ends the command before the record is written. A
 * missing account is the exception: it is reported as a normal state. Leftovers of unfinished
 * transfers are looked up last and go to ctx.err().
 */
#include "cli/status.h"

#include <optional>

#include <fmt/format.h>

#include "account/account.h"
#include "base/text.h"
#include "cli/records.h"
#include "identity/identity.h"
#include "receive/leftovers.h"
#include "send/stream_state.h"
#include "storage/config.h"
#include "storage/profile.h"

namespace vrel {

namespace {

// Every value of the report starts in column 20.
void line(Output& out, std::string_view label, std::string_view value) {
  // The value follows 19 padded characters: "Plan:" has 5 and gets 14 spaces. A label of 19
  // characters would touch its value.
  out.print("{}{}\n", padRight(label, 19), value);
}

// The report under -json: the same facts, the paths in full.
struct StatusRecord {
  std::string profile;
  bool initialized = false;
  std::string default_vrel_name;
  // Empty when no account is stored, which is not an error.
  std::optional<EntitlementRecord> account;
  std::int64_t local_vrel_names = 0;
  std::string config_file, download_dir, free_endpoint, paid_endpoint;
  std::string profile_file, account_file, identities_file, server_url;
  template <class V>
  void Describe(V& v) const {
    v("profile", profile);
    v("initialized", initialized);
    // Before the first name exists the other members would be just empty strings and zeros, so the
    // record ends here. A reader has to test "initialized" before it looks for them.
    if (!initialized) return;
    v("default_vrel_name", default_vrel_name);
    v("account", account);
    v("local_vrel_names", local_vrel_names);
    v("config_file", config_file);
    v("download_dir", download_dir);
    v("free_endpoint", free_endpoint);
    v("paid_endpoint", paid_endpoint);
    v("profile_file", profile_file);
    v("account_file", account_file);
    v("identities_file", identities_file);
    v("server_url", server_url);
  }
};

}  // namespace

Status runStatus(CommandContext& ctx, const std::vector<std::string>& args) {
  Output& out = ctx.output();
  // Checked before the title is printed, so a usage error leaves no partial report.
  if (!args.empty()) return failAs(ErrorCode::kUsage, "usage: vrel status");

  StatusRecord record;
  out.print("Vrel Status\n\n");
  LocalState& local = ctx.local();
  // Shown as set, not cleaned: it tells the user which variable is in force.
  const std::string& home = local.userDirs().VrelHome;
  record.profile = !home.empty() ? home : "default";
  line(out, "Profile:", record.profile);

  auto default_name = loadClientProfile(local);
  if (!default_name) return fail(default_name.error());
  auto identities = loadIdentities(local);
  if (!identities) return fail(identities.error());

  // Both have to be missing. Identities without a default name still get the full report, with
  // "none" as the default.
  if (default_name->empty() && identities->empty()) {
    line(out, "Status:", "Not initialized");
    out.record("result", record);
    out.print(
        "No Vrel name has been configured.\n"
        "To create your first Vrel name, run:\n"
        "    vrel init <name>\n"
        "Example:\n"
        "    vrel init myname\n");
    // Success, because "Not initialized" is a valid answer to this command.
    return {};
  }

  record.initialized = true;
  record.default_vrel_name = *default_name;
  line(out, "Default Vrel name:", default_name->empty() ? "none" : *default_name);

  auto account = loadAccount(local);
  if (!account) {
    // Only not-found means that no account was set up. Any other error ends the command, so a
    // failed load is not shown as "not configured".
    if (!account.error().isNotFound()) return fail(account.error());
    line(out, "Account:", "not configured");
  } else {
    // EntitlementRecord keeps a reference, not a copy, so `account` has to stay alive and
    // unchanged until out.record() has written the record.
    record.account.emplace(EntitlementRecord{account->Entitlement});
    line(out, "Plan:", account->Entitlement.Plan);
    line(out, "Vrel-name limit:", fmt::format("{}", account->Entitlement.MaxVrelNames));
    line(out, "Max file size:", humanBytes(account->Entitlement.MaxFileSizeBytes));
    line(out, "Annual transfer:",
         fmt::format("{} of {}", humanBytes(account->Entitlement.TransferUsedBytes),
                     humanBytes(account->Entitlement.AnnualTransferBytes)));
    line(out, "Network:", account->Entitlement.NetworkClass);
    line(out, "Valid through:", displayValidThrough(account->Entitlement.ValidThrough));
  }
  record.local_vrel_names = static_cast<std::int64_t>(identities->size());
  line(out, "Local Vrel names:", fmt::format("{}", identities->size()));

  // The configuration and the four paths are all obtained before the next section starts, so a
  // failure among them cannot leave that section half printed.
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

  out.print("\nApplication Configuration\n");
  line(out, "Config:", *config_file);
  line(out, "Download dir:", (*config)->DownloadDir);
  line(out, "Free endpoint:", (*config)->FreeServer);
  line(out, "Paid endpoint:", (*config)->PaidServer);

  out.print("\nPrivate Profile Storage\n");
  line(out, "Profile:", *profile_file);
  line(out, "Account:", *account_file);
  line(out, "Identities:", *identities_file);

  out.print("\nServer\n");
  line(out, "URL:", (*config)->ServerURL);
  record.config_file = *config_file;
  record.download_dir = (*config)->DownloadDir;
  record.free_endpoint = (*config)->FreeServer;
  record.paid_endpoint = (*config)->PaidServer;
  record.profile_file = *profile_file;
  record.account_file = *account_file;
  record.identities_file = *identities_file;
  record.server_url = (*config)->ServerURL;
  out.record("result", record);

  // What unfinished transfers left behind, after the report and apart from
  // it: the next get or send removes what belongs to transfers gone.
  (void)out.flushed("");
  // Uses the report's column layout but writes to ctx.err(), so standard output holds the report
  // or the records and nothing else.
  auto note = [&](std::string_view label, std::string_view value) {
    fmt::print(ctx.err(), "{}{}\n", padRight(label, 19), value);
  };
  // A count that fails is passed over: the report is already out, and the command still succeeds.
  // Partial and temporary files are added up, so 2 and 1 show as "3 file(s)".
  if (auto left = countLeftovers((*config)->DownloadDir); left) {
    if (int n = left->partial_files + left->temp_files; n > 0) {
      note("Partial downloads:", fmt::format("{} file(s) in {}", n, (*config)->DownloadDir));
    }
  }
  // An error and an empty list are treated alike here, and neither prints a note.
  if (auto states = listStreamSendStates(local); states && !states->empty()) {
    note("Unfinished sends:", fmt::format("{} resumable state(s)", states->size()));
  }
  return {};
}

}  // namespace vrel
