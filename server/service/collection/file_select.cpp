/*
 * GetFileList lists the folder. A negative window returns every entry; otherwise the mode picks
 * the entries. Mode 1 keeps the names holding the filter and passes them to SelectByContent, where
 * the calling thread and up to three helpers draw indices from one atomic counter. Mode 2 sorts
 * with ByModTime, then reads each time again and applies InWindow. Mode 3 sorts with
 * ByFileNameTime and tests the stamp that fileNameTimeRegexp finds in each name.
 */
#include "service/collection/file_select.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "conf/log.h"
#include "platform/gate.h"
#include "platform/path.h"
#include "platform/text.h"
#include "service/collection/dir_entry.h"
#include "service/collection/time_stamp.h"

namespace service {
namespace {

using std::chrono::sys_seconds;

std::string EntryPath(const DirEntry& e) {
  return platform::JoinPath({e.folder, e.name});
}

bool NameHas(const DirEntry& e, const std::string& str) {
  return e.name.find(str) != std::string::npos;
}

// Mode 1: the log-content test of every candidate, on the calling thread and a
// few helpers. The helpers wait on the disk side by side, while their own work
// takes turns at the process-wide gate; more of them would only add
// contention on the disk.
std::vector<compressSource> SelectByContent(
    const std::vector<DirEntry>& candidates, EventInstant eventTime,
    std::int64_t logTime) {
  std::vector<compressSource> out;
  std::mutex out_mu;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one thread, and a thread stops once the counter passes
    // the end.
    for (std::size_t i; (i = next.fetch_add(1)) < candidates.size();) {
      try {
        std::string path =
            ReadFIleLastLine(EntryPath(candidates[i]), eventTime, logTime);
        if (path.empty()) continue;
        // The lock guards only the append, so the order of the result in mode 1 depends on thread
        // timing.
        std::lock_guard lock(out_mu);
        out.push_back(compressSource{std::move(path), candidates[i].is_dir});
      } catch (...) {
        // An entry that cannot be judged (out of memory) is left out.
      }
    }
  };
  std::vector<std::thread> helpers;
  // The calling thread counts as the first worker, so the loop starts at 1. With 2 candidates, one
  // helper starts; with none, no helper starts and work returns at once.
  unsigned workers = static_cast<unsigned>(
      std::min<std::size_t>(detail::kLogCheckWorkers, candidates.size()));
  for (unsigned k = 1; k < workers; ++k) {
    try {
      helpers.push_back(platform::StartThread(work));
    } catch (...) {
      break;  // fewer helpers; the calling thread still judges every entry left
    }
  }
  work();
  // The threads capture locals by reference, so all of them must be joined before `out` is
  // returned.
  for (auto& t : helpers) platform::JoinThread(t);
  return out;
}

}  // namespace

namespace detail {

bool InWindow(sys_seconds t, sys_seconds event, std::int64_t logTime) {
  std::int64_t d = 0;
  // If the difference overflows, the entry is outside the window.
  if (__builtin_sub_overflow(event.time_since_epoch().count(),
                             t.time_since_epoch().count(), &d)) {
    return false;
  }
  // d = event - t. With event 1000: t 997 gives d = 3 and fits; t 1003 gives d = -3 and fits by
  // the band; t 1010 gives d = -10 and does not fit.
  return (d > -5 && d < 5) || (d >= 0 && d <= WindowSeconds(logTime));
}

}  // namespace detail

std::vector<compressSource> GetFileList(const std::string& folder,
                                        const std::string& str, int fileType,
                                        EventInstant eventTime,
                                        std::int64_t logTime) {
  std::vector<compressSource> out;
  std::vector<DirEntry> entries = ListDir(folder);
  // This returns ListDir's order and ignores the mode and the filter.
  if (logTime < 0) {
    out.reserve(entries.size());
    for (const DirEntry& e : entries)
      out.push_back(compressSource{EntryPath(e), e.is_dir});
    return out;
  }
  const sys_seconds event = std::chrono::floor<std::chrono::seconds>(eventTime);
  switch (fileType) {
    case SelectByLogContent: {
      std::vector<DirEntry> candidates;
      for (DirEntry& e : entries) {
        if (NameHas(e, str)) candidates.push_back(std::move(e));
      }
      // Mode 1 gets the event time unrounded; modes 2 and 3 compare whole seconds.
      return SelectByContent(candidates, eventTime, logTime);
    }
    case SelectByModTime: {
      ByModTime(entries).Sort();
      for (const DirEntry& e : entries) {
        if (!NameHas(e, str) || e.is_dir) continue;
        // This second read decides membership; a time that could not be read while sorting only
        // moves the entry to the end.
        auto t = dirEntryModTimeErr(&e);
        if (!t.ok()) {
          conf::LogWarn("Skip file %s: read file info failed: %v",
                        platform::EscapeControlChars(e.name),
                        platform::EscapeControlChars(t.error().text()));
          continue;
        }
        if (detail::InWindow(*t, event, logTime)) {
          out.push_back(compressSource{EntryPath(e), e.is_dir});
        }
      }
      return out;
    }
    case SelectByNameTime: {
      ByFileNameTime(entries).Sort();
      const RE2& pattern = fileNameTimeRegexp();
      for (const DirEntry& e : entries) {
        re2::StringPiece match;
        std::string_view stamp;
        // With one match slot, `match` is the whole leftmost match. When nothing matches, the
        // stamp stays empty and is still passed on, and an entry whose parse fails is skipped.
        if (pattern.Match(e.name, 0, e.name.size(), RE2::UNANCHORED, &match,
                          1)) {
          stamp = std::string_view(match.data(), match.size());
        }
        auto t = ParseFileNameTime(stamp);
        if (!t.ok()) continue;
        if (detail::InWindow(*t, event, logTime)) {
          out.push_back(compressSource{EntryPath(e), e.is_dir});
        }
      }
      return out;
    }
    default:
      return out;
  }
}

}  // namespace service
