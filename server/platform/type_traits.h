#pragma once
// Type tests shared by the message formatter and the JSON codec, which both
// walk record members by their kind.

#include <chrono>
#include <optional>
#include <type_traits>
#include <vector>

namespace platform {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

}  // namespace platform
