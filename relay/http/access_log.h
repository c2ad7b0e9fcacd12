// One line per request on standard error, as text or JSON: when, from
// where, which operation, the status, bytes in and out and how long it took.
// Never a credential, a header or a body: those are not even passed in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrel::relay {

enum class LogFormat { kText, kJSON };

struct AccessRecord {
  std::string_view Client;     // the client's address
  std::string_view Operation;  // the route table's name, or "-"
  int Status = 0;
  std::uint64_t BytesIn = 0;   // request body
  std::uint64_t BytesOut = 0;  // response body
  double Seconds = 0;
};

std::string formatAccessLine(LogFormat format, const AccessRecord& r);
// Writes the line with one write(2), so lines from different threads never
// interleave.
void writeAccessLog(LogFormat format, const AccessRecord& r);

}  // namespace vrel::relay
