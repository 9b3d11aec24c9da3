#include "type_def/json_tape.h"

#include <charconv>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "type_def/json_text.h"

namespace type_def::detail {

// Receives the parser's events and appends tokens; containers are closed
// through a stack of their open token indices.
class TapeBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit TapeBuilder(JsonTape& tape) : tape_(tape) {}

  bool null() { return Scalar(JsonKind::kNull); }
  bool boolean(bool v) {
    return Scalar(v ? JsonKind::kTrue : JsonKind::kFalse);
  }
  bool number_integer(number_integer_t v) { return Number(v); }
  bool number_unsigned(number_unsigned_t v) { return Number(v); }
  bool number_float(number_float_t, const string_t& literal) {
    return Text(JsonKind::kNumber, literal);
  }
  bool string(string_t& s) { return Text(JsonKind::kString, s); }
  bool binary(binary_t&) { return Fail("json: binary values are not JSON"); }
  bool key(string_t& s) {
    if (!open_.empty()) ++tape_.tokens_[open_.back()].len;
    return Text(JsonKind::kKey, s, /*counts=*/false);
  }
  bool start_object(std::size_t) { return Open(JsonKind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(JsonKind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) {
    // The library's text begins with "[json.exception.parse_error.101] "; keep
    // what follows.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      std::size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    constexpr std::size_t kMax =
        300;  // the last token read may be as long as the body
    std::string msg = "json: ";
    if (what.size() > kMax) {
      std::size_t n = kMax;
      while (n > 0 && (static_cast<unsigned char>(what[n]) & 0xC0) == 0x80) --n;
      msg.append(what.substr(0, n));
      msg += "...";
    } else {
      msg.append(what);
    }
    std::string repaired;
    if (RepairUtf8(msg, repaired)) msg = std::move(repaired);
    return Fail(std::move(msg));
  }

  const std::string& error() const { return error_; }
  bool failed() const { return failed_; }

 private:
  bool Fail(std::string msg) {
    if (!failed_) error_ = std::move(msg);
    failed_ = true;
    return false;
  }
  void Count() {
    // Object members are counted at their key.
    if (!open_.empty() &&
        tape_.tokens_[open_.back()].kind == JsonKind::kArray) {
      ++tape_.tokens_[open_.back()].len;
    }
  }
  bool Scalar(JsonKind k) {
    Count();
    tape_.tokens_.push_back(JsonToken{0, 0, k});
    return true;
  }
  template <class Int>
  bool Number(Int v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return Text(JsonKind::kNumber, std::string_view(buf, r.ptr - buf));
  }
  bool Text(JsonKind k, std::string_view s, bool counts = true) {
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
      return Fail("json: string longer than 4 GiB");
    }
    if (counts) Count();
    tape_.tokens_.push_back(JsonToken{tape_.store_.size(),
                                      static_cast<std::uint32_t>(s.size()), k});
    tape_.store_.append(s);
    return true;
  }
  bool Open(JsonKind k) {
    Count();
    open_.push_back(tape_.tokens_.size());
    tape_.tokens_.push_back(JsonToken{0, 0, k});
    return true;
  }
  bool Close() {
    if (open_.empty()) return Fail("json: unbalanced container");
    tape_.tokens_[open_.back()].pos = tape_.tokens_.size();
    open_.pop_back();
    return true;
  }

  JsonTape& tape_;
  std::vector<std::size_t> open_;
  std::string error_;
  bool failed_ = false;
};

platform::Error JsonTape::Parse(std::string_view text) {
  tokens_.clear();
  store_.clear();
  try {
    // Ill-formed UTF-8 inside a text is read as U+FFFD, so a client that sends
    // a stray Latin-1 byte loses that character, not the whole request.
    std::string repaired;
    if (RepairUtf8(text, repaired)) text = repaired;
    TapeBuilder builder(*this);
    bool ok = nlohmann::json::sax_parse(
        text.data(), text.data() + text.size(), &builder,
        nlohmann::json::input_format_t::json,
        /*strict=*/true, /*ignore_comments=*/false);
    if (ok && !builder.failed()) return {};
    std::string msg =
        builder.failed() ? builder.error() : std::string("json: parse failed");
    tokens_.clear();
    store_.clear();
    return platform::Error::Msg(std::move(msg));
  } catch (const std::exception& e) {
    tokens_.clear();
    store_.clear();
    return platform::Error::Msg(std::string("json: ") + e.what());
  } catch (...) {
    tokens_.clear();
    store_.clear();
    return platform::Error::Msg("json: parse failed");
  }
}

void JsonTape::AppendCompact(std::size_t i, std::string& out) const {
  // Walks the value's tokens in order; the stack holds the end index of each
  // open container and whether it is an object, to place commas, colons and
  // closing brackets.
  struct Open {
    std::size_t end;
    bool object;
    bool first;
  };
  std::vector<Open> open;
  std::size_t stop = Next(i);
  std::size_t k = i;
  auto close_finished = [&] {
    while (!open.empty() && k == open.back().end) {
      out += open.back().object ? '}' : ']';
      open.pop_back();
    }
  };
  while (k < stop) {
    const JsonToken& t = tokens_[k];
    if (!open.empty()) {
      Open& o = open.back();
      // In an object the comma goes before the key, never before the value.
      if (!(o.object && t.kind != JsonKind::kKey)) {
        if (!o.first) out += ',';
        o.first = false;
      }
    }
    switch (t.kind) {
      case JsonKind::kNull:
        out += "null";
        break;
      case JsonKind::kFalse:
        out += "false";
        break;
      case JsonKind::kTrue:
        out += "true";
        break;
      case JsonKind::kNumber:
        out += text(k);
        break;
      case JsonKind::kString:
        AppendJsonString(out, text(k));
        break;
      case JsonKind::kKey:
        AppendJsonString(out, text(k));
        out += ':';
        break;
      case JsonKind::kArray:
      case JsonKind::kObject:
        out += t.kind == JsonKind::kArray ? '[' : '{';
        open.push_back(Open{static_cast<std::size_t>(t.pos),
                            t.kind == JsonKind::kObject, true});
        break;
    }
    ++k;
    close_finished();
  }
}

}  // namespace type_def::detail
