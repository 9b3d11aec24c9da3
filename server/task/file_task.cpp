// The file scan of archive maintenance and its tests of one archive.

#include "task/file_task.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "conf/config.h"
#include "conf/log.h"
#include "conf/user_settings.h"
#include "db/store.h"
#include "platform/cache_drop.h"
#include "platform/clock.h"
#include "platform/descriptors.h"
#include "platform/format.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "service/archives/archive.h"

namespace task {
namespace {

using type_def::ReportModel;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr auto kPause = std::chrono::seconds(1);

// The creation time read as local time, to the whole second; an unreadable
// text logs and counts as the earliest possible time (year 1), which is past
// any limit.
std::chrono::sys_seconds CreatedAt(const std::string& text) {
  std::optional<platform::CivilTime> civil = platform::ParseEventTime(text);
  if (!civil) {
    conf::LogError("error in parse time: %s", text);
    return platform::FromCivilUtcSeconds(platform::CivilTime{});
  }
  return platform::FromCivilLocalSeconds(*civil);
}

// Past the age limit: more than max_day x 86400 seconds between the creation
// and `now`, both to the whole second. Worked out in 128 bits, so no limit
// from the settings file wraps around.
bool PastAgeLimit(std::chrono::sys_seconds created,
                  std::chrono::sys_seconds now, std::int64_t max_day) {
  const __int128 age = static_cast<__int128>(now.time_since_epoch().count()) -
                       created.time_since_epoch().count();
  return age > static_cast<__int128>(max_day) * kSecondsPerDay;
}

// Removes a file, a link or an empty folder; failures are no obstacle to the
// scan.
void RemoveQuietly(const std::string& path) {
  if (path.empty()) return;
  (void)std::remove(path.c_str());
}

// Expires one report: its archive removed, Overdue 2 in `row` and in its
// database row.
void Expire(ReportModel& row) {
  RemoveQuietly(row.FilePath);
  row.Overdue = type_def::ReportOverdueExpired;
  auto written = db::UpdateRow(row, {"Overdue"});
  if (!written.ok()) {
    conf::LogError("Failed to update expired automatic deletion status: ",
                   written.error());
  }
}

// The event id an entry of the report folder belongs to: the name without a
// final ".7z" or ".zip".
std::string CandidateEventId(const std::string& name) {
  if (platform::Extension(name) == ".7z") {
    return name.substr(0, name.size() - 3);
  }
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".zip") == 0) {
    return name.substr(0, name.size() - 4);
  }
  return name;
}

// The event id of a temporary archive name ".<id><ext>.tmp<ext>" (ext ".7z" or
// ".zip"), or "" when the name has another shape.
std::string TempArchiveEventId(const std::string& name) {
  for (std::string ext : {".7z", ".zip"}) {
    const std::string tail = ext + ".tmp" + ext;
    if (name.size() > 1 + tail.size() && name[0] == '.' &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
      return name.substr(1, name.size() - 1 - tail.size());
    }
  }
  return "";
}

// True when the entry is the temporary archive of a compression running now:
// its report is queued or being compressed. A failed lookup keeps it too.
bool IsRunningTempArchive(const std::string& name) {
  const std::string event_id = TempArchiveEventId(name);
  if (event_id.empty()) return false;
  ReportModel row;
  platform::Error err = db::ReadOne(
      row, db::Query()
               .Where("EventId", event_id)
               .WhereIn("Status", {type_def::ReportStatusCreated,
                                   type_def::ReportStatusCompressing}));
  return !db::IsNoRow(err);
}

// The entry names of `folder` but "." and "..", sorted by bytes; empty when it
// cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = platform::OpenDir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void OrphanPass() {
  const std::string folder = conf::ReportFolder();
  for (const std::string& name : FolderEntries(folder)) {
    ReportModel row;
    platform::Error err =
        db::ReadOne(row, db::Query().Where("EventId", CandidateEventId(name)));
    if (!db::IsNoRow(err)) continue;  // a report's entry, or a failed lookup
    if (IsRunningTempArchive(name)) continue;
    if (std::remove(platform::JoinPath({folder, name}).c_str()) != 0) continue;
    conf::LogInfo("Successfully deleted files that do not have a database：%v",
                  platform::EscapeControlChars(name));
  }
}

}  // namespace

void FileTaskService::FileTask() {
  platform::Clock& clock = platform::GetClock();
  const auto started = clock.SteadyNow();
  conf::LogInfo("File scan task started.");

  const std::int64_t max_number = conf::UserSettings.FileMaxNumber();
  const std::int64_t max_day = conf::UserSettings.FileMaxDay();

  auto archives = db::ReadRows<ReportModel>(
      db::Query()
          .Where("Overdue", type_def::ReportOverdueRetained)
          .Where("Status__ne", type_def::ReportStatusArchiveMissing)
          .Where("Status__ne", type_def::ReportStatusCompressFailed)
          .Where("Status__gt", type_def::ReportStatusCompressing));
  std::vector<ReportModel> rows;
  if (archives.ok()) {
    rows = std::move(*archives);
  } else {
    conf::LogInfo("Query table failed：", archives.error());
  }

  // Count limit: the first rows beyond the limit, last of them first. A
  // negative limit (only a hand-edited settings file holds one) expires
  // nothing.
  if (max_number >= 0 && static_cast<std::int64_t>(rows.size()) > max_number) {
    const std::size_t excess =
        rows.size() - static_cast<std::size_t>(max_number);
    for (std::size_t i = excess; i-- > 0;) Expire(rows[i]);
  }

  for (ReportModel& row : rows) {
    if (row.Overdue != type_def::ReportOverdueRetained) {
      clock.SleepFor(kPause);
      continue;
    }
    const auto created = CreatedAt(row.CreatedTime);
    const auto now =
        std::chrono::floor<std::chrono::seconds>(platform::GetClock().Now());
    if (PastAgeLimit(created, now, max_day)) {
      Expire(row);
      clock.SleepFor(kPause);
      continue;
    }
    struct stat st;
    if (::stat(row.FilePath.c_str(), &st) != 0 && errno == ENOENT) {
      row.Status = type_def::ReportStatusArchiveMissing;
      UpdateDatabase(row, {"Status"});
      continue;
    }
    if (isZipCorrupted(row.FilePath)) {
      row.Status = type_def::ReportStatusArchiveDamaged;
      UpdateDatabase(row, {"Status"});
      continue;
    }
    if (!fileIsReadPermission(row.FilePath)) {
      row.Status = type_def::ReportStatusArchiveUnreadable;
      UpdateDatabase(row, {"Status"});
      continue;
    }
    clock.SleepFor(kPause);
  }

  // Age pass: also the reports the archive query leaves out (queued, being
  // compressed, failed); their files stay.
  auto kept = db::ReadRows<ReportModel>(
      db::Query()
          .Where("Overdue", type_def::ReportOverdueRetained)
          .Where("Status__ne", type_def::ReportStatusArchiveMissing));
  if (kept.ok()) {
    for (ReportModel& row : *kept) {
      const auto created = CreatedAt(row.CreatedTime);
      const auto now =
          std::chrono::floor<std::chrono::seconds>(platform::GetClock().Now());
      if (!PastAgeLimit(created, now, max_day)) continue;
      row.Overdue = type_def::ReportOverdueExpired;
      UpdateDatabase(row, {"Overdue"});
    }
  }

  OrphanPass();

  if (platform::Error err = platform::DropPageCache(); !err.ok()) {
    conf::LogWarn("exec clear cache cmd err:", err);
  }

  conf::LogInfo("File scan task finished. duration=%s",
                platform::DurationText(clock.SteadyNow() - started));
}

bool isZipCorrupted(const std::string& path) {
  // 7-Zip would wait forever on a FIFO without a writer or read a device
  // without end; nothing but a regular file can be a sound archive.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    conf::LogInfo("The file is damaged: %v", "not a regular file");
    return true;
  }
  // 7-Zip reads "*" and "?" in an archive name as wildcards: "a?.7z" would
  // also test a damaged "ab.7z" beside it, and the sound archive would be
  // judged damaged and deleted. -spd turns that off; it is only added where
  // needed, so normal paths keep their command.
  const bool wild = path.find_first_of("*?") != std::string::npos;
  const std::string command = platform::ShellWord(service::ArchiverPath()) +
                              " t " + (wild ? "-spd " : "") +
                              platform::ShellWord(path);
  platform::SpawnOptions options;
  options.argv = {"/bin/bash", "-c", command};
  auto run = platform::Run(options);
  platform::Error failure;
  if (!run.ok()) {
    failure = run.error();
  } else if (run->exit_code != 0) {
    failure = platform::Error::Msg(
        platform::ExitStatusText(run->exit_code, run->term_signal));
  }
  if (failure.ok()) return false;
  conf::LogInfo("The file is damaged: %v", failure);
  return true;
}

bool fileIsReadPermission(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & S_IRUSR) != 0;
}

void UpdateDatabase(type_def::ReportModel record,
                    const std::vector<std::string>& columns) {
  auto written = db::UpdateRow(record, columns);
  if (!written.ok()) {
    conf::LogError("Failed to modify file status: ", written.error());
  }
}

}  // namespace task
