#pragma once
// A JSON value kept as its compact text: the "any value" members of the records
// (the reply envelope's Data, the tracker's free-form members). The JSON codec
// writes the text verbatim and, when reading, stores the compact text of
// whatever value the body holds there.

#include <string>
#include <string_view>

namespace type_def {

struct RawJson {
  // Compact JSON text written by the codec (type_def::ToRawJson); empty means
  // null.
  std::string text;

  bool IsNull() const { return text.empty() || text == "null"; }
  // The JSON text ("null" when unset); also how log lines show the value.
  operator std::string_view()
      const {  // NOLINT: implicit so log calls print the text
    return text.empty() ? std::string_view("null") : std::string_view(text);
  }
  friend bool operator==(const RawJson& a, const RawJson& b) {
    return std::string_view(a) == std::string_view(b);
  }
};

}  // namespace type_def
