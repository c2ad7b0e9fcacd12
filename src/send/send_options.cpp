/*
 * Turns the send command's arguments into SendOptions by way of one table, which drives both the
 * parsing and the printed option list. Each option is split into name and value, looked up, and
 * its value stored in the field its Target selects. A failure ends the parse at once and leaves
 * the complaint and the option list in the caller's diagnostics. Values are checked here only for
 * their form; ranges, conflicting options and leftover arguments are for the command to refuse.
 */
#include "send/send_options.h"

#include <climits>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/quote.h"
#include "send/stdin_spool.h"

namespace vrel {
namespace {

// Only kBool changes how an argument is parsed, as it takes no value from the next one. The other
// kinds just choose the word shown in the listing; how a value is converted follows from Target.
enum class Kind { kList, kString, kInt, kDuration, kBool };
enum class Target { kFiles, kMessage, kSender, kTTL, kName, kRetryFor, kJSON };

// A long and a short spelling are two rows with the same Target, so -m and -message write one
// field and the later of them wins.
struct OptionDef {
  const char* name;
  Kind kind;
  Target target;
  const char* help;
};

// In the order the listing shows them.
constexpr OptionDef kOptions[] = {
    {"f", Kind::kList, Target::kFiles, "file to send; may be repeated"},
    {"file", Kind::kList, Target::kFiles, "file to send; may be repeated"},
    {"m", Kind::kString, Target::kMessage, "message to send"},
    {"message", Kind::kString, Target::kMessage, "message to send"},
    {"retry-for", Kind::kDuration, Target::kRetryFor,
     "how long to keep retrying a failing relay, such as 30s or 5m; 0 for no retries"},
    {"s", Kind::kString, Target::kSender, "Vrel name to use as sender"},
    {"sender", Kind::kString, Target::kSender, "Vrel name to use as sender"},
    {"ttl", Kind::kInt, Target::kTTL, "time-to-live in days"},
    {"name", Kind::kString, Target::kName, "name of the file read from standard input with -f -"},
    {"json", Kind::kBool, Target::kJSON, "write JSON lines on standard output"},
};

// Matches the whole name, with no abbreviations: -mess is unknown. The pointer leads into the
// constant table and is null when there is no such option.
const OptionDef* findOption(std::string_view name) {
  for (const auto& def : kOptions) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

// Whole decimal number with an optional sign, within int.
Result<int> parseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return failf("parse error");
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return failf("parse error");
    value = value * 10 + (c - '0');
    // Lets the magnitude reach INT_MAX + 1 so that INT_MIN can be read: with a 32-bit int,
    // "-2147483648" passes here and fits once negated, while the same digits without the sign are
    // refused below. Stopping at this bound also keeps `value` far from overflowing its 64 bits,
    // however many digits follow.
    if (value > static_cast<std::int64_t>(INT_MAX) + 1) return failf("value out of range");
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return failf("value out of range");
  return static_cast<int>(value);
}

}  // namespace

std::string stringListFlag::String() const {
  std::string out;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (i > 0) out += ',';
    out += values_[i];
  }
  return out;
}

std::string sendOptionsUsage() {
  std::string out = "Usage of send:\n";
  for (const auto& def : kOptions) {
    const char* type = def.kind == Kind::kList       ? " value"
                       : def.kind == Kind::kString   ? " string"
                       : def.kind == Kind::kDuration ? " duration"
                       : def.kind == Kind::kInt      ? " int"
                                                     : "";
    out += fmt::format("  -{}{}\n    \t{}", def.name, type, def.help);
    if (def.target == Target::kTTL) out += fmt::format(" (default {})", wire::kDefaultTTLDays);
    if (def.target == Target::kName) out += fmt::format(" (default {})", quote(kStdinFileName));
    out += '\n';
  }
  return out;
}

Result<SendOptions> parseSendOptions(const std::vector<std::string>& args, std::string& diagnostics,
                                     bool* json_seen) {
  SendOptions opts;
  stringListFlag files;
  // Shared by the failures that show the option list. It appends to `diagnostics` and returns the
  // same complaint marked kUsage.
  auto complain = [&](Error err) -> std::unexpected<Error> {
    diagnostics += err.text();
    diagnostics += '\n';
    diagnostics += sendOptionsUsage();
    return fail(err.mark(ErrorCode::kUsage));
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "" and "-" are not options
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) {  // "--" ends the options
        ++i;
        break;
      }
    }
    // Catches a third dash or a missing name, as in "---f" or "-=x". `name` cannot be empty here:
    // a lone "-" and "--" have been dealt with above.
    if (name[0] == '-' || name[0] == '=') {
      return complain(Error(fmt::format("bad flag syntax: {}", arg)));
    }
    ++i;

    std::optional<std::string> value;
    // Splits at the first "=", so -m=a=b gives the value "a=b". -m= gives an empty value, which
    // still counts as given and does not take the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }

    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      // Asking for help prints the list without a complaint, yet it still returns an error, so the
      // command does not go on to send.
      if (name == "h" || name == "help") {
        diagnostics += sendOptionsUsage();
        return failAs(ErrorCode::kUsage, "flag: help requested");
      }
      return complain(Error(fmt::format("flag provided but not defined: -{}", name)));
    }
    // A switch never takes the next argument: in "-json false" the word "false" ends the options
    // and lands in `rest`, which runSend refuses.
    if (def->kind == Kind::kBool) {
      // A switch: -json, or -json=true / -json=false.
      bool on = !value || *value == "true" || *value == "1";
      if (value && !on && *value != "false" && *value != "0") {
        return complain(
            Error(fmt::format("invalid boolean value {} for -{}", quote(*value), name)));
      }
      opts.json = on;
      if (json_seen != nullptr) *json_seen = on;
      continue;
    }
    if (!value) {
      if (i >= args.size()) {
        return complain(Error(fmt::format("flag needs an argument: -{}", name)));
      }
      // Taken whatever it looks like, which is what lets "-f -" name standard input. It also means
      // that "-m -json" sends the text "-json".
      value = args[i++];
    }

    switch (def->target) {
      case Target::kFiles:
        (void)files.Set(*value);
        break;
      case Target::kMessage:
        opts.message = *value;
        break;
      case Target::kSender:
        opts.sender = *value;
        break;
      case Target::kName:
        opts.name = *value;
        break;
      case Target::kJSON:
        break;
      case Target::kTTL: {
        auto n = parseInt(*value);
        if (!n) {
          return complain(Error(fmt::format("invalid value {} for flag -{}: {}", quote(*value),
                                            name, n.error().text())));
        }
        opts.ttl_days = *n;
        break;
      }
      case Target::kRetryFor: {
        auto d = parseDuration(*value);
        if (!d) {
          return complain(Error(
              fmt::format("invalid value {} for flag -{}: parse error", quote(*value), name)));
        }
        opts.retry_for = *d;
        break;
      }
    }
  }

  // `i` stands at the first argument not consumed, one past "--" if that ended the options.
  opts.files = files.values();
  opts.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return opts;
}

}  // namespace vrel
