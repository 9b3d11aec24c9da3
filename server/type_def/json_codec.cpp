/*
 * Holds the out-of-line helpers of the JSON codec: error texts, the FlexibleInt reader, key
 * lookup, and two entry points that work on a whole text. WrongType and BadText fill
 * DecodeState::first only while it is still ok, so the first error in body order is the one kept.
 * A FlexibleInt failure sets stop instead, which ends decoding. Field names are joined from the
 * FieldPath chain only when an error text is built. DecodeJsonObject reads a tape and copies each
 * member's compact text, while FirstJsonValue cuts a text by scanning its bytes.
 */
#include "type_def/json_codec.h"

#include "platform/text.h"

namespace type_def::detail {
namespace {

// How the value at i is named in an error: its JSON type, and a number's
// literal.
std::string KindText(const JsonTape& tape, std::size_t i) {
  switch (tape.kind(i)) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kFalse:
    case JsonKind::kTrue:
      return "bool";
    case JsonKind::kNumber: {
      std::string_view lit = tape.text(i);
      // Caps the literal in the message: a 100-digit number shows its first 64 digits followed by
      // "...".
      constexpr std::size_t kMax = 64;
      if (lit.size() > kMax)
        return "number " + std::string(lit.substr(0, kMax)) + "...";
      return "number " + std::string(lit);
    }
    case JsonKind::kString:
      return "string";
    case JsonKind::kKey:
      return "key";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  return "value";
}

std::string Where(const FieldPath* path) {
  // A null path means the top-level value itself, not a field.
  return path == nullptr ? std::string("value") : "field " + PathText(path);
}

}  // namespace

std::string PathText(const FieldPath* path) {
  if (path == nullptr) return {};
  // Recursing to the root first puts names outer to inner: {parent={null,"Outer"},"Inner"} gives
  // "Outer.Inner".
  std::string parent = PathText(path->parent);
  if (parent.empty()) return std::string(path->name);
  return parent + "." + std::string(path->name);
}

void WrongType(DecodeState& st, std::size_t i, const FieldPath* path,
               const std::string& type) {
  // A later wrong type never replaces the recorded one, so the first error in body order is
  // returned.
  if (!st.first.ok()) return;
  st.first =
      platform::Error::Msg("json: cannot decode " + KindText(st.tape, i) +
                           " into " + Where(path) + " of type " + type);
}

void BadText(DecodeState& st, std::size_t i, const FieldPath* path,
             std::string_view type) {
  if (!st.first.ok()) return;
  st.first = platform::Error::Msg("json: cannot read " +
                                  QuoteForError(st.tape.text(i)) + " into " +
                                  Where(path) + " as " + std::string(type));
}

void DecodeFlexibleInt(DecodeState& st, std::size_t i, FlexibleInt& v,
                       const FieldPath* path) {
  const JsonTape& tape = st.tape;
  switch (tape.kind(i)) {
    case JsonKind::kNull:
      // A JSON null reads as zero, not as an error.
      v = FlexibleInt{0};
      return;
    case JsonKind::kNumber: {
      std::int64_t n = 0;
      if (ReadIntLiteral(tape.text(i), std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max(), n)) {
        v = FlexibleInt{n};
        return;
      }
      // A literal that ReadIntLiteral refuses falls through to the generic error below.
      break;
    }
    case JsonKind::kString: {
      std::int64_t n = 0;
      switch (ReadDecimalText(tape.text(i), n)) {
        case DecimalResult::kOk:
          v = FlexibleInt{n};
          return;
        case DecimalResult::kSyntax:
          // Unlike WrongType, this sets stop even when first already holds an error, and
          // DecodeJson returns stop in preference to first.
          st.stop = platform::Error::Msg(
              "json: " + Where(path) + ": cannot read " +
              QuoteForError(tape.text(i)) + " as a decimal integer");
          return;
        case DecimalResult::kRange:
          st.stop = platform::Error::Msg(
              "json: " + Where(path) + ": decimal integer " +
              QuoteForError(tape.text(i)) + " is out of range");
          return;
      }
      return;
    }
    default:
      break;
  }
  st.stop = platform::Error::Msg(
      "json: cannot decode " + KindText(tape, i) + " into " + Where(path) +
      " of type FlexibleInt (an integer or a text holding one)");
}

int FindKey(const std::string_view* keys, std::size_t count,
            std::string_view key) {
  // The exact pass runs before the case-insensitive one: with keys "id" and "ID", a body key "ID"
  // finds index 1, not 0.
  for (std::size_t k = 0; k < count; ++k) {
    if (keys[k] == key) return static_cast<int>(k);
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (platform::EqualsIgnoreCase(keys[k], key)) return static_cast<int>(k);
  }
  return -1;
}

}  // namespace type_def::detail

namespace type_def {

platform::Error DecodeJsonObject(std::string_view text,
                                 std::map<std::string, RawJson>& out) {
  using detail::JsonKind;
  try {
    detail::JsonTape tape;
    if (platform::Error err = tape.Parse(text); !err.ok()) return err;
    // A top-level null returns ok and leaves out untouched.
    if (tape.kind(0) == JsonKind::kNull) return {};
    if (tape.kind(0) != JsonKind::kObject) {
      return platform::Error::Msg("json: cannot decode " +
                                  detail::KindText(tape, 0) +
                                  " into value of type map");
    }
    // Members are gathered into a local map so that out changes only once the whole walk has
    // succeeded; a later duplicate key overwrites an earlier one.
    std::map<std::string, RawJson> members;
    const std::size_t end = tape.Next(0);
    // Token k is a key and k+1 is its value. Next(k+1) skips the value's whole subtree to reach
    // the next key, and end is one past the object's last token.
    for (std::size_t k = 1; k < end; k = tape.Next(k + 1)) {
      RawJson value;
      tape.AppendCompact(k + 1, value.text);
      members[std::string(tape.text(k))] = std::move(value);
    }
    // Merges into out: keys already in out that are absent from the body remain.
    for (auto& [key, value] : members) out[key] = std::move(value);
    return {};
  } catch (const std::exception& e) {
    return platform::Error::Msg(std::string("json: ") + e.what());
  } catch (...) {
    return platform::Error::Msg("json: decoding failed");
  }
}

std::string_view FirstJsonValue(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  // Empty or all-space text is returned whole, so the decoder reports the error.
  if (i == text.size()) return text;
  char first = text[i];
  if (first == '{' || first == '[' || first == '"') {
    // Containers end where their depth returns to zero, a text at its
    // closing quote; brackets inside texts do not count.
    int depth = 0;
    bool in_text = false;
    for (std::size_t k = i; k < text.size(); ++k) {
      char c = text[k];
      if (in_text) {
        if (c == '\\') {
          // Skips the escaped byte, so \" does not end the text.
          ++k;
        } else if (c == '"') {
          in_text = false;
          if (depth == 0) return text.substr(0, k + 1);
        }
      } else if (c == '"') {
        in_text = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Depth back at zero ends the value: for "[[1],2] x" the second ']' ends it, and any
        // leading spaces stay in the result.
        if (--depth <= 0) return text.substr(0, k + 1);
      }
    }
    // With no end found, the whole text is returned.
    return text;
  }
  // A number or a literal ends at the first byte that cannot continue it.
  std::size_t k = i;
  // For " 12}" the scan stops at '}' and returns " 12".
  while (k < text.size() && !is_space(text[k]) && text[k] != ',' &&
         text[k] != '{' && text[k] != '}' && text[k] != '[' && text[k] != ']' &&
         text[k] != '"') {
    ++k;
  }
  return text.substr(0, k);
}

}  // namespace type_def
