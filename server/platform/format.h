#pragma once
// The message rules of every log call: a first value and further values
// become one text.
//
//  - first value a text, no further values: the text unchanged ("%" stays);
//  - first value a text without "%": " %v" appended once per further value,
//    then expanded;
//  - first value a text with "%": the text is a printf-style format;
//  - first value not a text: its "%v" form (a "%" in it stays as written),
//    then " %v" per further value, then expanded.
//
// Verbs: %v (default form), %+v (records as {Name:value ...}), %w (an Error's
// text, for error texts built with this formatter), %s %d %f %e %g %t %q %x %X
// %c with the flags "+-# 0", width and precision. Default forms: texts without
// quotes, numbers in decimal, true/false, an Error as its text (<nil> when
// ok), nullptr/nullopt as <nil>, a record as {v1 v2 ...}, a pointer to a
// record as &{...}, a list as [a b ...], a duration as 1h2m3.5s. Mismatches
// are written like "%!d(string=abc)", a missing value as "%!v(MISSING)", extra
// values as "%!(EXTRA type=value, ...)".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"
#include "platform/fields.h"
#include "platform/text.h"
#include "platform/type_traits.h"

namespace platform {

// One further value, already turned into its texts and numbers.
struct FmtArg {
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kNil, kError, kOther };
  Kind kind = Kind::kOther;
  std::string text;       // "%v" form
  std::string plus_text;  // "%+v" form
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string type;  // type name used in mismatch texts
};

// Duration text: zero is "0s"; under a second one unit, "ns", "µs" or "ms",
// with a decimal fraction ("850ms", "1.2µs"); from a second on hours, minutes
// and seconds, leading zero units left out ("1.5s", "1m2.5s", "2h0m0s").
// Fractions carry no trailing zeros; a negative duration gets a "-".
std::string DurationText(std::chrono::nanoseconds d);

// Expands a printf-style format with already converted values.
std::string ExpandFormat(std::string_view format,
                         const std::vector<FmtArg>& args);

// Shortest decimal form of a float as "%v" writes it.
std::string FloatText(double v);

template <class T>
void AppendValue(std::string& out, const T& v, bool plus);

namespace detail {

template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view> &&
                         !std::is_same_v<std::decay_t<T>, std::nullptr_t>;

template <class T>
std::string IntTypeName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  if constexpr (std::is_signed_v<T>)
    return "int" + std::to_string(sizeof(T) * 8);
  return "uint" + std::to_string(sizeof(T) * 8);
}

inline std::string EscapePercent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

template <Record R>
void AppendRecord(std::string& out, const R& r, bool plus) {
  out += '{';
  bool first = true;
  ForEachField<R>([&](const auto& f) {
    if (!first) out += ' ';
    first = false;
    if (plus) {
      out += f.name;
      out += ':';
    }
    AppendValue(out, f.Get(r), plus);
  });
  out += '}';
}

}  // namespace detail

// Appends the "%v" ("%+v" when plus) form of v.
template <class T>
void AppendValue(std::string& out, const T& v, bool plus) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, std::nullptr_t> ||
                       std::is_same_v<D, std::nullopt_t>) {
    out += "<nil>";
  } else if constexpr (detail::kIsText<D>) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
      if (v == nullptr) return;  // a null C string reads as the empty text
    }
    out += std::string_view(v);
  } else if constexpr (std::is_integral_v<D>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    out += FloatText(static_cast<double>(v));
  } else if constexpr (std::is_enum_v<D>) {
    out += std::to_string(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_same_v<D, Error>) {
    out += v.ok() ? std::string("<nil>") : v.text();
  } else if constexpr (IsDuration<D>::value) {
    out +=
        DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (IsOptional<D>::value) {
    if (v) {
      AppendValue(out, *v, plus);
    } else {
      out += "<nil>";
    }
  } else if constexpr (IsVector<D>::value) {
    out += '[';
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k) out += ' ';
      AppendValue(out, v[k], plus);
    }
    out += ']';
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) {
      out += "<nil>";
    } else {
      out += '&';
      AppendValue(out, *v, plus);
    }
  } else if constexpr (Record<D>) {
    detail::AppendRecord(out, v, plus);
  } else {
    static_assert(Record<D>, "no text form for this type");
  }
}

template <class T>
std::string ValueText(const T& v, bool plus = false) {
  std::string s;
  AppendValue(s, v, plus);
  return s;
}

// ValueText for a log line when the value holds outside text (a client's
// request, a record built from one): control characters escaped, so that the
// value cannot start a line of its own.
template <class T>
std::string LoggedValueText(const T& v) {
  return EscapeControlChars(ValueText(v));
}

template <class T>
FmtArg MakeFmtArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  a.text = ValueText(v, false);
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::kBool;
    a.b = v;
    a.type = "bool";
    a.plus_text = a.text;
  } else if constexpr (std::is_same_v<D, std::nullptr_t> ||
                       std::is_same_v<D, std::nullopt_t>) {
    a.kind = FmtArg::Kind::kNil;
    a.type = "<nil>";
    a.plus_text = a.text;
  } else if constexpr (detail::kIsText<D>) {
    a.kind = FmtArg::Kind::kString;
    a.type = "string";
    a.plus_text = a.text;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = v;
    a.type = detail::IntTypeName<D>();
    a.plus_text = a.text;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::kUint;
    a.u = v;
    a.type = detail::IntTypeName<D>();
    a.plus_text = a.text;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::kFloat;
    a.f = v;
    a.type = sizeof(D) == 4 ? "float32" : "float64";
    a.plus_text = a.text;
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = v.ok() ? FmtArg::Kind::kNil : FmtArg::Kind::kError;
    a.type = "error";
    a.plus_text = a.text;
  } else {
    a.kind = FmtArg::Kind::kOther;
    a.type = "value";
    a.plus_text = ValueText(v, true);
  }
  return a;
}

// The message of a log call (rules at the top of this file).
template <class First, class... Args>
std::string FormatMessage(const First& first, const Args&... args) {
  std::string format;
  if constexpr (detail::kIsText<First>) {
    const std::string text = ValueText(first);
    std::string_view t(text);
    if constexpr (sizeof...(Args) == 0) {
      return std::string(t);
    } else {
      format.assign(t);
      if (t.find('%') != std::string_view::npos) {
        return ExpandFormat(format, {MakeFmtArg(args)...});
      }
    }
  } else {
    format = ValueText(first);
    if constexpr (sizeof...(Args) == 0) {
      return format;
    } else {
      // The value is written as its text: a "%" in it is no verb.
      format = detail::EscapePercent(format);
    }
  }
  if constexpr (sizeof...(Args) > 0) {
    for (std::size_t k = 0; k < sizeof...(Args); ++k) format += " %v";
    return ExpandFormat(format, {MakeFmtArg(args)...});
  }
}

}  // namespace platform
