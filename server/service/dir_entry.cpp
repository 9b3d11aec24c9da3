/*
 * Lists a folder's entries and puts them in order for callers. ListDir returns the entries sorted
 * by name. ByModTime orders them newest first by modification time, and ByFileNameTime orders them
 * by a 14-digit timestamp in the name. Each sorter works on the caller's vector by reference and
 * computes one key per entry when it is built, so an entry must not be added or moved between
 * construction and Sort.
 */
#include "service/dir_entry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>

#include "platform/path.h"
#include "platform/timefmt.h"
#include "service/time_stamp.h"

namespace service {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Applies the permutation `order` (new position -> old index) to `items`.
template <class T>
void Permute(std::vector<T>& items, const std::vector<std::size_t>& order) {
  // `order` must hold each old index exactly once, since every item is moved out of `items`.
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t k : order) sorted.push_back(std::move(items[k]));
  items = std::move(sorted);
}

// Less reads keys at their original positions, so the indices are sorted first. Entries and keys
// are then both moved by that one permutation, which keeps them paired.
template <class Order>
void SortBy(Order& order, std::size_t n, std::vector<DirEntry>& entries,
            auto& keys) {
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  std::sort(idx.begin(), idx.end(),
            [&](std::size_t a, std::size_t b) { return order.Less(a, b); });
  Permute(entries, idx);
  Permute(keys, idx);
}

}  // namespace

std::vector<DirEntry> ListDir(const std::string& folder) {
  std::vector<DirEntry> entries;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return entries;
  while (dirent* d = ::readdir(dir.get())) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    // Some file systems leave d_type unset; lstat then decides, so a symlink to a folder or a
    // failed lstat counts as not a folder.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string path = platform::JoinPath({folder, name});
      is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{folder, std::move(name), is_dir});
  }
  // readdir gives no fixed order; sorting by name makes the result repeatable.
  std::sort(
      entries.begin(), entries.end(),
      [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

platform::Result<std::chrono::sys_seconds> dirEntryModTimeErr(
    const DirEntry* entry) {
  if (entry == nullptr) return platform::Error::Msg("nil dir entry");
  std::string path = platform::JoinPath({entry->folder, entry->name});
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return platform::Error::FromErrno("lstat " + path, errno);
  }
  // Only whole seconds are kept; sub-second differences compare equal.
  return std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
}

std::optional<std::chrono::sys_seconds> dirEntryModTime(const DirEntry* entry) {
  auto t = dirEntryModTimeErr(entry);
  if (!t.ok()) return std::nullopt;
  return *t;
}

ByModTime::ByModTime(std::vector<DirEntry>& entries) : entries_(entries) {
  times_.reserve(entries.size());
  for (const DirEntry& e : entries) times_.push_back(dirEntryModTime(&e));
}

void ByModTime::Swap(std::size_t i, std::size_t j) {
  std::swap(entries_[i], entries_[j]);
  std::swap(times_[i], times_[j]);
}

bool ByModTime::Less(std::size_t i, std::size_t j) const {
  const auto& a = times_[i];
  const auto& b = times_[j];
  // Entries with a time come before those whose lstat failed. Timed entries go newest first, and
  // untimed ones by name in descending order.
  if (a.has_value() != b.has_value()) return a.has_value();
  if (!a.has_value()) return entries_[i].name > entries_[j].name;
  return *a > *b;
}

void ByModTime::Sort() { SortBy(*this, Len(), entries_, times_); }

ByFileNameTime::ByFileNameTime(std::vector<DirEntry>& entries)
    : entries_(entries) {
  keys_.reserve(entries.size());
  for (const DirEntry& e : entries)
    keys_.push_back(detail::FileNameTimeKey(e.name));
}

void ByFileNameTime::Swap(std::size_t i, std::size_t j) {
  std::swap(entries_[i], entries_[j]);
  std::swap(keys_[i], keys_[j]);
}

bool ByFileNameTime::Less(std::size_t i, std::size_t j) const {
  // Keys are compared as strings in descending order, so an empty key (no timestamp) always sorts
  // last.
  return keys_[i] > keys_[j];
}

void ByFileNameTime::Sort() { SortBy(*this, Len(), entries_, keys_); }

namespace detail {

// Uses the first 14 digits of the first digit run that reaches 14. A string that does not parse
// yields kZeroTime's count rather than "".
std::string FileNameTimeKey(const std::string& name) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    run = name[i] >= '0' && name[i] <= '9' ? run + 1 : 0;
    if (run == 14) {
      auto civil = ParseLayout(std::string_view(name).substr(i - 13, 14),
                               "YYYYMMDDhhmmss");
      auto t = civil ? platform::FromCivilUtcSeconds(*civil) : kZeroTime;
      return std::to_string(t.time_since_epoch().count());
    }
  }
  return "";
}

}  // namespace detail
}  // namespace service
