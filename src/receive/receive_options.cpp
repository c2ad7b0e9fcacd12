/*
 * Sorts a command's arguments into the options it accepts and the rest, and finds the identity to
 * receive for. The `accepted` mask decides what is recognised, so one parser serves commands with
 * different options. The name parsed from -n is meant for receivingIdentity, where an empty one
 * selects the default.
 */
#include "receive/receive_options.h"

#include <string_view>

#include "base/clock.h"
#include "base/quote.h"
#include "base/text.h"

namespace vrel {

Result<ReceiveOptions> parseReceiveOptions(const std::vector<std::string>& args,
                                           unsigned accepted) {
  ReceiveOptions opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string_view name(arg);
    if (name.starts_with("--")) {
      name.remove_prefix(2);
    } else if (name.starts_with("-")) {
      name.remove_prefix(1);
    } else {
      opts.rest.push_back(arg);
      continue;
    }
    std::optional<std::string> value;
    // Splits at the first "=": "--o=a=b" gives the name "o" and the value "a=b". "-o=" gives an
    // empty value, which is refused below and does not reach for the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const bool is_name = name == "n" && (accepted & kNameOption) != 0;
    const bool is_all = name == "all" && (accepted & kAllOption) != 0;
    const bool is_output = name == "o" && (accepted & kOutputOption) != 0;
    const bool is_retry = name == "retry-for" && (accepted & kRetryOption) != 0;
    if (!is_name && !is_all && !is_output && !is_retry) {
      opts.rest.push_back(arg);  // not one of ours: the command decides, as it always did
      continue;
    }
    // Handled before a value is looked for, so in "-all bob" the word stays in `rest`.
    if (is_all) {
      if (value) return failAs(ErrorCode::kUsage, "-all takes no value");
      opts.all = true;
      continue;
    }
    // The next argument is taken even when it starts with a dash, which is what makes "-o -" work.
    if (!value && i + 1 < args.size()) value = args[++i];
    if (is_retry) {
      if (!value)
        return failAs(ErrorCode::kUsage, "-retry-for needs a duration, such as 30s or 5m");
      auto budget = parseDuration(*value);
      if (!budget) return fail(budget.error().wrap("-retry-for").mark(ErrorCode::kUsage));
      opts.retry_for = *budget;
    } else if (is_name) {
      if (!value || trimSpace(*value).empty())
        return failAs(ErrorCode::kUsage, "-n needs one of your Vrel names");
      opts.name = std::string(trimSpace(*value));
    } else {
      if (!value || value->empty()) {
        return failAs(ErrorCode::kUsage, "-o needs a directory, or - for standard output");
      }
      opts.output = *value;
    }
  }
  // Checked after the loop, so the order of the two options does not matter.
  if (opts.all && !opts.name.empty())
    return failAs(ErrorCode::kUsage, "-all and -n cannot be used together");
  return opts;
}

Result<Identity> receivingIdentity(LocalState& local, const std::string& name) {
  if (name.empty()) return defaultIdentity(local);
  if (auto st = validateVrelName(name); !st) return wrapf(st.error(), "invalid Vrel name");
  auto found = findLocalIdentity(local, name);
  if (!found) return fail(found.error());
  // The lookup worked but found no such name, unlike the error above, where the lookup itself
  // failed.
  if (!*found) {
    return failf("Vrel name {} is not one of your names; 'vrel names' lists them", quote(name));
  }
  return std::move(**found);
}

}  // namespace vrel
