/*
 * Changes one account on an operator's behalf. The command word, name, plan and byte count are
 * checked before storage is opened, so a mistyped command touches no data. The Vrel name then
 * leads to its owner record, and the owner's row ID to the account. Most commands edit a copy of
 * that account and share one write at the end, while set-usage writes a counter of its own and
 * returns early.
 */
#include "relay/app/admin.h"

#include <ctime>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/quote.h"
#include "wire/plans.h"
#include "relay/service/relay_service.h"
#include "relay/service/identifiers.h"

namespace vrel::relay {

using wire::findPlan;
using wire::freePlan;
using wire::Plan;

namespace {

int failWith(const std::string& message) {
  fmt::print(stderr, "vrel-relay: {}\n", message);
  return 1;
}

}  // namespace

const char* adminUsage() {
  return "  vrel-relay --data DIR set-plan <vrel-name> <free|personal|pro|business>\n"
         "  vrel-relay --data DIR set-expired <vrel-name>\n"
         "  vrel-relay --data DIR disable <vrel-name>\n"
         "  vrel-relay --data DIR enable <vrel-name>\n"
         "  vrel-relay --data DIR set-usage <vrel-name> <bytes>\n"
         "  (relays sharing a database: --database URL in place of --data DIR)\n";
}

int runAdminCommand(const StorageOptions& storage, const std::vector<std::string>& args) {
  // at() throws on an empty list, so callers pass at least the command word; parseCommandLine
  // reports kAdmin only when there is one.
  const std::string& cmd = args.at(0);
  bool known = cmd == "set-plan" || cmd == "set-expired" || cmd == "disable" || cmd == "enable" ||
               cmd == "set-usage";
  // The count includes the command word: "set-plan NAME pro" is 3, "disable NAME" is 2.
  std::size_t want = cmd == "set-plan" || cmd == "set-usage" ? 3 : 2;
  if (!known || args.size() != want) {
    fmt::print(stderr, "usage:\n{}", adminUsage());
    return 2;
  }
  const std::string& name = args[1];
  if (std::string problem = vrelNameProblem(name); !problem.empty()) {
    return failWith(fmt::format("{}: {}", quote(name), problem));
  }
  const Plan* plan = nullptr;
  if (cmd == "set-plan") {
    plan = findPlan(args[2]);
    if (plan == nullptr) return failWith(fmt::format("unknown plan {}", quote(args[2])));
  }

  std::int64_t usage = 0;
  if (cmd == "set-usage") {
    const std::string& text = args[2];
    // Eighteen digits stay below the int64 limit of about 9.2e18, so stoll cannot throw. Allowing
    // digits alone also rules out a minus sign and stray spaces.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return failWith(fmt::format("invalid byte count {}", quote(text)));
    }
    usage = std::stoll(text);
  }

  if (!isShared(storage)) {
    // The outer result tells whether the check itself worked, the inner value whether relay.db is
    // there. A wrong --data thus ends here, before the store is opened.
    auto exists = fileExists(storage.DataDir + "/relay.db");
    if (!exists) return failWith(exists.error().text());
    if (!*exists) return failWith(fmt::format("no relay data in {}", quote(storage.DataDir)));
  }
  auto store = openRecordStore(storage);
  if (!store) return failWith(store.error().text());
  auto owner = (*store)->findName(nameKey(name));
  if (!owner) return failWith(owner.error().text());
  if (!*owner) return failWith(fmt::format("Vrel name {} was not found", quote(name)));
  auto account = (*store)->accountByRowID((*owner)->AccountRowID);
  if (!account) return failWith(account.error().text());
  if (!*account) return failWith(fmt::format("Vrel name {} has no account", quote(name)));
  AccountRecord a = **account;

  auto now = static_cast<std::int64_t>(std::time(nullptr));
  std::string line;
  if (cmd == "set-plan") {
    a.PlanKey = std::string(plan->Key);
    if (plan->Paid) {
      // A paid plan runs for a year from now; its usage year starts afresh.
      a.ValidFrom = formatRFC3339UTC(static_cast<std::time_t>(now));
      a.ValidThrough = formatRFC3339UTC(static_cast<std::time_t>(now + kYearSeconds));
    } else {
      // ValidFrom keeps its old value on an unpaid plan; just the end of validity is dropped.
      a.ValidThrough.clear();
    }
    line = fmt::format("Account {} ({}) is now on the {} plan.", a.AccountID, (*owner)->Name,
                       plan->Name);
  } else if (cmd == "set-expired") {
    // One second back, so the end already lies in the past when the command finishes.
    a.ValidThrough = formatRFC3339UTC(static_cast<std::time_t>(now - 1));
    line =
        fmt::format("Account {} ({}) expired at {}.", a.AccountID, (*owner)->Name, a.ValidThrough);
  } else if (cmd == "set-usage") {
    // When ValidFrom does not parse, the account's current usage period stands in as the start
    // from which the period containing now is worked out.
    std::int64_t valid_from = parseRFC3339(a.ValidFrom).value_or(a.UsagePeriod);
    if (auto st = (*store)->setUsage(a.RowID, usagePeriodStart(valid_from, now), usage); !st) {
      return failWith(st.error().text());
    }
    fmt::print("Account {} ({}) has used {} bytes this year.\n", a.AccountID, (*owner)->Name,
               usage);
    // The account copy is unchanged here, so the shared updateAccountTerms below is skipped.
    return 0;
  } else {
    // Only disable and enable reach this branch, since other words were refused at the top.
    a.Disabled = cmd == "disable";
    line = fmt::format("Account {} ({}) is {}.", a.AccountID, (*owner)->Name,
                       a.Disabled ? "disabled" : "enabled");
  }
  // The success line is held back until the write has gone through, so a failed update prints just
  // the error.
  if (auto st = (*store)->updateAccountTerms(a); !st) return failWith(st.error().text());
  fmt::print("{}\n", line);
  return 0;
}

}  // namespace vrel::relay
