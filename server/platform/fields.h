#pragma once
// One field table per record. A record type R declares
//   static constexpr auto Fields() { return
//   std::make_tuple(platform::MakeField(...), ...); }
// listing its fields once, in declaration order. JSON, SQL, log text and TOML
// all walk that table; no other module lists a record's fields again.

#include <concepts>
#include <string_view>
#include <tuple>
#include <utility>

namespace platform {

template <class Owner, class T>
struct Field {
  using owner_type = Owner;
  using value_type = T;
  std::string_view name;    // field name, also the name in "%+v" text
  std::string_view json;    // JSON key
  std::string_view column;  // SQL column; empty when the field is not stored
  T Owner::*member;

  T& Get(Owner& r) const { return r.*member; }
  const T& Get(const Owner& r) const { return r.*member; }
};

template <class Owner, class T>
constexpr Field<Owner, T> MakeField(std::string_view name,
                                    std::string_view json,
                                    std::string_view column, T Owner::*member) {
  return Field<Owner, T>{name, json, column, member};
}

template <class R>
concept Record = requires {
  R::Fields();
};

// Calls fn(field) for every field of R, in declaration order.
template <Record R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, R::Fields());
}

template <Record R>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<decltype(R::Fields())>;
}

}  // namespace platform
