/*
 * Turns values into JSON text and reads parsed JSON back into fields. For output, the Writer
 * methods append to one string owned by the caller. For input, Document parses with simdjson,
 * using the thread's kept parser when it is free, and Reader looks members up in the resulting
 * tree and converts them by type. Elements point into the parser's memory, so a Document must
 * outlive the reads made from its root.
 */
#include "base/json.h"

#include <cstring>
#include <memory>
#include <new>

#include <simdjson.h>

#include "base/quote.h"

namespace vrel::json {
namespace {

// The header reserves 32 raw bytes aligned to 16 for an element, in Reader::found_ and in
// ForEachArrayElement; the build stops here if simdjson's type outgrows that.
static_assert(sizeof(simdjson::dom::element) <= 32);
static_assert(alignof(simdjson::dom::element) <= 16);

}  // namespace

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy runs of plain ASCII in one go.
    std::size_t run = i;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      // These bytes end a run: controls, the quote and the backslash need escaping, and bytes from
      // 0x80 up need their UTF-8 checked.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::uint32_t cp;
      std::size_t n = decodeUTF8(s, i, cp);
      // A malformed sequence costs one byte and yields one U+FFFD, then decoding resumes at the
      // next byte, so valid text after it survives.
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    ++i;
  }
  out += '"';
}

// The key is not escaped, so it must hold no quote, backslash or control character. The comma
// depends on first_, which is why a nested record gets a Writer of its own.
void Writer::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += '"';
  out_ += key;  // keys are fixed ASCII identifiers
  out_ += "\":";
}

void Writer::Value(std::int64_t n) { fmt::format_to(std::back_inserter(out_), "{}", n); }

void Writer::Value(std::span<const std::uint8_t> b) {
  if (b.empty()) {
    out_ += "null";
    return;
  }
  // Room for the text and what usually follows, so a piece-sized member
  // does not make the string double (and copy) its whole content.
  out_.reserve(out_.size() + (b.size() + 2) / 3 * 4 + 256);
  out_ += '"';
  appendBase64(out_, b.data(), b.size());
  out_ += '"';
}

// Returns null when the value is not an object or lacks the key, and the field then keeps what it
// held. The result lives in found_, so the next Lookup on this Reader overwrites it; nested
// records are read through their own Reader.
const simdjson::dom::element* Reader::Lookup(std::string_view key) {
  simdjson::dom::object obj;
  if (object_.get_object().get(obj) != simdjson::SUCCESS) return nullptr;
  simdjson::dom::element el;
  if (obj.at_key(key).get(el) != simdjson::SUCCESS) return nullptr;
  auto* slot = new (found_) simdjson::dom::element(el);
  return slot;
}

bool Reader::IsNull(const simdjson::dom::element& el) { return el.is_null(); }

bool Reader::IsObject(const simdjson::dom::element& el, std::string_view where,
                      std::optional<Error>& error) {
  if (el.is_object()) return true;
  error = Error(fmt::format("json: {} is not an object", where));
  return false;
}

std::size_t Reader::ArraySize(const simdjson::dom::element& el) {
  simdjson::dom::array arr;
  // SIZE_MAX marks a value that is not an array, since 0 is a valid size for an empty one.
  if (el.get_array().get(arr) != simdjson::SUCCESS) return SIZE_MAX;
  return arr.size();
}

bool Reader::ArrayAt(const simdjson::dom::element& el, std::size_t i,
                     simdjson::dom::element& item) {
  simdjson::dom::array arr;
  if (el.get_array().get(arr) != simdjson::SUCCESS) return false;
  return arr.at(i).get(item) == simdjson::SUCCESS;
}

void Reader::Read(const simdjson::dom::element& el, std::string& out, std::string_view where,
                  std::optional<Error>& error) {
  if (el.is_null()) {
    out.clear();
    return;
  }
  std::string_view v;
  if (el.get_string().get(v) != simdjson::SUCCESS) {
    error = Error(fmt::format("json: {} is not a string", where));
    return;
  }
  out.assign(v);
}

void Reader::Read(const simdjson::dom::element& el, std::int64_t& out, std::string_view where,
                  std::optional<Error>& error) {
  if (el.is_null()) {
    out = 0;
    return;
  }
  // No conversion from other number forms: 1.0 is refused as a double, and 9223372036854775808 as
  // one past the largest int64.
  if (el.get_int64().get(out) != simdjson::SUCCESS) {
    error = Error(fmt::format("json: {} is not a 64-bit integer", where));
  }
}

void Reader::Read(const simdjson::dom::element& el, bool& out, std::string_view where,
                  std::optional<Error>& error) {
  if (el.is_null()) {
    out = false;
    return;
  }
  if (el.get_bool().get(out) != simdjson::SUCCESS) {
    error = Error(fmt::format("json: {} is not a boolean", where));
  }
}

void Reader::Read(const simdjson::dom::element& el, Bytes& out, std::string_view where,
                  std::optional<Error>& error) {
  if (el.is_null()) {
    out.clear();
    return;
  }
  std::string_view v;
  if (el.get_string().get(v) != simdjson::SUCCESS) {
    error = Error(fmt::format("json: {} is not a string", where));
    return;
  }
  if (!decodeBase64(v, out)) {
    error = NotBase64(where);
  }
}

Error Reader::NotBase64(std::string_view where) {
  return Error(fmt::format("json: {} is not valid base64", where));
}

// Parsing a piece record touches buffers the size of the record (the
// padded copy of the text, the unescaped strings). A fresh parser per
// document would fault all of that memory in again every time, so each
// thread keeps one parser for documents up to kKeptCapacity and lends it
// to one Document at a time.
namespace {

// 32 << 20 is 33,554,432 bytes.
constexpr std::size_t kKeptCapacity = std::size_t{32} << 20;

struct ParserSlot {
  simdjson::dom::parser parser;
  // Set while a Document holds the parser, because a second parse would overwrite the tree the
  // first is still reading.
  bool lent = false;
};
thread_local ParserSlot kept_parser;

}  // namespace

struct Document::Impl {
  simdjson::dom::parser* parser = nullptr;
  std::unique_ptr<simdjson::dom::parser> own;
  simdjson::dom::element root;

  // A Document created while another on this thread holds the kept parser gets a private one.
  Impl() {
    if (!kept_parser.lent) {
      kept_parser.lent = true;
      parser = &kept_parser.parser;
    } else {
      own = std::make_unique<simdjson::dom::parser>();
      parser = own.get();
    }
  }
  ~Impl() {
    // With a private parser the slot still belongs to another Document, so its flag must stay set.
    // The slot is thread-local, so a Document has to be destroyed on the thread that created it.
    if (own) return;
    // Swapping in a new parser frees the large buffers, so one huge document does not pin its
    // memory for the thread's lifetime.
    if (kept_parser.parser.capacity() > kKeptCapacity) kept_parser.parser = simdjson::dom::parser();
    kept_parser.lent = false;
  }
};

Document::Document() : impl_(new Impl) {}
Document::~Document() { delete impl_; }

namespace {

Status Parsed(simdjson::error_code err) {
  if (err != simdjson::SUCCESS) return failf("json: {}", simdjson::error_message(err));
  return {};
}

}  // namespace

Status Document::Parse(std::string_view text) {
  // The true lets simdjson copy the text into a padded buffer of its own, so the view needs no
  // readable bytes past its end.
  return Parsed(impl_->parser->parse(text.data(), text.size(), true).get(impl_->root));
}

Status Document::Parse(const std::string& text) {
  // Parsed in place when the string's own capacity covers the parser's
  // padding, saving a copy of the whole text.
  return Parsed(impl_->parser->parse(text).get(impl_->root));
}

// Valid until the next Parse or the Document's destruction.
const simdjson::dom::element& Document::Root() const { return impl_->root; }

}  // namespace vrel::json
