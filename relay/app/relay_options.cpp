/*
 * Turns command line arguments into a CommandLine, driven by a static table whose rows pair a
 * function that stores a value in RelayOptions with one that words its default. Small factories
 * build most of these functions from field accessors or member pointers. The parser goes left to
 * right, looks up each option and applies it at once, then checks the storage choice and --listen
 * when all options are known. The help text walks the same table against default-constructed
 * options.
 */
#include "relay/app/relay_options.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>

#include "relay/app/admin.h"
#include "relay/app/relay_storage.h"

namespace vrel::relay {

namespace {

// "127.0.0.1:8080" or "[::1]:8080".
bool parseListen(const std::string& text, std::string& host, int& port) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080". A text ending in the colon has no port and is refused.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  host = text.substr(0, colon);
  // Brackets serve only to set off the address, so "[::1]" is stored as "::1". A bare "[]" becomes
  // empty and fails the next check.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  std::string digits = text.substr(colon + 1);
  // Five digits at most keep atoi within int; 70000 gets through here and is caught by the range
  // check below.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::atoi(digits.c_str());
  // Host and port are already stored when this is false, so a caller must discard them on failure,
  // as parseCommandLine does by returning an error. Port 0 passes.
  return port <= 65535;
}

// "1048576", "512K", "16M", "1G", "2T".
bool parseSize(const std::string& text, std::uint64_t& out) {
  if (text.empty()) return false;
  // Finds where the number ends: npos for "1048576", 2 for "16M", 0 for "M", which has no number
  // and is refused. "16M" gives 16 times 1048576, or 16777216.
  std::size_t digits = text.find_first_not_of("0123456789");
  if (digits == 0) return false;
  std::uint64_t unit = 1;
  if (digits != std::string::npos) {
    // Exactly one character may follow the digits, so "16MB" is refused.
    if (digits + 1 != text.size()) return false;
    switch (text[digits]) {
      case 'K':
      case 'k':
        unit = std::uint64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        unit = std::uint64_t{1} << 20;
        break;
      case 'G':
      case 'g':
        unit = std::uint64_t{1} << 30;
        break;
      case 'T':
      case 't':
        unit = std::uint64_t{1} << 40;
        break;
      default:
        return false;
    }
  }
  std::string number = text.substr(0, digits);
  if (number.size() > 15) return false;
  out = std::strtoull(number.c_str(), nullptr, 10) * unit;
  return true;
}

// Accepts plain digits only, so signs and spaces fail. Twelve digits fit easily in a long long,
// which keeps atoll defined. The result is meaningful only when this returns true.
bool parseCount(const std::string& text, long long min, long long& out) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = std::atoll(text.c_str());
  return out >= min;
}

// Appliers and defaults for a field of RelayOptions, reached by `field`
// (a lambda from the options to the field): whole numbers of at least
// `min`, sizes of at least `min` bytes.
template <class F>
auto countOption(F field, long long min) {
  // The accessor and the minimum are captured by value because the returned function lives on in
  // the table after this call ends. A refused value leaves the field as it was.
  return [field, min](const std::string& v, RelayOptions& o) {
    long long n = 0;
    if (!parseCount(v, min, n)) return false;
    field(o) = static_cast<std::remove_reference_t<decltype(field(o))>>(n);
    return true;
  };
}

template <class F>
auto sizeOption(F field, std::uint64_t min) {
  return [field, min](const std::string& v, RelayOptions& o) {
    std::uint64_t n = 0;
    // With a minimum of 0 the comparison never refuses, which is how --space-reserve accepts 0 to
    // mean none.
    if (!parseSize(v, n) || n < min) return false;
    field(o) = static_cast<std::remove_reference_t<decltype(field(o))>>(n);
    return true;
  };
}

// Reads through the same accessor that countOption writes through, so the default shown in the
// help follows the field's initializer without a second copy to maintain.
template <class F>
auto showCount(F field) {
  return [field](const RelayOptions& o) { return fmt::format("{}", field(o)); };
}

template <class F>
auto showSize(F field) {
  // Uses the suffix form the parser also accepts: the 64 MiB reserve shows as "64M".
  return
      [field](const RelayOptions& o) { return formatSize(static_cast<std::uint64_t>(field(o))); };
}

// For defaults that are better said in words than read from a field. The view is kept, not copied,
// so the text must outlive the table; string literals do.
auto fixed(std::string_view text) {
  return [text](const RelayOptions&) { return std::string(text); };
}

// Stores first and then reports whether the value was empty, so "--data=" is an error instead of
// quietly meaning no directory.
auto text(std::string RelayOptions::*field) {
  return [field](const std::string& v, RelayOptions& o) {
    o.*field = v;
    return !v.empty();
  };
}

// The same as text(), for fields that sit one level down in o.HTTP.
auto httpText(std::string HTTPOptions::*field) {
  return [field](const std::string& v, RelayOptions& o) {
    o.HTTP.*field = v;
    return !v.empty();
  };
}

// The generic parameter binds to const options when a default is shown and to mutable ones when a
// value is applied. Returning auto& matters: a copy would make the assignment in countOption miss
// the field. The expression must name the options o.
#define VREL_FIELD(expr) [](auto& o) -> auto& { return expr; }

// Built on the first call and never changed afterwards, so pointers from findOption and the span
// from relayOptionTable stay valid. Row order is the order of the help text. A row with an empty
// placeholder is a flag.
const std::vector<RelayOption>& table() {
  static const std::vector<RelayOption> kTable = {
      {"--listen", "HOST:PORT", "address to serve on, such as 127.0.0.1:8080; port 0 picks one",
       fixed("none (required to serve)"),
       [](const std::string& v, RelayOptions& o) {
         return parseListen(v, o.HTTP.Host, o.HTTP.Port);
       }},
      {"--data", "DIR", "data directory (relay.db, blobs/), created when missing",
       fixed("none (required without --database)"), text(&RelayOptions::DataDir)},
      {"--database", "URL", "PostgreSQL URL for records shared by several relays",
       fixed("none (records in relay.db)"), text(&RelayOptions::DatabaseURL)},
      {"--blobs", "DIR|postgresql", "with --database: shared blob directory, or the database",
       fixed("blobs/ in --data"), text(&RelayOptions::Blobs)},
      {"--tls-cert", "FILE", "PEM certificate chain for HTTPS, given with --tls-key",
       fixed("none (plain HTTP)"), httpText(&HTTPOptions::TLSCert)},
      {"--tls-key", "FILE", "PEM private key for --tls-cert", fixed("none (plain HTTP)"),
       httpText(&HTTPOptions::TLSKey)},
      {"--sweep-interval", "SECONDS", "how often expired transfers are deleted",
       showCount(VREL_FIELD(o.SweepIntervalSeconds)),
       countOption(VREL_FIELD(o.SweepIntervalSeconds), 1)},
      {"--threads", "N", "I/O threads, which run every connection", fixed("one per core"),
       countOption(VREL_FIELD(o.HTTP.Threads), 1)},
      {"--workers", "N", "threads that run the operations (database, blob writes)",
       showCount(VREL_FIELD(o.HTTP.Workers)), countOption(VREL_FIELD(o.HTTP.Workers), 1)},
      {"--piece-window", "N", "piece requests of one transfer a client may have open at once",
       showCount(VREL_FIELD(o.PieceWindow)), countOption(VREL_FIELD(o.PieceWindow), 1)},
      {"--binary-pieces", "on|off", "offer pieces in binary form, without base64",
       [](const RelayOptions& o) { return std::string(o.BinaryPieces ? "on" : "off"); },
       [](const std::string& v, RelayOptions& o) {
         // A word other than "on" stores false even when it is refused, which does no harm because
         // the parse then ends in an error. The log format below works the same way.
         o.BinaryPieces = v == "on";
         return v == "on" || v == "off";
       }},
      {"--max-connections", "N", "open client connections at most; more get 503",
       showCount(VREL_FIELD(o.HTTP.MaxConnections)),
       countOption(VREL_FIELD(o.HTTP.MaxConnections), 1)},
      {"--max-header-bytes", "SIZE", "largest request header block; larger gets 431",
       showSize(VREL_FIELD(o.HTTP.MaxHeaderBytes)),
       sizeOption(VREL_FIELD(o.HTTP.MaxHeaderBytes), 1024)},
      {"--max-body-bytes", "SIZE", "largest body of any operation but envelopes, pieces, starts",
       showSize(VREL_FIELD(o.HTTP.MaxBodyBytes)),
       sizeOption(VREL_FIELD(o.HTTP.MaxBodyBytes), 1024)},
      {"--max-manifest-bytes", "SIZE", "largest start of a streaming transfer (its file list)",
       showSize(VREL_FIELD(o.HTTP.MaxManifestBytes)),
       sizeOption(VREL_FIELD(o.HTTP.MaxManifestBytes), 1024)},
      {"--max-upload-bytes", "SIZE", "largest body of an envelope or a piece",
       showSize(VREL_FIELD(o.HTTP.MaxUploadBytes)),
       sizeOption(VREL_FIELD(o.HTTP.MaxUploadBytes), 1024)},
      {"--body-memory", "SIZE", "memory for bodies and answers, all connections together",
       showSize(VREL_FIELD(o.HTTP.BodyMemoryBytes)),
       sizeOption(VREL_FIELD(o.HTTP.BodyMemoryBytes), 1024)},
      {"--body-wait", "SECONDS", "how long a body may wait for memory before 503",
       showCount(VREL_FIELD(o.HTTP.BodyWaitSeconds)),
       countOption(VREL_FIELD(o.HTTP.BodyWaitSeconds), 1)},
      {"--header-timeout", "SECONDS", "time for a header block (and a TLS handshake) to arrive",
       showCount(VREL_FIELD(o.HTTP.HeaderTimeoutSeconds)),
       countOption(VREL_FIELD(o.HTTP.HeaderTimeoutSeconds), 1)},
      {"--min-body-rate", "SIZE", "bytes per second a body must keep arriving at after 10 s",
       showSize(VREL_FIELD(o.HTTP.MinBodyRate)), sizeOption(VREL_FIELD(o.HTTP.MinBodyRate), 1)},
      {"--idle-timeout", "SECONDS", "how long a kept-alive connection may wait for a request",
       showCount(VREL_FIELD(o.HTTP.IdleTimeoutSeconds)),
       countOption(VREL_FIELD(o.HTTP.IdleTimeoutSeconds), 1)},
      {"--accounts-per-hour", "N", "Free accounts per client address per hour after the burst",
       showCount(VREL_FIELD(o.HTTP.AccountsPerHour)),
       countOption(VREL_FIELD(o.HTTP.AccountsPerHour), 0)},
      {"--account-burst", "N", "Free accounts a client address may create at once",
       showCount(VREL_FIELD(o.HTTP.AccountBurst)), countOption(VREL_FIELD(o.HTTP.AccountBurst), 1)},
      {"--trust-forwarded-for", "", "take the client address from X-Forwarded-For (behind a proxy)",
       fixed("off"),
       [](const std::string&, RelayOptions& o) {
         // The value is ignored: the parser has already refused "--trust-forwarded-for=x" and
         // passes an empty string.
         o.HTTP.TrustForwardedFor = true;
         return true;
       }},
      {"--min-free-space", "SIZE", "uploads get 507 while the data directory has less free",
       showSize(VREL_FIELD(o.MinFreeBytes)), sizeOption(VREL_FIELD(o.MinFreeBytes), 0)},
      {"--space-reserve", "SIZE", "space.reserve set aside for deletes on a full disk; 0: none",
       showSize(VREL_FIELD(o.ReserveBytes)), sizeOption(VREL_FIELD(o.ReserveBytes), 0)},
      {"--log-format", "text|json", "format of the access log on standard error", fixed("text"),
       [](const std::string& v, RelayOptions& o) {
         o.HTTP.Log = v == "json" ? LogFormat::kJSON : LogFormat::kText;
         return v == "text" || v == "json";
       }},
      {"--metrics-listen", "HOST:PORT", "address for Prometheus metrics at GET /metrics",
       fixed("none"),
       [](const std::string& v, RelayOptions& o) {
         return parseListen(v, o.HTTP.MetricsHost, o.HTTP.MetricsPort);
       }},
  };
  return kTable;
}

#undef VREL_FIELD

// Names match in full, so abbreviations are unknown options. Null means no such option.
const RelayOption* findOption(std::string_view name) {
  for (const auto& o : table()) {
    if (o.Name == name) return &o;
  }
  return nullptr;
}

}  // namespace

std::span<const RelayOption> relayOptionTable() { return table(); }

std::string formatSize(std::uint64_t bytes) {
  static constexpr std::array<char, 4> kUnits{'T', 'G', 'M', 'K'};
  for (std::size_t i = 0; i < kUnits.size(); ++i) {
    // Runs from the largest unit down: i = 0 gives 2^40 for T, i = 3 gives 2^10 for K.
    std::uint64_t unit = std::uint64_t{1} << (10 * (kUnits.size() - i));
    // Zero divides by every unit and would print as "0T", so it falls through to plain "0".
    // 1572864 is not a whole number of M and prints as "1536K"; 1000 prints as it is.
    if (bytes != 0 && bytes % unit == 0) return fmt::format("{}{}", bytes / unit, kUnits[i]);
  }
  return fmt::format("{}", bytes);
}

Result<CommandLine> parseCommandLine(std::span<const std::string> args) {
  CommandLine line;
  // Tracked apart from the port, since 0 is a valid choice there and cannot stand for an absent
  // option.
  bool listen_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first word that is not an option starts the operator command, and everything after it
    // belongs to that command, even words beginning with "--". Options must therefore come before
    // the command.
    if (!line.Command.empty() || (arg.rfind("--", 0) != 0 && arg != "-h")) {
      line.Command.push_back(arg);
      continue;
    }
    // Returns before the checks that follow the loop, so help works without --data or --listen. A
    // bad option earlier on the line is still reported first.
    if (arg == "--help" || arg == "-h") {
      line.What = CommandLine::Action::kHelp;
      return line;
    }
    if (arg == "--version") {
      line.What = CommandLine::Action::kVersion;
      return line;
    }
    std::string name = arg, value;
    bool has_value = false;
    // Splits at the first equals sign only, so a value may contain more of them:
    // "--database=X?a=b" gives the value "X?a=b".
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    const RelayOption* option = findOption(name);
    if (option == nullptr) return failf("unknown option {}", name);
    if (option->Placeholder.empty()) {
      if (has_value) return failf("option {} takes no value", name);
    } else if (!has_value) {
      if (i + 1 >= args.size()) return failf("option {} needs a value", name);
      // Steps past the value so that the loop does not read it as an option. The next argument is
      // taken whatever it looks like, even if it starts with "--".
      value = args[++i];
    }
    // Applied in order of appearance, so when an option is repeated the last one wins.
    if (!option->Apply(value, line.Options)) return failf("{} {}: not a valid value", name, value);
    if (name == "--listen") listen_given = true;
  }
  // Waits until the loop is done, because whether --blobs or --data is acceptable depends on
  // --database, which may come later. An operator command counts as not serving and needs no place
  // for blobs.
  StorageOptions storage{line.Options.DataDir, line.Options.DatabaseURL, line.Options.Blobs};
  if (std::string problem = storageOptionsProblem(storage, line.Command.empty());
      !problem.empty()) {
    return failf("{}", problem);
  }
  // Operator commands open no port, so they leave before --listen is demanded.
  if (!line.Command.empty()) {
    line.What = CommandLine::Action::kAdmin;
    return line;
  }
  // A relay on a port nobody chose would serve where no client looks.
  if (!listen_given)
    return failf("--listen HOST:PORT is required, such as --listen 127.0.0.1:8080");
  return line;
}

std::string relayUsage() {
  std::string out =
      "usage:\n"
      "  vrel-relay --listen HOST:PORT --data DIR [OPTIONS]\n"
      "  vrel-relay --listen HOST:PORT --database URL [--blobs DIR|postgresql] [OPTIONS]\n"
      "  vrel-relay -h, --help\n"
      "  vrel-relay --version\n"
      "options (SIZE is bytes with an optional K, M, G or T, powers of 1024):\n";
  const RelayOptions defaults;
  std::size_t width = 0;
  // A first pass finds the widest name and placeholder, with one for the space between them, so
  // that the second pass can line up the descriptions.
  for (const auto& o : table()) width = std::max(width, o.Name.size() + o.Placeholder.size() + 1);
  for (const auto& o : table()) {
    std::string left =
        o.Placeholder.empty() ? std::string(o.Name) : fmt::format("{} {}", o.Name, o.Placeholder);
    // The inner braces take the column width from the argument after the text, padding the left
    // column to it.
    out += fmt::format("  {:<{}}  {} [default: {}]\n", left, width, o.Description,
                       o.Default(defaults));
  }
  out += "operator commands:\n";
  out += adminUsage();
  return out;
}

}  // namespace vrel::relay
