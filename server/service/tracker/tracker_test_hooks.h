#pragma once
// Test seams of the tracker client (service/tracker/tracker.h). Tests only; of
// the service only tracker_http.cpp includes this header, for the setters. Each
// installer holds for its scope and puts the previous state back when it ends;
// install them while no tracker call is running.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/scoped_test_hook.h"

namespace service {

namespace detail {

struct TrackerAddress {
  std::string base_url;
  std::string token;
};

// Installs `address` (nullopt: what conf/app.conf says) and returns the
// previous one. Prefer ScopedTrackerAddress.
std::optional<TrackerAddress> SetTrackerAddressForTest(
    std::optional<TrackerAddress> address);

// Installs `limit` (nullopt: the production limit) and returns the previous
// one. Prefer ScopedTrackerStallLimit.
std::optional<std::chrono::milliseconds> SetTrackerStallLimitForTest(
    std::optional<std::chrono::milliseconds> limit);

}  // namespace detail

// The tracker calls go to `base_url` with `token` instead of what
// tracker_base_url and tracker_token in conf/app.conf say (e.g. a fake tracker
// on the loopback). The "/"-appending rule of the configured address applies
// to `base_url` as well.
class ScopedTrackerAddress
    : public platform::ScopedTestHook<std::optional<detail::TrackerAddress>,
                                      &detail::SetTrackerAddressForTest> {
 public:
  ScopedTrackerAddress(std::string base_url, std::string token)
      : ScopedTestHook(
            detail::TrackerAddress{std::move(base_url), std::move(token)}) {}
};

// A transfer that makes no progress for `limit` is aborted, instead of after
// the production limit of 5 minutes.
class ScopedTrackerStallLimit
    : public platform::ScopedTestHook<std::optional<std::chrono::milliseconds>,
                                      &detail::SetTrackerStallLimitForTest> {
 public:
  explicit ScopedTrackerStallLimit(std::chrono::milliseconds limit)
      : ScopedTestHook(limit) {}
};

}  // namespace service
