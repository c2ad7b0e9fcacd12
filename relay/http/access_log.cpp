#include "relay/http/access_log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/json.h"
#include "base/quote.h"

namespace vrel::relay {

namespace {

// RFC 3339 in UTC with milliseconds.
std::string nowRFC3339() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

}  // namespace

std::string formatAccessLine(LogFormat format, const AccessRecord& r) {
  std::string when = nowRFC3339();
  double ms = r.Seconds * 1000.0;
  if (format == LogFormat::kJSON) {
    std::string out = "{\"time\":";
    json::appendString(out, when);
    out += ",\"client\":";
    json::appendString(out, r.Client);
    out += ",\"operation\":";
    json::appendString(out, r.Operation);
    out += fmt::format(",\"status\":{},\"bytes_in\":{},\"bytes_out\":{},\"duration_ms\":{:.3f}}}\n",
                       r.Status, r.BytesIn, r.BytesOut, ms);
    return out;
  }
  // A client is an address; anything else (never expected) is written in
  // quoted form, so that no text can forge a field or a line.
  bool plain = !r.Client.empty() && std::all_of(r.Client.begin(), r.Client.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-';
  });
  return fmt::format("{} {} {} {} in={} out={} {:.3f}ms\n", when,
                     plain ? std::string(r.Client) : quote(r.Client), r.Operation, r.Status,
                     r.BytesIn, r.BytesOut, ms);
}

void writeAccessLog(LogFormat format, const AccessRecord& r) {
  std::string line = formatAccessLine(format, r);
  // A log that cannot be written must not fail the request.
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
}

}  // namespace vrel::relay
