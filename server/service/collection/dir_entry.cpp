/*
 * Lists a folder's entries sorted by name, reads an entry's modification time through lstat, and
 * defines the two orders the selection visits entries in. KeyedOrder computes one key per entry
 * when it is constructed. Sort then orders an index vector by the derived class's Less and applies
 * that permutation to both the entries and the keys, so keys_[k] always belongs to entries_[k] and
 * no comparison touches the file system. The order holds the caller's vector by reference and
 * rearranges it in place, so that vector must outlive the order.
 */
#include "service/collection/dir_entry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>

#include "platform/descriptors.h"
#include "platform/path.h"
#include "platform/timefmt.h"
#include "service/collection/time_stamp.h"

namespace service {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Applies the permutation `order` (new position -> old index) to `items`.
template <class T>
void Permute(std::vector<T>& items, const std::vector<std::size_t>& order) {
  // Each index in `order` must appear exactly once, since its element is moved out; for example,
  // items {a,b,c} with order {2,0,1} become {c,a,b}.
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t k : order) sorted.push_back(std::move(items[k]));
  items = std::move(sorted);
}

}  // namespace

std::vector<DirEntry> ListDir(const std::string& folder) {
  std::vector<DirEntry> entries;
  // The deleter closes the handle on every return, and a folder that cannot be opened yields an
  // empty list.
  std::unique_ptr<DIR, DirCloser> dir(platform::OpenDir(folder.c_str()));
  if (!dir) return entries;
  // A null from readdir ends the loop whether it means the end or a read error, so a failing
  // listing keeps the entries read so far.
  while (dirent* d = ::readdir(dir.get())) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    // Some file systems leave the type unknown; lstat then decides, and a failed lstat counts as
    // not a folder.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string path = platform::JoinPath({folder, name});
      is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{folder, std::move(name), is_dir});
  }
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
  return std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
}

std::optional<std::chrono::sys_seconds> dirEntryModTime(const DirEntry* entry) {
  auto t = dirEntryModTimeErr(entry);
  if (!t.ok()) return std::nullopt;
  return *t;
}

namespace detail {

// key_of is called once per entry, in list order.
template <class Order, class Key>
KeyedOrder<Order, Key>::KeyedOrder(std::vector<DirEntry>& entries,
                                   Key (*key_of)(const DirEntry&))
    : entries_(entries) {
  keys_.reserve(entries.size());
  for (const DirEntry& e : entries) keys_.push_back(key_of(e));
}

template <class Order, class Key>
void KeyedOrder<Order, Key>::Swap(std::size_t i, std::size_t j) {
  std::swap(entries_[i], entries_[j]);
  std::swap(keys_[i], keys_[j]);
}

template <class Order, class Key>
void KeyedOrder<Order, Key>::Sort() {
  // Order must derive from this class, so the cast reaches its Less.
  const Order& order = static_cast<const Order&>(*this);
  std::vector<std::size_t> idx(Len());
  std::iota(idx.begin(), idx.end(), 0);
  // std::sort is not stable, so entries with equal keys may end in any order relative to each
  // other.
  std::sort(idx.begin(), idx.end(),
            [&](std::size_t a, std::size_t b) { return order.Less(a, b); });
  Permute(entries_, idx);
  Permute(keys_, idx);
}

// The member definitions live only in this file, so each order used is instantiated here
// explicitly.
template class KeyedOrder<ByModTime, std::optional<std::chrono::sys_seconds>>;
template class KeyedOrder<ByFileNameTime, std::string>;

}  // namespace detail

ByModTime::ByModTime(std::vector<DirEntry>& entries)
    : KeyedOrder(entries,
                 [](const DirEntry& e) { return dirEntryModTime(&e); }) {}

bool ByModTime::Less(std::size_t i, std::size_t j) const {
  const auto& a = keys_[i];
  const auto& b = keys_[j];
  // An entry with a readable time sorts before one without.
  if (a.has_value() != b.has_value()) return a.has_value();
  if (!a.has_value()) return entries_[i].name > entries_[j].name;
  return *a > *b;
}

ByFileNameTime::ByFileNameTime(std::vector<DirEntry>& entries)
    : KeyedOrder(entries, [](const DirEntry& e) {
        return detail::FileNameTimeKey(e.name);
      }) {}

bool ByFileNameTime::Less(std::size_t i, std::size_t j) const {
  // Keys compare as text, not as numbers: "999999999" sorts before "1000000000" because '9' > '1'.
  // An empty key is less than any other, so such names sort last.
  return keys_[i] > keys_[j];
}

namespace detail {

std::string FileNameTimeKey(const std::string& name) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    run = name[i] >= '0' && name[i] <= '9' ? run + 1 : 0;
    // For a run that begins at index 4, run reaches 14 at i = 17, so the window starts at i - 13 =
    // 4. Only the leftmost fourteen digits of a longer run are used.
    if (run == 14) {
      auto civil = ParseLayout(std::string_view(name).substr(i - 13, 14),
                               "YYYYMMDDhhmmss");
      // An unparsable window counts as kZeroTime, and its seconds count becomes the key.
      auto t = civil ? platform::FromCivilUtcSeconds(*civil) : kZeroTime;
      return std::to_string(t.time_since_epoch().count());
    }
  }
  return "";
}

}  // namespace detail
}  // namespace service
