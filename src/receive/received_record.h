// What `vrel get -json` writes (see context/output.h): a "transfer" record
// for each transfer as it is received, before the relay forgets it, and a
// "result" record listing them all at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace vrel {

struct ReceivedFileRecord {
  std::string name;  // as the sender named it
  std::string path;  // where it was saved
  std::int64_t size_bytes = 0;
  template <class V>
  void Describe(V& v) const {
    v("name", name);
    v("path", path);
    v("size_bytes", size_bytes);
  }
};

struct ReceivedRecord {
  std::string transfer_id;
  std::string kind;  // "envelope" or "stream"
  std::string from;
  std::optional<std::string> message;  // exactly as sent
  std::vector<ReceivedFileRecord> files;
  template <class V>
  void Describe(V& v) const {
    v("transfer_id", transfer_id);
    v("kind", kind);
    v("from", from);
    v("message", message, json::kOmitEmpty);
    v("files", files);
  }
};

// One transfer's outcome in the final "result".
struct TransferOutcome {
  ReceivedRecord transfer;
  bool retrieved = false;
  std::string reason, error;  // when not retrieved
  template <class V>
  void Describe(V& v) const {
    transfer.Describe(v);
    v("retrieved", retrieved);
    v("reason", reason, json::kOmitEmpty);
    v("error", error, json::kOmitEmpty);
  }
};

struct GetResult {
  std::int64_t retrieved = 0, total = 0;
  std::vector<TransferOutcome> transfers;
  template <class V>
  void Describe(V& v) const {
    v("retrieved", retrieved);
    v("total", total);
    v("transfers", transfers);
  }
};

}  // namespace vrel
