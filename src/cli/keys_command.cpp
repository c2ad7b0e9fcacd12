/*
 * Lists pinned keys, shows or verifies the safety number shared with another name, and forgets
 * pins. Show and verify both go through pairWith, which computes the digits afresh from the
 * default identity and the pinned key, so they work from the same inputs. Verify marks the pin
 * only after the typed digits match. Nothing here asks the relay: a name without a pin has to be
 * looked up with 'vrel find' first.
 */
#include "cli/keys_command.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "identity/identity.h"
#include "identity/known_keys.h"
#include "identity/safety_number.h"
#include "receive/list.h"

namespace vrel {

namespace {

constexpr char kUsage[] =
    "usage: vrel keys [show <vrelname> | verify <vrelname> <digits> | forget <vrelname>]";
// Rows of the safety number as shown: two of six groups.
constexpr std::size_t kGroupsPerRow = 6;

// Refers to an entry of the caller's list, which must outlive the record.
struct KeyRecord {
  const KnownKey& k;
  template <class V>
  void Describe(V& v) const {
    v("vrel_name", k.Name);
    v("key_id", k.KeyID);
    v("first_seen", k.FirstSeen);
    v("verified", k.Verified);
    v("signs", k.Signs);
  }
};

struct KeysRecord {
  std::vector<KeyRecord> keys;
  template <class V>
  void Describe(V& v) const {
    v("keys", keys);
  }
};

// Serves two outcomes: verify sets `verified`, while forget sets `forgotten` and leaves `key_id`
// empty so that it is omitted.
struct KeyDoneRecord {
  std::string_view vrel_name, key_id;
  bool verified, forgotten;
  template <class V>
  void Describe(V& v) const {
    v("vrel_name", vrel_name);
    v("key_id", key_id, json::kOmitEmpty);
    v("verified", verified);
    v("forgotten", forgotten);
  }
};

Status listKeys(CommandContext& ctx) {
  Output& out = ctx.output();
  auto keys = loadKnownKeys(ctx.local());
  if (!keys) return fail(keys.error());
  if (keys->empty()) {
    out.print("No keys are pinned yet.\n");
    out.record("result", KeysRecord{});
    return {};
  }
  // Names are quoted: a pin written before names were checked may hold
  // anything, and none of it reaches the terminal raw.
  std::string text = "Pinned keys\n\n";
  // The widths 34, 16, 16 and 8 are repeated in the rows below; change both together or the
  // columns no longer line up.
  text += fmt::format("{} {} {} {} {}\n", padRight("Vrel name", 34), padRight("Key ID", 16),
                      padRight("First seen", 16), padRight("Trust", 8), "Signs");
  for (const KnownKey& k : *keys) {
    text += fmt::format("{} {} {} {} {}\n", padRight(quote(k.Name), 34),
                        padRight(displayText(k.KeyID), 16),
                        padRight(displayText(formatTransferExpiration(k.FirstSeen)), 16),
                        padRight(k.Verified ? "verified" : "pinned", 8), k.Signs ? "yes" : "no");
  }
  out.print("{}", text);
  KeysRecord record;
  // These entries refer into `keys` and carry the names as stored, without the quoting used for
  // the table.
  for (const KnownKey& k : *keys) record.keys.push_back({k});
  out.record("result", record);
  return {};
}

// The trimmed name of a show or verify argument, checked by the name rules.
Result<std::string> nameArgument(const std::string& arg) {
  std::string name(trimSpace(arg));
  if (auto st = validateVrelName(name); !st) return fail(st.error().mark(ErrorCode::kUsage));
  return name;
}

// Owns both sides, so the digits and the keys they came from stay together after the loaded values
// are gone.
struct Pair {
  Identity own;
  KnownKey other;
  std::string digits;  // 60, no spaces
};

// The default name, the pin of `name` and their safety number.
Result<Pair> pairWith(LocalState& local, const std::string& name) {
  // The user's side is always the default identity. Someone with several names must change the
  // default to compare as another one.
  auto own = defaultIdentity(local);
  if (!own) return fail(own.error());
  auto pin = findKnownKey(local, name);
  if (!pin) return fail(pin.error());
  // Two layers: the Result tells whether the lookup worked, the inner value whether a pin exists.
  if (!*pin) {
    return failf("no pinned key for {}\nlook it up first with 'vrel find {}'", quote(name),
                 quote(name));
  }
  Pair pair{std::move(*own), std::move(**pin), {}};
  // Reads from `pair`, since `own` and the pin were moved into it just above.
  pair.digits =
      safetyNumber(pair.own.Name, pair.own.PublicKey, pair.other.Name, pair.other.PublicKey);
  return pair;
}

// Carries the digits without grouping; the spaced rows exist only in the printed text.
struct SafetyNumberRecord {
  const Pair& p;
  template <class V>
  void Describe(V& v) const {
    v("vrel_name", p.own.Name);
    v("key_id", p.own.KeyID);
    v("fingerprint", keyFingerprint(p.own.PublicKey));
    v("other_vrel_name", p.other.Name);
    v("other_key_id", p.other.KeyID);
    v("other_verified", p.other.Verified);
    v("safety_number", p.digits);
  }
};

Status showKey(CommandContext& ctx, const std::string& arg) {
  Output& out = ctx.output();
  auto name = nameArgument(arg);
  if (!name) return fail(name.error());
  auto pair = pairWith(ctx.local(), *name);
  if (!pair) return fail(pair.error());
  const std::string own = quote(pair->own.Name);
  const std::string other = quote(pair->other.Name);
  const std::string grouped = groupDigits(pair->digits);
  // Each group takes its digits and one space. Sixty digits in twelve groups make five per group,
  // so a row spans 6 * (5 + 1) = 36 characters.
  const std::size_t row = kGroupsPerRow * (kSafetyNumberGroup + 1);

  std::string text = fmt::format("Safety number of {} and {}\n\n", own, other);
  // Sixty digits with eleven spaces between groups are 71 characters, so the loop runs at 0 and
  // 36. The first slice ends in a space, which trimSpace drops; substr cuts the second short at
  // the end of the string.
  for (std::size_t i = 0; i < grouped.size(); i += row) {
    text += fmt::format("  {}\n", trimSpace(std::string_view(grouped).substr(i, row)));
  }
  text += fmt::format("\nYour key ({}): ID {}, fingerprint {}\n", own, pair->own.KeyID,
                      keyFingerprint(pair->own.PublicKey));
  text += fmt::format("Key of {}: ID {}, {}\n", other, pair->other.KeyID,
                      pair->other.Verified ? "verified" : "pinned, not verified");
  // The other person has to run show with this user's name, hence `own` in that command and
  // `other` in the verify command.
  if (!pair->other.Verified) {
    text += fmt::format(
        "\nCompare the digits with the ones {} sees ('vrel keys show {}'), in person or on a "
        "call.\nIf they are the same, run 'vrel keys verify {} <digits>'.\n",
        other, own, other);
  }
  out.print("{}", text);
  out.record("result", SafetyNumberRecord{*pair});
  return {};
}

// runKeys calls this with at least three arguments: "verify", the name and one or more words of
// digits. That makes args[1] valid and `typed` built from at least one word.
Status verifyKey(CommandContext& ctx, const std::vector<std::string>& args) {
  Output& out = ctx.output();
  auto name = nameArgument(args[1]);
  if (!name) return fail(name.error());
  // The digits may come as one quoted argument or as twelve groups.
  std::string typed;
  // Each word gets a trailing space, while the computed digits have none, so the match relies on
  // sameSafetyNumber to disregard spacing.
  for (std::size_t i = 2; i < args.size(); ++i) typed += args[i] + " ";
  auto pair = pairWith(ctx.local(), *name);
  if (!pair) return fail(pair.error());
  if (!sameSafetyNumber(pair->digits, typed)) {
    return failf(
        "the digits are not the safety number of {} and {}; the key of {} stays unverified\n"
        "compare again with 'vrel keys show {}'; if the digits still differ, the key each of you "
        "has for the other is not the one the other holds",
        quote(pair->own.Name), quote(pair->other.Name), quote(pair->other.Name),
        quote(pair->other.Name));
  }
  // Passes the public key the digits were computed from along with the name, so the request
  // concerns the very key that was compared.
  if (auto st = markKeyVerified(ctx.local(), pair->other.Name, pair->other.PublicKey); !st)
    return st;
  out.print("The key of {} (ID {}) is verified.\n", quote(pair->other.Name), pair->other.KeyID);
  out.record("result", KeyDoneRecord{pair->other.Name, pair->other.KeyID, true, false});
  return {};
}

}  // namespace

Status runKeys(CommandContext& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return listKeys(ctx);
  if (args.size() == 2 && args[0] == "forget") {
    // Trimmed but not checked by nameArgument, so a pin stored under a name that breaks the
    // present rules can still be given here.
    std::string name(trimSpace(args[1]));
    if (auto st = forgetKnownKey(ctx.local(), name); !st) return st;
    ctx.output().print("Forgot the pinned key of {}.\n", name);
    ctx.output().record("result", KeyDoneRecord{name, {}, false, true});
    return {};
  }
  // A wrong count falls through to the usage error: "show" alone or with two names is refused.
  if (args.size() == 2 && args[0] == "show") return showKey(ctx, args[1]);
  if (args.size() >= 3 && args[0] == "verify") return verifyKey(ctx, args);
  return failAs(ErrorCode::kUsage, "{}", kUsage);
}

}  // namespace vrel
