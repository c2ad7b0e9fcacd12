// The one JSON codec for every record of the system, on disk and on the wire.
//
// A record describes its members once, in order, through a member function
//
//   template <class V> void Describe(V& v) {
//     v("method", Method);
//     v("sender_key_id", SenderKeyID, json::kOmitEmpty);
//   }
//
// A record that is only ever encoded (one made of views, say) may describe
// itself through a const member function instead; the writer takes either.
//
// Encode writes compact JSON in that order (omitempty members left out when
// empty; byte arrays as padded standard base64, an empty one as null).
// Decode reads members by key in any order; unknown members are ignored,
// missing members and null leave the field empty. Parsing uses simdjson and
// byte arrays are decoded straight from the parsed text, so a piece record
// costs no per-character work beyond the SIMD parse and base64.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/error.h"

namespace simdjson::dom {
class element;
}

namespace vrel {

namespace json {

enum Flags : int { kNone = 0, kOmitEmpty = 1 };

// Appends a JSON string literal for `s` (invalid UTF-8 becomes U+FFFD).
void appendString(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  template <class T>
  void operator()(std::string_view key, const T& value, int flags = kNone) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (override_value_ != nullptr && key == override_key_) {
        Key(key);
        Value(*override_value_);
        return;
      }
    }
    if ((flags & kOmitEmpty) && IsEmpty(value)) return;
    Key(key);
    Value(value);
  }

  // Writes the text member `key` of this record with `value` instead of the
  // record's own field (the relay client fills the credential in this way,
  // without copying a request that may hold a piece).
  void Override(std::string_view key, const std::string* value) {
    override_key_ = key;
    override_value_ = value;
  }

  void Value(const std::string& s) { appendString(out_, s); }
  void Value(std::string_view s) { appendString(out_, s); }
  void Value(std::int64_t n);
  void Value(bool b) { out_ += b ? "true" : "false"; }
  void Value(const Bytes& b) { Value(std::span<const std::uint8_t>(b)); }
  void Value(std::span<const std::uint8_t> b);
  template <class T>
  void Value(const std::optional<T>& v) {
    if (!v) {
      out_ += "null";
    } else {
      Value(*v);
    }
  }
  template <class T>
  void Value(const std::vector<T>& list) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      Value(list[i]);
    }
    out_ += ']';
  }
  template <class T>
    requires std::is_class_v<T>
  void Value(const T& record) {
    std::string& out = out_;
    out += '{';
    Writer members(out);
    if constexpr (requires { record.Describe(members); }) {
      record.Describe(members);
    } else {
      // Describe only reads through the writer; the cast lets one member
      // function serve both directions.
      const_cast<T&>(record).Describe(members);
    }
    out += '}';
  }

 private:
  void Key(std::string_view key);

  static bool IsEmpty(const std::string& s) { return s.empty(); }
  static bool IsEmpty(std::string_view s) { return s.empty(); }
  static bool IsEmpty(const Bytes& b) { return b.empty(); }
  static bool IsEmpty(std::span<const std::uint8_t> b) { return b.empty(); }
  template <class T>
  static bool IsEmpty(const std::optional<T>& v) {
    return !v.has_value();
  }
  template <class T>
  static bool IsEmpty(const std::vector<T>& v) {
    return v.empty();
  }
  static bool IsEmpty(std::int64_t n) { return n == 0; }
  static bool IsEmpty(bool b) { return !b; }
  // A nested record is never left out.
  template <class T>
    requires std::is_class_v<T>
  static bool IsEmpty(const T&) {
    return false;
  }

  std::string& out_;
  bool first_ = true;
  std::string_view override_key_;
  const std::string* override_value_ = nullptr;
};

// Reads one parsed value into fields. The first type or base64 error sticks.
class Reader {
 public:
  Reader(const simdjson::dom::element& object, std::optional<Error>& error)
      : object_(object), error_(error) {}

  template <class T>
  void operator()(std::string_view key, T& field, int = kNone) {
    if (error_) return;
    ReadMember(key, [&](const simdjson::dom::element& el) { Read(el, field, key); });
  }

  // The error of a member whose text is not base64, for a reader of its
  // own (a piece decoded in place) to say it in the same words.
  static Error NotBase64(std::string_view where);

  // Value readers; `where` names the member for error messages.
  static void Read(const simdjson::dom::element& el, std::string& out, std::string_view where,
                   std::optional<Error>& error);
  static void Read(const simdjson::dom::element& el, std::int64_t& out, std::string_view where,
                   std::optional<Error>& error);
  static void Read(const simdjson::dom::element& el, bool& out, std::string_view where,
                   std::optional<Error>& error);
  static void Read(const simdjson::dom::element& el, Bytes& out, std::string_view where,
                   std::optional<Error>& error);
  template <class T>
  static void Read(const simdjson::dom::element& el, std::optional<T>& out, std::string_view where,
                   std::optional<Error>& error) {
    if (IsNull(el)) {
      out.reset();
      return;
    }
    out.emplace();
    Read(el, *out, where, error);
  }
  template <class T>
  static void Read(const simdjson::dom::element& el, std::vector<T>& out, std::string_view where,
                   std::optional<Error>& error) {
    out.clear();
    if (IsNull(el)) return;
    ForEachArrayElement(el, where, error, [&](const simdjson::dom::element& item) {
      out.emplace_back();
      Read(item, out.back(), where, error);
    });
  }
  template <class T>
    requires std::is_class_v<T>
  static void Read(const simdjson::dom::element& el, T& record, std::string_view where,
                   std::optional<Error>& error) {
    if (IsNull(el)) {
      record = T{};
      return;
    }
    if (!IsObject(el, where, error)) return;
    Reader members(el, error);
    record.Describe(members);
  }

 private:
  template <class T>
  void Read(const simdjson::dom::element& el, T& field, std::string_view key) {
    Read(el, field, key, error_);
  }

  template <class F>
  void ReadMember(std::string_view key, F&& read) {
    const simdjson::dom::element* el = Lookup(key);
    if (el != nullptr) read(*el);
  }
  const simdjson::dom::element* Lookup(std::string_view key);

  static bool IsNull(const simdjson::dom::element& el);
  static bool IsObject(const simdjson::dom::element& el, std::string_view where,
                       std::optional<Error>& error);
  template <class F>
  static void ForEachArrayElement(const simdjson::dom::element& el, std::string_view where,
                                  std::optional<Error>& error, F&& each);
  static std::size_t ArraySize(const simdjson::dom::element& el);
  static bool ArrayAt(const simdjson::dom::element& el, std::size_t i,
                      simdjson::dom::element& item);

  const simdjson::dom::element& object_;
  std::optional<Error>& error_;
  // Storage for the element found by Lookup (opaque to keep simdjson out of
  // this header).
  alignas(16) unsigned char found_[32];
};

// Parses `text` (must be one JSON value) and fills `out` through the visitor.
// Implemented in json.cpp for each top-level kind.
class Document {
 public:
  // Parses; `text` may be reused across calls.
  Status Parse(std::string_view text);
  // The same, reading a large text in place when its spare capacity allows.
  Status Parse(const std::string& text);
  const simdjson::dom::element& Root() const;
  ~Document();
  Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

template <class F>
void Reader::ForEachArrayElement(const simdjson::dom::element& el, std::string_view where,
                                 std::optional<Error>& error, F&& each) {
  std::size_t n = ArraySize(el);
  if (n == SIZE_MAX) {
    error = Error(fmt::format("json: {} is not an array", where));
    return;
  }
  alignas(16) unsigned char storage[32];
  auto* item = reinterpret_cast<simdjson::dom::element*>(storage);
  for (std::size_t i = 0; i < n && !error; ++i) {
    if (!ArrayAt(el, i, *item)) break;
    each(*item);
  }
}

}  // namespace json

// Compact JSON of a record (or list, or value).
template <class T>
std::string encodeJSON(const T& value) {
  std::string out;
  json::Writer w(out);
  w.Value(value);
  return out;
}

// The same, with the text member `key` of the top-level record written as
// `value`.
template <class T>
  requires std::is_class_v<T>
std::string encodeJSONOverriding(const T& record, std::string_view key, const std::string& value) {
  std::string out;
  out += '{';
  json::Writer members(out);
  members.Override(key, &value);
  const_cast<T&>(record).Describe(members);
  out += '}';
  return out;
}

namespace json {
template <class Text, class T>
Status Decode(const Text& text, T& out) {
  Document doc;
  if (auto st = doc.Parse(text); !st) return st;
  std::optional<Error> error;
  Reader::Read(doc.Root(), out, "value", error);
  if (error) return fail(*error);
  return {};
}
}  // namespace json

// Fills `out` from the JSON text. On error `out` may be partly filled.
template <class T>
Status decodeJSON(std::string_view text, T& out) {
  return json::Decode(text, out);
}
// The same for a std::string, which large bodies arrive in: parsed without
// a copy when the string has spare capacity for the parser's padding.
template <class S, class T>
  requires std::same_as<S, std::string>
Status decodeJSON(const S& text, T& out) {
  return json::Decode(text, out);
}

}  // namespace vrel
