// The relay's tables in PostgreSQL and their version. Every relay sharing
// a database brings the schema up to date at startup under one advisory
// lock, so relays started together do not race to create it; a database
// whose schema is newer than this binary knows is refused.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace vrel::relay::pg {

class ConnectionPool;

// The schema version this binary creates and understands.
inline constexpr int kSchemaVersion = 2;

// Advisory lock keys the relays agree on (arbitrary, fixed constants).
inline constexpr std::int64_t kSchemaLockKey = 0x7672656c00000001;  // "vrel" 1
inline constexpr std::int64_t kExpirySweepLockKey = 0x7672656c00000002;
inline constexpr std::int64_t kOrphanSweepLockKey = 0x7672656c00000003;

Status ensureSchema(ConnectionPool& pool);

}  // namespace vrel::relay::pg
