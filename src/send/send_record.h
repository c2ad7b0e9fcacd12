// The "result" record of `vrel send -json` (see context/output.h), for the
// envelope and the streaming road alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace vrel {

struct SentFileRecord {
  std::string name;  // as the recipient will see it
  std::string path;  // as opened here
  std::int64_t size_bytes = 0;
  std::string sha256;
  template <class V>
  void Describe(V& v) const {
    v("name", name);
    v("path", path);
    v("size_bytes", size_bytes);
    v("sha256", sha256);
  }
};

struct SendRecord {
  std::string transfer_id;
  std::string kind;  // "envelope" or "stream"
  std::string sender, recipient, recipient_key_id;
  bool message = false;
  bool resumed = false;
  std::vector<SentFileRecord> files;
  std::int64_t stored_bytes = 0;
  std::int64_t original_bytes = 0;                                                   // streams only
  std::int64_t annual_transfer_used_bytes = 0, annual_transfer_remaining_bytes = 0;  // envelopes
  std::int64_t ttl_days = 0;
  std::string expires_at;
  template <class V>
  void Describe(V& v) const {
    v("transfer_id", transfer_id);
    v("kind", kind);
    v("sender", sender);
    v("recipient", recipient);
    v("recipient_key_id", recipient_key_id);
    v("has_message", message);
    v("resumed", resumed);
    v("files", files);
    v("stored_bytes", stored_bytes);
    v("original_bytes", original_bytes, json::kOmitEmpty);
    v("annual_transfer_used_bytes", annual_transfer_used_bytes, json::kOmitEmpty);
    v("annual_transfer_remaining_bytes", annual_transfer_remaining_bytes, json::kOmitEmpty);
    v("ttl_days", ttl_days);
    v("expires_at", expires_at);
  }
};

}  // namespace vrel
