#pragma once
// Test seams of the tracker client (service/tracker.h). Each installer holds
// for its scope and puts the previous state back when it ends; install them
// while no tracker call is running.

#include <chrono>
#include <optional>
#include <string>

namespace service {

namespace detail {
struct TrackerAddress {
  std::string base_url;
  std::string token;
};
}  // namespace detail

// The tracker calls go to `base_url` with `token` instead of what
// tracker_base_url and tracker_token in conf/app.conf say (e.g. a fake tracker
// on the loopback). The "/"-appending rule of the configured address applies
// to `base_url` as well.
class ScopedTrackerAddress {
 public:
  ScopedTrackerAddress(std::string base_url, std::string token);
  ~ScopedTrackerAddress();
  ScopedTrackerAddress(const ScopedTrackerAddress&) = delete;
  ScopedTrackerAddress& operator=(const ScopedTrackerAddress&) = delete;

 private:
  std::optional<detail::TrackerAddress> previous_;
};

// A transfer that makes no progress for `limit` is aborted, instead of after
// the production limit of 5 minutes.
class ScopedTrackerStallLimit {
 public:
  explicit ScopedTrackerStallLimit(std::chrono::milliseconds limit);
  ~ScopedTrackerStallLimit();
  ScopedTrackerStallLimit(const ScopedTrackerStallLimit&) = delete;
  ScopedTrackerStallLimit& operator=(const ScopedTrackerStallLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

}  // namespace service
