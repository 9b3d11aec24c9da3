#include "service/collection/report_create.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "conf/log.h"
#include "db/store.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/gate.h"
#include "platform/path.h"
#include "platform/text.h"
#include "service/collection/event_time.h"
#include "service/collection/file_copy.h"
#include "service/collection/work_dirs.h"

namespace service {
bool EventTimeAccepted(std::string_view text) {
  return detail::readEventTime(text).has_value();
}

namespace {

struct AttachmentCopy {
  std::string source;
  std::string destination;
  bool is_dir = false;
};

// An attachment, or an entry of an attachment folder, left out of the copies
// with a word: one that cannot be looked up, or a FIFO, socket or device, which
// copied would have been an empty file that looks like the real thing. The
// path is the client's text or lies below it: its control characters must not
// start a forged log line.
void WarnSkipped(const std::string& path, const platform::Error& why) {
  conf::LogWarn("Skip attachment snapshot %s: stat file failed: %v",
                platform::EscapeControlChars(path),
                platform::EscapeControlChars(why.text()));
}

// The copy's result is of no use to anyone: a copy that fails leaves what it
// wrote.
void RunCopy(const AttachmentCopy& copy) {
  if (copy.is_dir) {
    copyDir(copy.source, copy.destination, WarnSkipped);
  } else {
    (void)copyFile(copy.source, copy.destination, WarnSkipped);
  }
}

// Runs every copy, at most kMaxParallelAttachmentCopies at once, and returns
// when all have ended.
void RunCopies(const std::vector<AttachmentCopy>& copies) {
  std::atomic<std::size_t> next{0};
  auto work = [&copies, &next] {
    for (std::size_t i = next.fetch_add(1); i < copies.size();
         i = next.fetch_add(1))
      RunCopy(copies[i]);
  };
  std::vector<std::thread> threads;
  const std::size_t wanted = std::min<std::size_t>(
      copies.size(), static_cast<std::size_t>(kMaxParallelAttachmentCopies));
  threads.reserve(wanted);
  for (std::size_t k = 0; k < wanted; ++k) {
    try {
      threads.push_back(platform::StartThread(work));
    } catch (const std::system_error&) {
      break;  // the threads already running take the rest
    }
  }
  // No thread to be had: copy here rather than not at all.
  if (threads.empty()) work();
  for (std::thread& t : threads) platform::JoinThread(t);
}

std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    out += paths[i];
  }
  return out;
}

}  // namespace

type_def::ReportModel CreateReport(const type_def::CreateReportDto& request) {
  platform::Clock& clock = platform::GetClock();
  std::string stamp = detail::eventStamp(request.EventTime);
  std::string working = WorkingFolder();
  auto start = clock.SteadyNow();

  std::vector<AttachmentCopy> copies;
  std::set<std::string> destinations;
  for (const std::string& path : request.AttchmentPaths) {
    // The system calls would read such a path only up to its NUL and look up
    // (and copy) a different file than the one the record names.
    if (path.find('\0') != std::string::npos) {
      WarnSkipped(path, platform::Error::InvalidArgument(
                            "stat " + path + ": path holds a NUL byte"));
      continue;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      int e = errno;
      if (e != ENOENT)
        WarnSkipped(path, platform::Error::FromErrno("stat " + path, e));
      continue;
    }
    AttachmentCopy copy{
        path,
        platform::JoinPath({working, detail::attachmentCopyName(stamp, path)}),
        S_ISDIR(st.st_mode)};
    // Two attachments with the same last element share one copy name; copying
    // both at once into it could mix them, so the first one is kept whole and
    // the later ones are left out.
    if (!destinations.insert(copy.destination).second) continue;
    copies.push_back(std::move(copy));
  }

  if (!copies.empty()) {
    // On a fresh machine nothing has made the working folder yet; without it a
    // file copy could not be created and the attachment would be lost without a
    // word. A folder that still cannot be made leaves the copies missing, which
    // the compression reports for each of them.
    (void)MakeDirAll(working);
    RunCopies(copies);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      clock.SteadyNow() - start);
  conf::LogInfo("Time consumption for adding snapshot attachments: %v ms",
                static_cast<std::int64_t>(elapsed.count()));

  type_def::ReportModel record;
  record.Type = request.Type;
  record.Name = request.Name;
  record.EventId = "report_" + stamp;
  record.Info = request.Info;
  record.Source = request.Source;
  record.Overdue = type_def::ReportOverdueRetained;
  record.Code = request.Code;
  record.Description = request.Description;
  record.Status = type_def::ReportStatusCreated;
  record.AttchmentPaths = JoinPaths(request.AttchmentPaths);
  record.Args = request.Args;
  record.LogTime = request.LogTime;
  record.EventTime = request.EventTime;
  record.CreatedTime = platform::FormatLocalMillis(clock.Now());

  auto inserted = db::InsertRow(record);
  if (!inserted.ok()) {
    record.Id = 0;
    conf::LogError("Event report data save failed: ", inserted.error());
  }
  return record;
}

std::int64_t UserReportInProgress() {
  db::Query query;
  query.Where("Source", std::int64_t{type_def::ReportSourceUser})
      .WhereIn("Status", {std::int64_t{type_def::ReportStatusCreated},
                          std::int64_t{type_def::ReportStatusCompressing}});
  auto count = db::CountRows<type_def::ReportModel>(query);
  if (!count.ok()) {
    conf::LogError("UserReportInProgress", count.error());
    return 0;
  }
  return *count;
}

}  // namespace service
