// The compression run of one report: status writes, file collection beside the
// system snapshot, the archive build, the outcome, clean-up and the page-cache
// drop.

#include "service/compress_pipeline.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "conf/config.h"
#include "conf/log.h"
#include "conf/user_settings.h"
#include "db/store.h"
#include "platform/cache_drop.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/gate.h"
#include "platform/hook_slot.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "service/archives/archive.h"
#include "service/archives/progress.h"
#include "service/collection/event_time.h"
#include "service/collection/file_select.h"
#include "service/collection/in_use.h"
#include "service/collection/snapshot.h"
#include "service/collection/time_stamp.h"
#include "service/collection/work_dirs.h"
#include "service/compress_pipeline_test_hooks.h"
#include "type_def/models.h"

namespace service {
namespace detail {
namespace {

platform::HookSlot<FileLister> lister_override;

std::vector<compressSource> ListFiles(const std::string& folder,
                                      const std::string& str, int fileType,
                                      EventInstant eventTime,
                                      std::int64_t logTime) {
  if (FileLister lister = lister_override.Get())
    return lister(folder, str, fileType, eventTime, logTime);
  return GetFileList(folder, str, fileType, eventTime, logTime);
}

}  // namespace

FileLister SetFileListerForTest(FileLister lister) {
  return lister_override.Exchange(std::move(lister));
}

std::string ArchiveExtension(const std::string& format) {
  return format.find("zip") != std::string::npos ? ".zip" : ".7z";
}

}  // namespace detail

namespace {

using platform::Error;
using std::chrono::milliseconds;

std::int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(
             platform::GetClock().SteadyNow() - start)
      .count();
}

// The snapshot taken beside the file selection. The thread owns copies of what
// it uses.
struct SnapshotResult {
  std::vector<std::string> snapshot_paths;  // removed at the end of the run
  bool record_system = false;
};

// The event time read as the machine's local time, and that instant's local
// civil time (the same fields unless the text names a time that the clock
// skips).
struct LocalEvent {
  EventInstant instant;
  platform::CivilTime local;
};

LocalEvent ReadLocalEvent(const std::optional<platform::CivilTime>& civil) {
  if (!civil) return {EventInstant(kZeroTime), platform::CivilTime{}};
  std::time_t t = platform::MakeLocalTime(*civil);
  std::tm back{};
  ::localtime_r(&t, &back);
  LocalEvent out;
  out.instant = EventInstant(std::chrono::seconds(t)) +
                std::chrono::microseconds(civil->nanos / 1000);
  out.local = {back.tm_year + 1900, back.tm_mon + 1, back.tm_mday,
               back.tm_hour,        back.tm_min,     back.tm_sec};
  return out;
}

const char* const kRecordSystem = "/var/log/vrek-recordSystem";

SnapshotResult TakeSnapshot(const std::string& W,
                            const type_def::ReportModel& row) {
  SnapshotResult result;
  result.snapshot_paths = createTempFile(W, row);
  struct stat st;
  // Only a folder known to be absent stays out; any other lookup result adds
  // it.
  result.record_system = !(::stat(kRecordSystem, &st) != 0 && errno == ENOENT);
  return result;
}

void Append(std::vector<compressSource>& to,
            const std::vector<compressSource>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The trace files by the time in their names, asked for again for a few
// seconds when there are none yet and no operator asked for the report (a
// controller's trace may still be on its way); each one found is waited for
// until nothing writes it any more.
std::vector<compressSource> SelectTraceFiles(
    const std::string& trace_dir, EventInstant event_time,
    const type_def::CreateReportDto& request) {
  std::vector<compressSource> found = detail::ListFiles(
      trace_dir, "", SelectByNameTime, event_time, request.LogTime);
  if (found.empty() && request.Source != type_def::ReportSourceUser) {
    for (int retry = 0; retry < 5; ++retry) {
      found = detail::ListFiles(trace_dir, "", SelectByNameTime, event_time,
                                request.LogTime);
      if (!found.empty()) break;
      platform::GetClock().SleepFor(std::chrono::seconds(1));
    }
  }
  for (const compressSource& src : found) {
    // Names found on disk may hold control characters.
    const std::string shown = platform::EscapeControlChars(src.Path);
    if (Error err = WaitForFileWriteComplete(src.Path); !err.ok()) {
      conf::LogWarn("Waiting for file %s to complete writing failed: %v", shown,
                    err);
    } else {
      conf::LogInfo("File %s write completed", shown);
    }
  }
  return found;
}

// The log files of the event's time window, in archive order: the service's
// own log and the vrek_control log always; with a log time of zero or more
// also the vrek_view log, voxpane's backend log, the trace logs and trace
// files, the crash files, the force_control_sensor files, the pn_server and
// eip_server logs and the vandry logs. The vandry logs are always read from
// the default operations workspace, whatever V is.
void SelectFiles(std::vector<compressSource>& sources, const std::string& V,
                 const std::string& L, EventInstant t,
                 const type_def::CreateReportDto& request) {
  using platform::JoinPath;
  const std::int64_t lt = request.LogTime;
  auto add = [&](const std::string& folder, const std::string& str, int mode) {
    Append(sources, detail::ListFiles(folder, str, mode, t, lt));
  };
  add(JoinPath({V, "/log", "/skarvel"}), "skarvel", SelectByLogContent);
  add(L, "vrek_control", SelectByLogContent);
  if (lt < 0) return;
  add(L, "vrek_view", SelectByLogContent);
  add(JoinPath({L, "/voxpane"}), "backend", SelectByLogContent);
  add(JoinPath({L, "/.trace"}), "vrek_control", SelectByLogContent);
  add(JoinPath({L, "/.trace"}), "vrek_view", SelectByLogContent);
  Append(sources, SelectTraceFiles(JoinPath({L, "/.trace"}), t, request));
  add(JoinPath({L, "/.crash"}), "vrek_control", SelectByNameTime);
  add(JoinPath({L, "/.crash", "vrek_control"}), "", SelectByModTime);
  add(JoinPath({L, "/.crash", "vrek_view"}), "", SelectByModTime);
  add(JoinPath({L, "../", "/force_control_sensor"}), "", SelectByModTime);
  add(JoinPath({L, "/pn_server"}), "", SelectByLogContent);
  add(JoinPath({L, "/eip_server"}), "", SelectByLogContent);
  add(JoinPath({"/root/.vandry_ws", "/log"}), "vandry", SelectByModTime);
}

// The attachment copies made at creation, found again by their names.
void CollectAttachments(std::vector<compressSource>& sources,
                        std::vector<std::string>& copies,
                        const std::string& working, const std::string& stamp,
                        const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::string copy =
        platform::JoinPath({working, detail::attachmentCopyName(stamp, path)});
    // The copy's name ends in the client's text, which must not break a line.
    const std::string shown = platform::EscapeControlChars(copy);
    if (copy.find('\0') != std::string::npos) {
      // Creation never copies a path holding a NUL byte; looking its copy name
      // up would find the copy of a different attachment.
      conf::LogWarn(
          "The additional attachment address path does not exist, snapshot "
          "path: %v",
          shown);
      continue;
    }
    struct stat st;
    if (::stat(copy.c_str(), &st) != 0) {
      int e = errno;
      if (e == ENOENT) {
        conf::LogWarn(
            "The additional attachment address path does not exist, snapshot "
            "path: %v",
            shown);
      } else {
        conf::LogWarn("Skip attachment snapshot %s: stat file failed: %v",
                      shown, Error::FromErrno("stat " + shown, e));
      }
      continue;
    }
    sources.push_back({copy, S_ISDIR(st.st_mode)});
    copies.push_back(copy);
  }
}

// Removes report `id`'s archive under the other extension than `archive_path`
// once the new archive is in place. A run cut off after publishing, followed
// by a change of the format setting, leaves it behind, and the orphan pass
// keeps it for good since its name matches the event id. An archive that
// another report's row names (an event in the same second) is that report's
// and stays; so does one whose owner cannot be told.
void RemoveEarlierArchive(std::int64_t id, const std::string& archive_path) {
  const std::string_view ext = archive_path.ends_with(".zip") ? ".zip" : ".7z";
  const std::string earlier =
      archive_path.substr(0, archive_path.size() - ext.size()) +
      (ext == ".zip" ? ".7z" : ".zip");
  type_def::ReportModel other;
  if (Error err = db::ReadOne(
          other, db::Query().Where("FilePath", earlier).Where("Id__ne", id));
      !db::IsNoRow(err)) {
    return;
  }
  if (::unlink(earlier.c_str()) != 0) {
    const int e = errno;
    if (e != ENOENT) {
      conf::LogWarn("Failed to remove the earlier archive of report %v: %v", id,
                    Error::FromErrno("unlink " + earlier, e));
    }
    return;
  }
  conf::LogInfo("Removed the earlier archive of report %v: %s", id, earlier);
}

// The end of every run that got as far as the snapshot: removes the snapshot
// folder and the attachment copies, drops the page cache and logs the whole
// run's duration, on whatever way the run ends. Declared before the snapshot
// thread, so that thread has ended before the clean-up reads its result.
class RunCleanup {
 public:
  RunCleanup(const SnapshotResult& snapshot,
             const std::vector<std::string>& attachment_copies,
             std::chrono::steady_clock::time_point run_start)
      : snapshot_(snapshot),
        attachment_copies_(attachment_copies),
        run_start_(run_start) {}
  RunCleanup(const RunCleanup&) = delete;
  RunCleanup& operator=(const RunCleanup&) = delete;

  ~RunCleanup() {
    for (const std::string& path : snapshot_.snapshot_paths) {
      if (Error err = platform::RemoveAll(path); !err.ok())
        conf::LogWarn("Failed to delete file: ", err);
    }
    for (const std::string& path : attachment_copies_) {
      if (Error err = platform::RemoveAll(path); !err.ok()) {
        conf::LogWarn("Failed to delete temporary snapshot file: %v", err);
      }
    }
    if (Error err = platform::DropPageCache(); !err.ok())
      conf::LogWarn("exec clear cache cmd err:", err);
    conf::LogInfo("Interface call time consumption: %v ms",
                  MillisSince(run_start_));
  }

 private:
  const SnapshotResult& snapshot_;
  const std::vector<std::string>& attachment_copies_;
  const std::chrono::steady_clock::time_point run_start_;
};

// What a run reads at its start: the folders and the event time.
struct RunSetting {
  std::string W;  // the control workspace
  std::string V;  // the operations workspace
  std::string L;  // the control workspace's log folder
  std::string working;
  std::string report_dir;
  EventInstant event_time;
  platform::CivilTime local_civil;
  std::string copy_stamp;  // the attachment copies' stamp
};

RunSetting ReadRunSetting(const type_def::CreateReportDto& request) {
  using platform::JoinPath;
  RunSetting run;
  run.W = conf::TulmWsPath();
  run.V = conf::VandryWsPath();
  run.L = JoinPath({run.W, "/log"});
  run.working = WorkingFolderOf(run.W);
  run.report_dir = JoinPath({run.W, "/reports"});
  // Read exactly as at creation, so the archive and copy names match the event
  // id.
  std::optional<platform::CivilTime> civil =
      detail::readEventTime(request.EventTime);
  // A text that does not fit gives the zero time (checked at creation already).
  const LocalEvent event = ReadLocalEvent(civil);
  run.event_time = event.instant;
  run.local_civil = event.local;
  run.copy_stamp = detail::eventStamp(request.EventTime);
  return run;
}

// Reads report `id` into `row`, makes the report folder when missing, and
// writes the archive's path and the status "compressing". False, logged (and
// with the failure mark once the row was read), when one of them fails.
bool MarkCompressing(std::int64_t id, const RunSetting& run,
                     type_def::ReportModel& row) {
  // The row as it is now.
  if (Error err = db::ReadOne(row, db::Query().Where("id", id)); !err.ok()) {
    conf::LogError("Query report before compression err:", err);
    return false;
  }

  // The report folder, made when missing.
  struct stat st;
  if (::stat(run.report_dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error err = MakeDirAll(run.report_dir); !err.ok()) {
      conf::LogError("Create report folder err:", err);
      MarkCompressErrorIfRunning(id);
      return false;
    }
  }

  // The archive's path and the status "compressing". Only these two columns
  // are written, so a column that another writer changes during the run is
  // not set back.
  const std::string archive_path = platform::JoinPath(
      {run.report_dir, "report_" + detail::eventStamp(run.local_civil) +
                           detail::ArchiveExtension(
                               conf::UserSettings.CompressedFileFormat())});
  row.Status = type_def::ReportStatusCompressing;
  row.FilePath = archive_path;
  if (auto written = db::UpdateRow(row, {"Status", "FilePath"});
      !written.ok()) {
    conf::LogError("UpdateReport status err:", written.error());
    MarkCompressErrorIfRunning(id);
    return false;
  }
  return true;
}

// Trace files that appeared while the rest was collected.
void AddLateTraceFiles(const RunSetting& run, std::int64_t log_time,
                       std::vector<compressSource>& sources) {
  auto [extended, added] =
      rescanTraceFiles(run.L, run.event_time, log_time, sources);
  sources = std::move(extended);
  if (!added.empty()) {
    conf::LogInfo("Re-scanning .trace before compression added %d file(s)",
                  static_cast<std::int64_t>(added.size()));
    for (const std::string& path : added) {
      conf::LogInfo("File %s added by re-scanning .trace before compression",
                    platform::EscapeControlChars(path));
    }
  }
}

// The sources of the archive, in archive order, with the system snapshot taken
// beside the selection into `snapshot`; the attachment copies found go to
// `attachment_copies`. Both belong to the caller's clean-up.
std::vector<compressSource> CollectSources(
    const RunSetting& run, const type_def::CreateReportDto& request,
    const type_def::ReportModel& row, SnapshotResult& snapshot,
    std::vector<std::string>& attachment_copies) {
  using platform::JoinPath;
  const auto collect_start = platform::GetClock().SteadyNow();
  std::thread snapshot_thread =
      platform::StartThread([&snapshot, W = run.W, row_copy = row] {
        snapshot = TakeSnapshot(W, row_copy);
      });
  // Joined on every way out, with the gate given up so that the snapshot can
  // finish its own work meanwhile.
  struct Joiner {
    std::thread& t;
    ~Joiner() { platform::JoinThread(t); }
  } joiner{snapshot_thread};

  // The log files of the time window, the welding folder, the fixed folders
  // of the control workspace and the attachment copies.
  std::vector<compressSource> sources;
  SelectFiles(sources, run.V, run.L, run.event_time, request);
  if (request.LogTime >= 0) {
    std::string welding = JoinPath({run.L, "/welding"});
    struct stat st;
    if (::stat(welding.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      sources.push_back({welding, true});
    }
  }
  for (const char* fixed :
       {"/config", "/db", "/program", "/recordtrack", "/driver"}) {
    sources.push_back({JoinPath({run.W, fixed}), true});
  }
  CollectAttachments(sources, attachment_copies, run.working, run.copy_stamp,
                     request.AttchmentPaths);

  // The snapshot folder and the record system's folder come last.
  platform::JoinThread(snapshot_thread);
  for (const std::string& path : snapshot.snapshot_paths)
    sources.push_back({path, true});
  if (snapshot.record_system) sources.push_back({kRecordSystem, true});

  if (request.LogTime >= 0) AddLateTraceFiles(run, request.LogTime, sources);
  conf::LogInfo("Collecting packaged files takes time: %v ms",
                MillisSince(collect_start));
  return sources;
}

// The archive, then the outcome in the row: "compressed" with the size, or
// the failure mark. True when the row says "compressed".
bool CompressAndRecord(std::int64_t id, type_def::ReportModel& row,
                       const std::vector<compressSource>& sources,
                       const Context& ctx) {
  const auto compress_start = platform::GetClock().SteadyNow();
  Error build_err =
      compress7zFiles(sources, row.FilePath, id, row.EventId, ctx);
  struct stat archive_st;
  Error lookup_err;
  if (::stat(row.FilePath.c_str(), &archive_st) != 0) {
    lookup_err = platform::SysError("stat", row.FilePath);
  }
  bool ok = false;
  if (!build_err.ok() || !lookup_err.ok()) {
    if (!build_err.ok()) conf::LogError("Compress report err: ", build_err);
    if (!lookup_err.ok())
      conf::LogError("The compressed file does not exist: ", lookup_err);
    MarkCompressErrorIfRunning(id);
  } else {
    RemoveEarlierArchive(id, row.FilePath);
    row.Status = type_def::ReportStatusCompressed;
    row.Progress = 100;
    row.FileSize = static_cast<std::int64_t>(archive_st.st_size) / 1024;
    if (auto written = db::UpdateRow(row, {"Status", "Progress", "FileSize"});
        !written.ok()) {
      conf::LogError("Update compression status and file size err:",
                     written.error());
      MarkCompressErrorIfRunning(id);
    } else {
      ok = true;
    }
  }
  conf::LogInfo("Compressing files takes time: %v ms",
                MillisSince(compress_start));
  return ok;
}

}  // namespace

bool CompressBusinessProcessing(std::int64_t id,
                                const type_def::CreateReportDto& request,
                                const Context& ctx) {
  platform::Clock& clock = platform::GetClock();
  const RunSetting run = ReadRunSetting(request);
  const auto run_start = clock.SteadyNow();

  type_def::ReportModel row;
  if (!MarkCompressing(id, run, row)) return false;

  // Files written just before the event need a moment to reach the disk.
  const auto wait_start = clock.SteadyNow();
  clock.SleepFor(std::chrono::seconds(2));
  conf::LogInfo(
      "Waited %v ms before collecting files for compression, task: %v",
      MillisSince(wait_start), id);

  // From here on the run always ends with the clean-up.
  SnapshotResult snapshot;
  std::vector<std::string> attachment_copies;
  RunCleanup cleanup(snapshot, attachment_copies, run_start);
  const std::vector<compressSource> sources =
      CollectSources(run, request, row, snapshot, attachment_copies);
  return CompressAndRecord(id, row, sources, ctx);
}

}  // namespace service
