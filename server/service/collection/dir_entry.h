#pragma once
// Directory entries as the file selection lists them, their modification times,
// and the two orders in which the selection visits them.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace service {

// One entry of a listed folder. Flag and time are those of the entry itself: a
// symbolic link is not followed, so it is never a folder.
struct DirEntry {
  std::string folder;  // the folder as it was given to the listing
  std::string name;    // the entry's name, bytes as stored
  bool is_dir = false;
};

// Every entry of `folder` except "." and "..", in ascending byte order of the
// names. A folder that cannot be listed (missing, not a folder, not readable)
// gives an empty list; nothing is logged. Any thread.
std::vector<DirEntry> ListDir(const std::string& folder);

// The entry's modification time, cut to the whole second (the selection
// compares nothing finer). Errors: "nil dir entry" for a null entry, or the
// failed metadata read as "lstat <path>: <reason>" (typically an entry removed
// after the listing). Any thread.
platform::Result<std::chrono::sys_seconds> dirEntryModTimeErr(
    const DirEntry* entry);

// The same reduced to the time, or nullopt when it cannot be read.
std::optional<std::chrono::sys_seconds> dirEntryModTime(const DirEntry* entry);

namespace detail {

// What both orders share: the entries and one sort key per entry, read once
// when the order is made and moved along with its entry. `Order` supplies
// Less. Built only for the two orders below (members in dir_entry.cpp).
template <class Order, class Key>
class KeyedOrder {
 public:
  std::size_t Len() const { return entries_.size(); }
  void Swap(std::size_t i, std::size_t j);
  // Sorts the entries in place by Less.
  void Sort();

 protected:
  KeyedOrder(std::vector<DirEntry>& entries, Key (*key_of)(const DirEntry&));

  std::vector<DirEntry>& entries_;
  std::vector<Key> keys_;
};

}  // namespace detail

// Order of the modification-time selection: entries whose time can be read
// first, newest first (equal seconds are equal); then the others in descending
// byte order of their names. Each time is read once, when the order is made.
class ByModTime
    : public detail::KeyedOrder<ByModTime,
                                std::optional<std::chrono::sys_seconds>> {
 public:
  explicit ByModTime(std::vector<DirEntry>& entries);
  bool Less(std::size_t i, std::size_t j) const;
};

// Order of the name-time selection: each name's key is the leftmost run of 14
// digits read as a UTC time and written as decimal seconds since 1970 (a run
// that is no valid time counts as the zero time; no run gives the empty text);
// entry i comes first when its key is greater in byte order. Newest first for
// stamps from 2001-09-09 on; names without a run come last.
class ByFileNameTime : public detail::KeyedOrder<ByFileNameTime, std::string> {
 public:
  explicit ByFileNameTime(std::vector<DirEntry>& entries);
  bool Less(std::size_t i, std::size_t j) const;
};

namespace detail {
// The sort key of one name under ByFileNameTime.
std::string FileNameTimeKey(const std::string& name);
}  // namespace detail

}  // namespace service
