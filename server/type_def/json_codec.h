#pragma once
// The JSON codec of every record, driven by the records' field tables
// (platform/fields.h).
//
// Reading (DecodeJson):
//  - object keys are matched to the fields' JSON keys without regard to (ASCII)
//    case, an exact match first; a later key for the same field wins; unknown
//    keys are ignored;
//  - a null value sets the field to its zero value; a missing key leaves the
//    field as it is (decode into a fresh record to get zero values);
//  - a value of the wrong JSON type (a text for a number, a number with a
//    fraction or exponent or outside the field's range for an integer, ...) is
//    an error for that field only: the field keeps its value and the other
//    fields are still decoded; the first such error in body order is returned;
//  - a text that is not valid JSON sets nothing;
//  - a FlexibleInt takes a JSON integer, null (0), or a text holding a decimal
//    integer with white space around it; when it cannot be read, decoding ends
//    there: the fields before it in the body keep what they got, later ones are
//    not set, and that error is returned;
//  - a RawJson member takes any value as its compact text.
// Writing (EncodeJson): compact, object keys in field order, texts escaped with
// "<", ">" and "&" as \u003c, \u003e and \u0026; ill-formed UTF-8 in a text is
// written as U+FFFD.
//
// Supported member types: bool, the signed integers of 8 to 64 bits,
// std::string, FlexibleInt, RawJson, std::optional<T> (null when empty),
// std::vector<T>, nested records and types with a text form of their own
// (JsonTextType below: a JSON text that their reader refuses is an error for
// that field). No exception leaves DecodeJson, whatever
// the input. Any thread; no shared state.

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fields.h"
#include "platform/gate.h"
#include "platform/type_traits.h"
#include "type_def/dto.h"
#include "type_def/flexible_int.h"
#include "type_def/json_tape.h"
#include "type_def/json_text.h"
#include "type_def/raw_json.h"

namespace type_def {

namespace detail {

using platform::IsOptional;
using platform::IsVector;

// A list whose text grows by this much lets threads waiting for the
// process-wide gate run (platform::GateYield).
inline constexpr std::size_t kEncodeYieldBytes = 64 * 1024;

template <class T>
constexpr bool kIsInt = std::is_integral_v<T>&& std::is_signed_v<T> &&
                        !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// A member type written as a JSON text of its own form (a time stamp):
// `bool ReadJsonText(std::string_view)` takes a text or refuses it (leaving
// the value), `std::string JsonText() const` gives the text to write, and
// `kJsonTypeName` names the form in error texts.
template <class T>
concept JsonTextType = requires(T& t, const T& c, std::string_view s) {
  { t.ReadJsonText(s) } -> std::same_as<bool>;
  { c.JsonText() } -> std::convertible_to<std::string>;
  { T::kJsonTypeName } -> std::convertible_to<std::string_view>;
};

// Name of a member type in error texts.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, FlexibleInt>) {
    return "FlexibleInt";
  } else if constexpr (kIsInt<T>) {
    return "int" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return "any";
  } else if constexpr (JsonTextType<T>) {
    return std::string(T::kJsonTypeName);
  } else {
    return "object";
  }
}

// The chain of field names from the top record down to the field being decoded;
// turned into "Outer.Inner" text only when an error needs it.
struct FieldPath {
  const FieldPath* parent;
  std::string_view name;
};

std::string PathText(const FieldPath* path);

struct DecodeState {
  const JsonTape& tape;
  platform::Error first;  // first wrong-type error
  platform::Error stop;   // a FlexibleInt failure: nothing more is decoded
  bool stopped() const { return !stop.ok(); }
};

// Records the error of a value of the wrong JSON type, unless one is recorded
// already.
void WrongType(DecodeState& st, std::size_t i, const FieldPath* path,
               const std::string& type);
// Records the error of a JSON text that a JsonTextType member refuses, unless
// one is recorded already.
void BadText(DecodeState& st, std::size_t i, const FieldPath* path,
             std::string_view type);
// Reads a FlexibleInt from the value at i; on failure sets st.stop and leaves
// v.
void DecodeFlexibleInt(DecodeState& st, std::size_t i, FlexibleInt& v,
                       const FieldPath* path);
// Field index of a body key in a record's key list, or -1.
int FindKey(const std::string_view* keys, std::size_t count,
            std::string_view key);

template <platform::Record R>
constexpr auto JsonKeys() {
  return std::apply(
      [](const auto&... f) {
        return std::array<std::string_view, sizeof...(f)>{f.json...};
      },
      R::Fields());
}

template <class T>
void DecodeValue(DecodeState& st, std::size_t i, T& out, const FieldPath* path);

template <platform::Record R>
void DecodeRecord(DecodeState& st, std::size_t i, R& r, const FieldPath* path) {
  static constexpr auto kKeys = JsonKeys<R>();
  const JsonTape& tape = st.tape;
  std::size_t end = tape.Next(i);
  std::size_t k = i + 1;
  while (k < end && !st.stopped()) {
    std::size_t v = k + 1;  // the member's value follows its key
    int idx = FindKey(kKeys.data(), kKeys.size(), tape.text(k));
    if (idx >= 0) {
      int n = 0;
      platform::ForEachField<R>([&](const auto& f) {
        if (n++ == idx) {
          FieldPath here{path, f.name};
          DecodeValue(st, v, f.Get(r), &here);
        }
      });
    }
    k = tape.Next(v);
  }
}

template <class T>
void DecodeValue(DecodeState& st, std::size_t i, T& out,
                 const FieldPath* path) {
  const JsonTape& tape = st.tape;
  JsonKind kind = tape.kind(i);
  if constexpr (std::is_same_v<T, FlexibleInt>) {
    DecodeFlexibleInt(st, i, out, path);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out.text.clear();
    if (kind != JsonKind::kNull) tape.AppendCompact(i, out.text);
  } else if (kind == JsonKind::kNull) {
    out = T{};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (kind == JsonKind::kTrue || kind == JsonKind::kFalse) {
      out = kind == JsonKind::kTrue;
    } else {
      WrongType(st, i, path, TypeName<T>());
    }
  } else if constexpr (kIsInt<T>) {
    std::int64_t v = 0;
    if (kind == JsonKind::kNumber &&
        ReadIntLiteral(tape.text(i), std::numeric_limits<T>::min(),
                       std::numeric_limits<T>::max(), v)) {
      out = static_cast<T>(v);
    } else {
      WrongType(st, i, path, TypeName<T>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kind == JsonKind::kString) {
      out.assign(tape.text(i));
    } else {
      WrongType(st, i, path, TypeName<T>());
    }
  } else if constexpr (JsonTextType<T>) {
    if (kind != JsonKind::kString) {
      WrongType(st, i, path, TypeName<T>());
    } else if (!out.ReadJsonText(tape.text(i))) {
      BadText(st, i, path, T::kJsonTypeName);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    DecodeValue(st, i, *out, path);
  } else if constexpr (IsVector<T>::value) {
    if (kind != JsonKind::kArray) {
      WrongType(st, i, path, TypeName<T>());
      return;
    }
    out.clear();
    out.resize(tape.at(i).len);
    std::size_t end = tape.Next(i);
    std::size_t k = i + 1;
    for (std::size_t n = 0; k < end && !st.stopped(); ++n, k = tape.Next(k)) {
      DecodeValue(st, k, out[n], path);
    }
  } else if constexpr (platform::Record<T>) {
    if (kind == JsonKind::kObject) {
      DecodeRecord(st, i, out, path);
    } else {
      WrongType(st, i, path, TypeName<T>());
    }
  } else {
    static_assert(platform::Record<T>, "no JSON form for this member type");
  }
}

// Whether a record's JSON keys can be written as they stand (no byte that
// would be escaped), so the encoder copies them without a look.
constexpr bool PlainKey(std::string_view key) {
  for (char c : key) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        static_cast<unsigned char>(c) >= 0x80 || c == '"' || c == '\\' ||
        c == '<' || c == '>' || c == '&')
      return false;
  }
  return true;
}

template <platform::Record R>
constexpr bool kPlainKeys = [] {
  for (std::string_view key : JsonKeys<R>()) {
    if (!PlainKey(key)) return false;
  }
  return true;
}();

// An estimate of the encoded size of a value, to size the output buffer
// once: exact for plain texts and records, a bound for numbers; escapes come
// on top and make the buffer grow.
template <class T>
std::size_t EstimateSize(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return 5;
  } else if constexpr (std::is_same_v<T, FlexibleInt> || kIsInt<T>) {
    return 20;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return std::string_view(v).size();
  } else if constexpr (JsonTextType<T>) {
    return 32;  // a short text (an RFC 3339 time); more makes the buffer grow
  } else if constexpr (std::is_same_v<T, std::string> ||
                       std::is_same_v<T, std::string_view>) {
    return v.size() + 2;
  } else if constexpr (std::is_same_v<T, const char*>) {
    return std::char_traits<char>::length(v) + 2;
  } else if constexpr (IsOptional<T>::value) {
    return v ? EstimateSize(*v) : 4;
  } else if constexpr (IsVector<T>::value) {
    std::size_t n = 2 + v.size();
    for (const auto& e : v) n += EstimateSize(e);
    return n;
  } else if constexpr (platform::Record<T>) {
    std::size_t n = 2;
    platform::ForEachField<T>([&](const auto& f) {
      n += f.json.size() + 4 + EstimateSize(f.Get(v));
    });
    return n;
  } else {
    static_assert(platform::Record<T>, "no JSON form for this type");
  }
}

// Writes the key of a member of record R and its ':', after a ',' unless it is
// the first member.
template <platform::Record R>
void PutMemberKey(JsonWriter& w, std::string_view key, bool first) {
  if constexpr (kPlainKeys<R>) {
    char* d = w.Room(key.size() + 4);
    std::size_t k = 0;
    if (!first) d[k++] = ',';
    d[k++] = '"';
    std::memcpy(d + k, key.data(), key.size());
    k += key.size();
    d[k++] = '"';
    d[k++] = ':';
    w.Advance(k);
  } else {
    if (!first) w.Put(',');
    PutJsonString(w, key);
    w.Put(':');
  }
}

template <class T>
void EncodeValue(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Put(v ? std::string_view("true") : std::string_view("false"));
  } else if constexpr (std::is_same_v<T, FlexibleInt>) {
    w.PutInt(ToInt64(v));
  } else if constexpr (kIsInt<T>) {
    w.PutInt(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    w.Put(std::string_view(v));
  } else if constexpr (JsonTextType<T>) {
    PutJsonString(w, v.JsonText());
  } else if constexpr (std::is_same_v<T, std::string> ||
                       std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, const char*>) {
    PutJsonString(w, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      EncodeValue(w, *v);
    } else {
      w.Put("null");
    }
  } else if constexpr (IsVector<T>::value) {
    w.Put('[');
    bool first = true;
    std::size_t yielded_at = w.size();
    for (const auto& e : v) {
      if (!first) w.Put(',');
      first = false;
      // A large list is a long computation: threads waiting for the gate run
      // after every block of its text.
      if (w.size() - yielded_at >= kEncodeYieldBytes) {
        platform::GateYield();
        yielded_at = w.size();
      }
      EncodeValue(w, e);
    }
    w.Put(']');
  } else if constexpr (platform::Record<T>) {
    w.Put('{');
    bool first = true;
    platform::ForEachField<T>([&](const auto& f) {
      PutMemberKey<T>(w, f.json, first);
      first = false;
      EncodeValue(w, f.Get(v));
    });
    w.Put('}');
  } else {
    static_assert(platform::Record<T>, "no JSON form for this type");
  }
}

// Writes the envelope {Code: code, Data: ..., Msg: msg} as EncodeJson writes a
// CommonRes, with `put_data(w)` writing the value of Data in its place.
template <class PutData>
void PutCommonRes(JsonWriter& w, std::int16_t code, std::string_view msg,
                  PutData&& put_data) {
  const CommonRes envelope{code, {}, std::string(msg)};
  w.Put('{');
  bool first = true;
  platform::ForEachField<CommonRes>([&](const auto& f) {
    PutMemberKey<CommonRes>(w, f.json, first);
    first = false;
    using V = typename std::decay_t<decltype(f)>::value_type;
    // Data is the envelope's one RawJson member.
    if constexpr (std::is_same_v<V, RawJson>) {
      put_data(w);
    } else {
      EncodeValue(w, f.Get(envelope));
    }
  });
  w.Put('}');
}

}  // namespace detail

// Decodes the JSON text into out following the reading rules at the top of this
// file. Returns ok, or the error text the handlers log: "json: ..." with the
// field's name, e.g.
//   json: cannot decode number 300 into field Source of type int8
//   json: field ReportId: cannot read "12abc" as a decimal integer
// Never throws.
template <class T>
platform::Error DecodeJson(std::string_view text, T& out) {
  try {
    detail::JsonTape tape;
    if (platform::Error err = tape.Parse(text); !err.ok()) return err;
    detail::DecodeState st{tape, {}, {}};
    detail::DecodeValue(st, 0, out, nullptr);
    return st.stopped() ? st.stop : st.first;
  } catch (const std::exception& e) {
    return platform::Error::Msg(std::string("json: ") + e.what());
  } catch (...) {
    return platform::Error::Msg("json: decoding failed");
  }
}

// Decodes a JSON object into `out`: each key exactly as written (a later key
// wins) to its value's compact JSON text. A JSON null sets nothing and is no
// error. Returns the parse error ("json: ...") when the text is not valid
// JSON, or "json: cannot decode <type> into value of type map" when its value
// is not an object; `out` is then left as it was. Never throws.
platform::Error DecodeJsonObject(std::string_view text,
                                 std::map<std::string, RawJson>& out);

// The first JSON value of `text` after white space, as a stream decoder reads
// it: the bytes up to the end of that value, whatever follows. The whole text
// when the value does not end (so that decoding reports the error).
std::string_view FirstJsonValue(std::string_view text);

// DecodeJson of the first JSON value of `text` only: what follows it is not
// examined (a reply body read the way a stream decoder reads it).
template <class T>
platform::Error DecodeFirstJson(std::string_view text, T& out) {
  return DecodeJson(FirstJsonValue(text), out);
}

// The compact JSON text of a value (a record, a list, a text, a number, a bool,
// RawJson). A list whose text runs past 64 KiB gives waiting threads a turn at
// the process-wide gate (platform/gate.h) every 64 KiB, so encode such a list
// only where no other lock is held, unless the gate was given up first.
template <class T>
std::string EncodeJson(const T& v) {
  std::string out;
  {
    detail::JsonWriter w(out, detail::EstimateSize(v));
    detail::EncodeValue(w, v);
  }
  return out;
}

// A value as a RawJson member, e.g. for CommonRes::Data.
template <class T>
RawJson ToRawJson(const T& v) {
  return RawJson{EncodeJson(v)};
}

// The envelope of a reply carrying data (a record, a list of records, a bool, a
// number...).
template <class T>
CommonRes CommonResWithData(std::int16_t code, const T& data,
                            std::string msg = {}) {
  return CommonRes{code, ToRawJson(data), std::move(msg)};
}

// The compact JSON text of the envelope of CommonResWithData(code, data, msg),
// built in one pass: `data` is written straight into the text at the place of
// Data, in the one buffer sized from the estimate of the whole reply, so a
// reply of thousands of rows is neither copied nor grown piece by piece.
template <class T>
std::string EncodeCommonRes(std::int16_t code, const T& data,
                            std::string_view msg = {}) {
  std::string out;
  {
    detail::JsonWriter w(
        out, detail::EstimateSize(CommonRes{code, {}, std::string(msg)}) +
                 detail::EstimateSize(data));
    detail::PutCommonRes(w, code, msg, [&](detail::JsonWriter& w) {
      detail::EncodeValue(w, data);
    });
  }
  return out;
}

}  // namespace type_def
