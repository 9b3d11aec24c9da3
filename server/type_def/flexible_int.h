#pragma once
// A 64-bit signed integer that a client may send either as a JSON number or as
// a JSON text holding a decimal integer ("12", " 12 "). An enum so that it
// stays a distinct type for the JSON codec while log calls still print it as
// its number.

#include <cstdint>

namespace type_def {

enum class FlexibleInt : std::int64_t {};

// The integer held.
constexpr std::int64_t ToInt64(FlexibleInt v) {
  return static_cast<std::int64_t>(v);
}

}  // namespace type_def
