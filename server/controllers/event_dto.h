#pragma once
// The body of the issue submission route.

#include <cstdint>
#include <tuple>

#include "platform/fields.h"

namespace controllers {

struct EventDto {
  std::int64_t Id = 0;  // the report's id

  static constexpr auto Fields() {
    return std::make_tuple(platform::MakeField("Id", "id", "", &EventDto::Id));
  }
};

}  // namespace controllers
