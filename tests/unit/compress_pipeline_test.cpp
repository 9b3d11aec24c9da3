// The compression run of one report on a fixture workspace: which folders are
// selected, the archive's layout, the row's outcome, the waits (through the
// fake clock) and the clean-up.

#include "service/compress_pipeline.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "conf/config.h"
#include "conf/config_test_hooks.h"
#include "conf/user_settings.h"
#include "db/store.h"
#include "platform/cache_drop_test_hooks.h"
#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "platform/path.h"
#include "platform/timefmt.h"
#include "service/collection/file_select.h"
#include "service/collection/time_stamp.h"
#include "service/compress_pipeline_test_hooks.h"
#include "support/archive_fixture.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"
#include "type_def/constants.h"
#include "type_def/dto.h"
#include "type_def/models.h"

namespace {

using conf::LogLevel;
using service::compressSource;
using testing::Contains;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;
using testing_support::ExtractEntry;
using testing_support::InstallArchiver;
using testing_support::kBoundedArchiver;
using testing_support::ListArchive;
using testing_support::LogCapture;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ScopedTz;
using testing_support::ScratchDir;
using testing_support::WriteFile;

// The event time used by every row and request; kEvent and kStamp repeat its date and time down to
// the second, with the milliseconds dropped: "2024-03-05 14:07:09.120" gives "20240305_14_07_09".
constexpr const char* kEventTime = "2024-03-05 14:07:09.120";
// Names the archive and its single top-level entry: Target() builds W + "/reports/" + kEvent +
// ext, and E() prefixes each expected entry with it.
constexpr const char* kEvent = "report_20240305_14_07_09";
// Attachment copies in the working folder are named "attachment_" + kStamp + "_" + the last path
// element, so "/home/op/summary.log" is looked for as attachment_20240305_14_07_09_summary.log.
constexpr const char* kStamp = "20240305_14_07_09";

// One GetFileList call as the pipeline made it.
struct ListCall {
  std::string folder;
  std::string str;
  int mode;
  // The defaulted comparison gives the == that EXPECT_EQ on whole call vectors and std::count in
  // TraceCalls rely on.
  auto operator<=>(const ListCall&) const = default;
};

// Each test gets its own scratch tree, with the workspace folders, the database, the archiver, the
// cache drop and the file lister all redirected into it for the fixture's lifetime.
class Pipeline : public testing::Test {
 protected:
  // The paths are computed first because the scoped workspace override and the lister lambda both
  // read them.
  void SetUp() override {
    type_def::InitAttachmentValidStatus();
    // W is the workspace the pipeline collects from, L is its log folder, and working holds the
    // attachment copies that report creation leaves.
    W = tmp / "tulm_ws";
    V = tmp / ".vandry_ws";
    L = W + "/log";
    working = tmp / "cacheDownload";
    // The lister maps "/root/.vandry_ws/log" onto this folder, so that selection from that fixed
    // path reads only the scratch tree.
    fixed_vandry_log = tmp / "root_vandry_ws/log";
    // Only W and working are created here; tests rely on WriteFile to create the log, .trace,
    // .crash and V subfolders they need.
    MakeDirs(W);
    MakeDirs(working);
    // Held in an optional so that it can be built in SetUp, after the paths exist. Members are
    // destroyed in reverse order, so this override ends before tmp is removed.
    folders_.emplace(W, V);
    // These are the defaults every test starts from: the "7z" format matches Target()'s default
    // ".7z". Tests that change the format do so before their Run.
    conf::UserSettings.SetCompressionLevel(1);
    conf::UserSettings.SetCompressedFileFormat("7z");
    // A fatal failure in SetUp skips the test body, so no test runs without its database.
    ASSERT_TRUE(testing_support::OpenTestDb(tmp / "storage.db"));
    // A real archiver is installed by default; tests that call InstallArchiver again replace it
    // with a script or a bounded archiver.
    InstallArchiver(tmp.path(), "", /*real_archiver=*/true);
    // Never the machine's page cache, never the machine's /root/.vandry_ws.
    cache_drop_.emplace([this] {
      // Counts drops so that tests can check there is exactly one per run that gets past the early
      // checks, and none for a run that stops early.
      ++cache_drops;
      return platform::Error();
    });
    // Every folder selection of the run passes through here. The call is recorded, the optional
    // hook runs, the fixed vandry path is redirected, and the real GetFileList does the selection,
    // so the tests exercise the real selection rules.
    lister_.emplace([this](const std::string& folder, const std::string& str,
                           int mode, service::EventInstant t, std::int64_t lt) {
      // Recorded before any redirect or override, so the expected lists name
      // "/root/.vandry_ws/log" as the pipeline passed it, and TraceCalls also counts calls
      // answered by trace_override.
      calls.push_back({folder, str, mode});
      // Runs before the selection itself; ColumnsWrittenMeanwhileSurviveTheRun uses it to see and
      // change the row in the middle of the run.
      if (on_list) on_list(folder);
      std::string real =
          folder == "/root/.vandry_ws/log" ? fixed_vandry_log : folder;
      // Only the .trace call with an empty filter string is overridden. The name-filtered .trace
      // calls ("vrek_control", "vrek_view") still reach GetFileList.
      if (trace_override && folder == L + "/.trace" && str.empty())
        return trace_override();
      // The event instant and log time pass through unchanged; only the folder may have been
      // redirected.
      return service::GetFileList(real, str, mode, t, lt);
    });
  }

  // Returns row.Id, not the InsertRow result, so it relies on InsertRow filling the id into the
  // row. EXPECT is used rather than ASSERT because the helper returns a value.
  std::int64_t AddReport(std::int64_t status = type_def::ReportStatusCreated,
                         std::int64_t progress = 0) {
    type_def::ReportModel row;
    row.EventId = kEvent;
    row.EventTime = kEventTime;
    row.Description = "as created";
    row.Status = status;
    row.Progress = progress;
    auto id = db::InsertRow(row);
    EXPECT_TRUE(id.ok());
    return row.Id;
  }

  // A failed read is recorded as a non-fatal failure, and a default-constructed model is returned.
  type_def::ReportModel Row(std::int64_t id) {
    type_def::ReportModel row;
    EXPECT_TRUE(db::ReadOne(row, db::Query().Where("id", id)).ok());
    return row;
  }

  // By default the log window is 15 and the source is the controller; tests pass a negative window
  // (-1) to take folders whole. AttchmentPaths is left empty.
  type_def::CreateReportDto Request(
      std::int64_t log_time = 15,
      std::int8_t source = type_def::ReportSourceController) {
    type_def::CreateReportDto r;
    r.EventTime = kEventTime;
    r.Source = source;
    r.LogTime = log_time;
    return r;
  }

  // A fresh Context for each call, so runs within one test share nothing through it.
  bool Run(std::int64_t id, const type_def::CreateReportDto& request) {
    service::Context ctx;
    return service::CompressBusinessProcessing(id, request, ctx);
  }

  // Counts only the empty-filter .trace selection, which is the call the pipeline repeats while it
  // waits for a trace file.
  int TraceCalls() {
    return static_cast<int>(
        std::count(calls.begin(), calls.end(),
                   ListCall{L + "/.trace", "", service::SelectByNameTime}));
  }

  std::string Target(const std::string& ext = ".7z") {
    return W + "/reports/" + kEvent + ext;
  }

  // Declared first, so it is set before anything else is built and restored last. UTC gives Touch
  // and the event time one fixed zone, unless a test nests its own ScopedTz.
  ScopedTz tz_{"UTC"};
  ScratchDir tmp;
  std::string W, V, L, working, fixed_vandry_log;
  // Reset per case by ArchiverOutcomesDecideTheStatus; calls is cleared per case by
  // TraceSelectionRetriesOnlyForReportsNoOperatorAskedFor.
  int cache_drops = 0;
  std::vector<ListCall> calls;
  // Both hooks are empty unless a test sets them; when empty, the lister only records and
  // delegates.
  std::function<void(const std::string&)> on_list;
  std::function<std::vector<compressSource>()> trace_override;
  std::optional<conf::ScopedWorkspaceFolders> folders_;
  std::optional<platform::ScopedCacheDrop> cache_drop_;
  // The optionals are destroyed in reverse order (lister, cache drop, folders), all before tmp, so
  // no hook outlives the scratch tree.
  std::optional<service::detail::ScopedFileLister> lister_;
};

// Sets a file's modification time to the event time plus `offset` seconds.
void Touch(const std::string& path, int offset = 0) {
  // The event's second as local civil time, without its .120 fraction; FromCivilLocal reads it in
  // the zone that ScopedTz set, so the result follows that zone.
  platform::CivilTime c{2024, 3, 5, 14, 7, 9, 0};
  // The offset is in seconds: -3600 puts dump_old an hour before the event, 3 puts dump2 just
  // after it.
  auto t = std::chrono::system_clock::to_time_t(platform::FromCivilLocal(c)) +
           offset;
  // Both the access time and the modification time are set. lutimes changes a link itself rather
  // than its target; its result is not checked.
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ::lutimes(path.c_str(), tv);
}

// A log whose stamped lines span the minutes before the event.
std::string LogLines() {
  // The stamps fall 7 min 8 s and 4 s before the event second, so the log overlaps a window that
  // ends at the event.
  return "2024-03-05T14:00:01 start\n2024-03-05T14:07:05 last line\n";
}
// A log that ended a day before the event.
std::string OldLogLines() {
  // Both stamps are a day earlier. vrek_control_old.log and the dated skarvel file carry these
  // lines and are left out with the window of 15, but taken with -1.
  return "2024-03-04T10:00:00 a\n2024-03-04T10:05:00 b\n";
}

// The control and operations workspaces, the fixed vandry log folder and three
// attachment copies, as report creation leaves them.
void BuildWorkspace(const std::string& W, const std::string& V,
                    const std::string& working, const std::string& vandry_log) {
  const std::string L = W + "/log";
  // Selected by "vrek_control"; the old log in the same folder has the same prefix but is left out
  // by its stamps.
  WriteFile(L + "/vrek_control_1.log", LogLines());
  WriteFile(L + "/vrek_control_old.log", OldLogLines());
  WriteFile(L + "/vrek_view_1.log", LogLines());
  WriteFile(L + "/voxpane/backend_1.log", LogLines());
  // Same stamps as backend_1.log, so only the name filter keeps it out.
  WriteFile(L + "/voxpane/frontend_1.log", LogLines());  // filter is "backend"
  // The name stamps decide: 14:07:00 on the event day is archived, while the one from 2024-03-01
  // is not.
  WriteFile(L + "/.trace/vrek_control_20240305_140700.trace", "binary trace\n");
  WriteFile(L + "/.trace/vrek_view_20240301_000000.trace", "old trace\n");
  // Taken by the "vrek_control" selection of .crash in mode 3, apparently by the time in its name.
  WriteFile(L + "/.crash/core_20240305_140705.dump", "core\n");
  // The per-process crash folders are selected by modification time: dump1 at the event second and
  // dump2 3 s after are archived, but dump_old, an hour before, is not.
  WriteFile(L + "/.crash/vrek_control/dump1", "d1\n");
  Touch(L + "/.crash/vrek_control/dump1");
  WriteFile(L + "/.crash/vrek_control/dump_old", "old\n");
  Touch(L + "/.crash/vrek_control/dump_old", -3600);
  WriteFile(L + "/.crash/vrek_view/dump2", "d2\n");
  Touch(L + "/.crash/vrek_view/dump2", 3);
  // No selection call names welding, yet its file is archived with the window of 15; with -1 it
  // comes only as part of the whole log folder.
  WriteFile(L + "/welding/weld.log", "weld\n");
  WriteFile(L + "/pn_server/pn.log", LogLines());
  WriteFile(L + "/eip_server/eip.log", LogLines());
  // Selected by time (mode 2) from W's sensor folder; 60 s before the event is inside the window.
  WriteFile(W + "/force_control_sensor/fcs.csv", "1,2,3\n");
  Touch(W + "/force_control_sensor/fcs.csv", -60);
  // config, db, program, recordtrack and driver get no selection call; they are archived whole.
  WriteFile(W + "/config/robot.yaml", "cfg\n");
  WriteFile(W + "/db/notes.db", "db\n");
  WriteFile(W + "/program/main.prog", "prog\n");
  WriteFile(W + "/recordtrack/track.bin", "trk\n");
  WriteFile(W + "/driver/drv.conf", "drv\n");
  // The current skarvel log is archived; the rotated file with an old date and old stamps is not.
  WriteFile(V + "/log/skarvel/skarvel.log", LogLines());
  WriteFile(V + "/log/skarvel/skarvel.log.2024-03-01", OldLogLines());
  // Reached through the redirected fixed path; archived at the top level as E("/vandry_ops.log"),
  // not under /log.
  WriteFile(vandry_log + "/vandry_ops.log", "ops\n");
  Touch(vandry_log + "/vandry_ops.log", -10);
  // The summary copy lands at the top level (E("/summary.log")), while the notes and extra copies
  // land under /attachment.
  WriteFile(working + "/attachment_" + std::string(kStamp) + "_summary.log",
            "summary\n");
  WriteFile(working + "/attachment_" + std::string(kStamp) + "_notes.txt",
            "notes\n");
  WriteFile(working + "/attachment_" + std::string(kStamp) + "_extra/inner.txt",
            "inner\n");
}

// E("") is the archive's top folder itself; every other expected entry is a path under it.
std::string E(const std::string& rel) { return std::string(kEvent) + rel; }

// Entry names outside the snapshot, whose files depend on the machine.
std::vector<std::string> WithoutSnapshot(
    const std::vector<std::string>& names) {
  // rfind(prefix, 0) == 0 is a starts-with test. The trailing slash in the prefix keeps the
  // E("/system") entry while dropping everything under it.
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n.rfind(E("/system/"), 0) != 0) out.push_back(n);
  }
  return out;
}

TEST_F(Pipeline, FixtureWorkspaceGivesTheArchiveLayout) {
  // Every selection rule has a file on each side of its boundary here, so a single run checks the
  // whole layout.
  BuildWorkspace(W, V, working, fixed_vandry_log);
  std::int64_t id = AddReport();
  auto request = Request();
  // The first three have copies from BuildWorkspace; never_copied.bin has none and produces the
  // warning checked below.
  request.AttchmentPaths = {"/home/op/summary.log", "/home/op/notes.txt",
                            "/home/op/extra", "/home/op/never_copied.bin"};
  // A file already at the target path: the run still succeeds, and its archive takes that name.
  WriteFile(Target(), "an archive of an earlier report of the same second");
  // Waits advance this clock instead of sleeping, which is why the logged wait below reads exactly
  // 2000 ms.
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  LogCapture log;

  ASSERT_TRUE(Run(id, request));

  EXPECT_THAT(
      WithoutSnapshot(ListArchive(Target())),
      ElementsAreArray({E(""),
                        E("/attachment"),
                        E("/attachment/extra"),
                        E("/attachment/extra/inner.txt"),
                        E("/attachment/notes.txt"),
                        E("/config"),
                        E("/config/robot.yaml"),
                        E("/db"),
                        E("/db/notes.db"),
                        E("/driver"),
                        E("/driver/drv.conf"),
                        E("/force_control_sensor"),
                        E("/force_control_sensor/fcs.csv"),
                        E("/log"),
                        E("/log/.crash"),
                        E("/log/.crash/core_20240305_140705.dump"),
                        E("/log/.crash/vrek_control"),
                        E("/log/.crash/vrek_control/dump1"),
                        E("/log/.crash/vrek_view"),
                        E("/log/.crash/vrek_view/dump2"),
                        E("/log/.trace"),
                        E("/log/.trace/vrek_control_20240305_140700.trace"),
                        E("/log/eip_server"),
                        E("/log/eip_server/eip.log"),
                        E("/log/pn_server"),
                        E("/log/pn_server/pn.log"),
                        E("/log/skarvel"),
                        E("/log/skarvel/skarvel.log"),
                        E("/log/voxpane"),
                        E("/log/voxpane/backend_1.log"),
                        E("/log/vrek_control_1.log"),
                        E("/log/vrek_view_1.log"),
                        E("/log/welding"),
                        E("/log/welding/weld.log"),
                        E("/program"),
                        E("/program/main.prog"),
                        E("/recordtrack"),
                        E("/recordtrack/track.bin"),
                        E("/summary.log"),
                        E("/system"),
                        E("/vandry_ops.log")}));
  // The snapshot's files depend on the machine, so only df is required.
  EXPECT_THAT(ListArchive(Target()), Contains(E("/system/df")));

  // The fourteen selections in their order.
  const std::vector<ListCall> expected = {
      {V + "/log/skarvel", "skarvel", 1},
      {L, "vrek_control", 1},
      {L, "vrek_view", 1},
      {L + "/voxpane", "backend", 1},
      {L + "/.trace", "vrek_control", 1},
      {L + "/.trace", "vrek_view", 1},
      {L + "/.trace", "", 3},
      {L + "/.crash", "vrek_control", 3},
      {L + "/.crash/vrek_control", "", 2},
      {L + "/.crash/vrek_view", "", 2},
      {W + "/force_control_sensor", "", 2},
      {L + "/pn_server", "", 1},
      {L + "/eip_server", "", 1},
      {"/root/.vandry_ws/log", "vandry", 2}};
  // The order is part of what is checked; a reordering of the selections fails here, even when the
  // same set of calls is made.
  EXPECT_EQ(calls, expected);

  type_def::ReportModel row = Row(id);
  struct stat st;
  ASSERT_EQ(::stat(Target().c_str(), &st), 0);
  EXPECT_EQ(row.Status, type_def::ReportStatusCompressed);
  EXPECT_EQ(row.Progress, 100);
  EXPECT_EQ(row.FilePath, Target());
  // FileSize is whole KiB, by integer division of the byte size.
  EXPECT_EQ(row.FileSize, st.st_size / 1024);

  // Copies, snapshot and staging are gone; the working folder and every source
  // stay.
  EXPECT_FALSE(PathExists(working + "/attachment_" + std::string(kStamp) +
                          "_summary.log"));
  EXPECT_FALSE(
      PathExists(working + "/attachment_" + std::string(kStamp) + "_extra"));
  EXPECT_FALSE(PathExists(working + "/system_" + std::string(kEvent)));
  EXPECT_FALSE(PathExists(working + "/tmp_" + std::string(kEvent)));
  EXPECT_FALSE(
      PathExists(W + "/reports/." + std::string(kEvent) + ".7z.tmp.7z"));
  EXPECT_TRUE(PathExists(working));
  EXPECT_TRUE(PathExists(W + "/config/robot.yaml"));
  // One drop per run, even though three sources were copied and one attachment was missing.
  EXPECT_EQ(cache_drops, 1);

  // The warning names the copy the run looked for, built from the last path element of the missing
  // attachment.
  EXPECT_THAT(
      log.Messages(LogLevel::kWarning),
      Contains("The additional attachment address path does not exist, "
               "snapshot path: " +
               working + "/attachment_" + kStamp + "_never_copied.bin"));
  EXPECT_THAT(
      log.Messages(LogLevel::kInfo),
      Contains("File " + L +
               "/.trace/vrek_control_20240305_140700.trace write completed"));
  // Keeps the duration lines, leaving out the "Time consumption for" lines, which also mention "
  // ms".
  auto info = log.Messages(LogLevel::kInfo);
  std::vector<std::string> timing;
  for (const auto& m : info) {
    if (m.find(" ms") != std::string::npos &&
        m.find("Time consumption for") == std::string::npos) {
      timing.push_back(m);
    }
  }
  ASSERT_EQ(timing.size(), 4u);
  // 2000 ms is the fixed wait before collection; it is exact because the clock is fake.
  EXPECT_EQ(timing[0],
            "Waited 2000 ms before collecting files for compression, task: " +
                std::to_string(id));
  EXPECT_THAT(timing[1],
              testing::StartsWith("Collecting packaged files takes time: "));
  EXPECT_THAT(timing[2], testing::StartsWith("Compressing files takes time: "));
  EXPECT_THAT(timing[3],
              testing::StartsWith("Interface call time consumption: "));
  // A missing attachment and an archive already at the target are warnings or silent, not errors.
  EXPECT_TRUE(log.Messages(LogLevel::kError).empty());
}

// With a negative window only the skarvel and vrek_control selections run; every other folder is
// taken whole or skipped.
TEST_F(Pipeline, NegativeLogWindowTakesWholeFoldersOfTwoCalls) {
  BuildWorkspace(W, V, working, fixed_vandry_log);
  std::int64_t id = AddReport();
  auto request = Request(-1);
  request.AttchmentPaths = {"/home/op/notes.txt"};
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  LogCapture log;
  ASSERT_TRUE(Run(id, request));
  // The time-selected sources (vandry, sensor, .crash subfolders) get no call with -1, so their
  // files are absent below.
  const std::vector<ListCall> expected = {{V + "/log/skarvel", "skarvel", 1},
                                          {L, "vrek_control", 1}};
  EXPECT_EQ(calls, expected);
  auto names = ListArchive(Target());
  // Every entry of both folders, folders whole; no welding of its own; no
  // re-scan; fixed folders, attachments and the snapshot as always.
  for (const std::string& n :
       {E("/log/vrek_control_old.log"),
        E("/log/.trace/vrek_view_20240301_000000.trace"),
        E("/log/welding/weld.log"), E("/log/skarvel/skarvel.log.2024-03-01"),
        E("/config/robot.yaml"), E("/attachment/notes.txt"), E("/system/df")}) {
    EXPECT_THAT(names, Contains(n));
  }
  EXPECT_THAT(names, Not(Contains(E("/vandry_ops.log"))));
  EXPECT_THAT(names, Not(Contains(E("/force_control_sensor"))));
  // The .trace re-scan logs nothing with -1, since the log folder is already taken whole.
  EXPECT_TRUE(log.WithPrefix(LogLevel::kInfo, "Re-scanning .trace").empty());
  EXPECT_EQ(Row(id).Status, type_def::ReportStatusCompressed);
}

// A FIFO, socket or device in a folder that is collected whole, as a folder
// source (config) or entry by entry (the log folder with a negative window):
// the report is compressed without them, in either format.
TEST_F(Pipeline, FifosSocketsAndDevicesInCollectedFoldersAreLeftOut) {
  // Bounded, so that an archiver held by one of them fails the run instead
  // of hanging the test.
  InstallArchiver(tmp.path(), kBoundedArchiver);
  WriteFile(W + "/config/robot.yaml", "cfg\n");
  WriteFile(L + "/vrek_control_1.log", LogLines());
  testing_support::MakeSpecialFiles(W + "/config");
  testing_support::MakeSpecialFiles(L);
  // Each format gets its own row and its own clock, scoped to one pass of the loop; the target's
  // extension follows the format name.
  for (const char* format : {"7z", "zip"}) {
    SCOPED_TRACE(format);
    conf::UserSettings.SetCompressedFileFormat(format);
    const std::string target = Target(std::string(".") + format);
    std::int64_t id = AddReport();
    platform::ScopedFakeClock clock(std::chrono::system_clock::now());
    // ASSERT so that a hung or failed archiver stops the case before the archive is listed.
    ASSERT_TRUE(Run(id, Request(-1)));
    EXPECT_EQ(Row(id).Status, type_def::ReportStatusCompressed);
    EXPECT_EQ(Row(id).FilePath, target);
    auto names = ListArchive(target);
    EXPECT_THAT(names, Contains(E("/config/robot.yaml")));
    EXPECT_THAT(names, Contains(E("/log/vrek_control_1.log")));
    // MakeSpecialFiles makes pipe, sock and zero in both folders; none of the six may appear.
    for (const char* folder : {"/config/", "/log/"}) {
      for (const char* special : {"pipe", "sock", "zero"}) {
        EXPECT_THAT(names, Not(Contains(E(folder + std::string(special)))));
      }
    }
  }
}

// A file inside a folder taken whole, renamed over by a FIFO or by a link to
// /dev/zero after staging and before 7-Zip reads it: the archive holds the
// file as staged, the report is finished, and the next report is built too.
TEST_F(Pipeline, FilesSwappedAfterStagingAreArchivedAsStaged) {
  // Bounded, so that an archiver held by what was swapped in fails the run
  // instead of hanging the test.
  InstallArchiver(tmp.path(), kBoundedArchiver);
  const std::string program = W + "/program";
  // zz.txt, robot.yaml and tool.yaml are staged as regular files, then replaced once the archiver
  // starts; main.prog is left alone for contrast.
  WriteFile(program + "/main.prog", "prog\n");
  WriteFile(program + "/zz.txt", "staged zz\n");
  WriteFile(W + "/config/robot.yaml", "staged cfg\n");
  WriteFile(W + "/config/shared/tool.yaml", "staged tool\n");
  // A link to a file inside a collected folder: what it points to is staged.
  ASSERT_EQ(::symlink("shared/tool.yaml", (W + "/config/tool.yaml").c_str()),
            0);
  // Swapped in as soon as the archiver is started.
  ASSERT_EQ(::mkfifo((tmp / "fifo1").c_str(), 0644), 0);
  // The link to /dev/zero is swapped in where the archiver would read without end if it followed
  // the source.
  ASSERT_EQ(::symlink("/dev/zero", (tmp / "zero").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo2").c_str(), 0644), 0);
  testing_support::SwapAtArchiverStart swap(
      {{tmp / "fifo1", program + "/zz.txt"},
       {tmp / "zero", W + "/config/robot.yaml"},
       {tmp / "fifo2", W + "/config/shared/tool.yaml"}});
  std::int64_t id = AddReport();
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  ASSERT_TRUE(Run(id, Request(-1)));
  // Confirms the swaps happened, so the staged contents below are not just the originals that were
  // never replaced.
  ASSERT_TRUE(swap.done());
  EXPECT_EQ(Row(id).Status, type_def::ReportStatusCompressed);
  EXPECT_EQ(Row(id).Progress, 100);
  EXPECT_EQ(ExtractEntry(Target(), E("/program/zz.txt")), "staged zz\n");
  EXPECT_EQ(ExtractEntry(Target(), E("/program/main.prog")), "prog\n");
  EXPECT_EQ(ExtractEntry(Target(), E("/config/robot.yaml")), "staged cfg\n");
  // Both the link and its target hold the target's staged content, so the link was resolved at
  // staging.
  EXPECT_EQ(ExtractEntry(Target(), E("/config/tool.yaml")), "staged tool\n");
  EXPECT_EQ(ExtractEntry(Target(), E("/config/shared/tool.yaml")),
            "staged tool\n");

  // The next report meets the FIFOs and the device link at staging and leaves
  // them out.
  std::int64_t next = AddReport();
  // The same clock is still in scope; the second archive has the same name and replaces the first.
  ASSERT_TRUE(Run(next, Request(-1)));
  EXPECT_EQ(Row(next).Status, type_def::ReportStatusCompressed);
  auto names = ListArchive(Target());
  EXPECT_THAT(names, Contains(E("/program/main.prog")));
  // By now zz.txt is a FIFO and robot.yaml a link to /dev/zero in the source, so staging leaves
  // both out.
  EXPECT_THAT(names, Not(Contains(E("/program/zz.txt"))));
  EXPECT_THAT(names, Not(Contains(E("/config/robot.yaml"))));
}

TEST_F(Pipeline, TraceSelectionRetriesOnlyForReportsNoOperatorAskedFor) {
  struct Case {
    const char* name;
    std::int8_t source;
    // Counted from 1: the trace selection that first returns the found file.
    int found_on_call;  // 0: never
    int trace_calls;
    std::chrono::seconds slept;
  };
  // 2 s before collection; 1 s after each empty retry; 1 s for the in-use test
  // of a found file.
  const Case cases[] = {
      {"user report, nothing found", type_def::ReportSourceUser, 0, 1,
       std::chrono::seconds(2)},
      {"controller, nothing found", type_def::ReportSourceController, 0, 6,
       std::chrono::seconds(7)},
      {"app, found on the third call", type_def::ReportSourceApp, 3, 3,
       std::chrono::seconds(4)},
      {"controller, found at once", type_def::ReportSourceController, 1, 1,
       std::chrono::seconds(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded calls accumulate in the fixture, so each case starts from an empty list.
    calls.clear();
    std::int64_t id = AddReport();
    int made = 0;
    std::string found = L + "/.trace/vrek_control_20240305_140708.trace";
    // made and c are captured by reference, so each case's override counts its own calls from
    // zero.
    trace_override = [&]() -> std::vector<compressSource> {
      ++made;
      if (c.found_on_call != 0 && made >= c.found_on_call)
        return {{found, false}};
      return {};
    };
    platform::ScopedFakeClock clock(std::chrono::system_clock::now());
    LogCapture log;
    // The return value is ignored; these cases are about the number of calls and the waits.
    Run(id, Request(15, c.source));
    EXPECT_EQ(TraceCalls(), c.trace_calls);
    // slept() totals the waits on this case's clock, which is new for each case.
    EXPECT_EQ(clock.clock().slept(), c.slept);
    if (c.found_on_call != 0) {
      EXPECT_TRUE(
          log.Has(LogLevel::kInfo, "File " + found + " write completed"));
    }
  }
}

TEST_F(Pipeline, TraceFileStillOpenAndTraceFileFoundByTheRescan) {
  WriteFile(W + "/config/robot.yaml", "cfg\n");
  // Both files are real; the override hides late from the .trace call of the run.
  const std::string held = L + "/.trace/vrek_control_20240305_140700.trace";
  const std::string late = L + "/.trace/vrek_view_20240305_140705.trace";
  WriteFile(held, "held\n");
  WriteFile(late, "late\n");
  // Call g sees only the held file; the other one shows up for the re-scan.
  trace_override = [&]() -> std::vector<compressSource> {
    return {{held, false}};
  };
  // An open descriptor keeps held in use, so its wait ends in a timeout; the user source gives no
  // retries.
  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::int64_t id = AddReport();
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  LogCapture log;
  bool ok = Run(id, Request(15, type_def::ReportSourceUser));
  ::close(fd);
  ASSERT_TRUE(ok);
  EXPECT_THAT(log.Messages(LogLevel::kWarning),
              Contains("Waiting for file " + held +
                       " to complete writing failed: File write timeout (file "
                       "still in use after 3s)"));
  // late is found, so the re-scan does not go through the override, which would only ever return
  // held.
  EXPECT_THAT(
      log.Messages(LogLevel::kInfo),
      testing::IsSupersetOf(std::vector<std::string>{
          "Re-scanning .trace before compression added 1 file(s)",
          "File " + late + " added by re-scanning .trace before compression"}));
  // The file that stayed open goes in all the same.
  auto names = ListArchive(Target());
  EXPECT_THAT(names,
              Contains(E("/log/.trace/vrek_control_20240305_140700.trace")));
  EXPECT_THAT(names,
              Contains(E("/log/.trace/vrek_view_20240305_140705.trace")));
}

TEST_F(Pipeline, ArchiveFormatSetting) {
  // The table as checked: the match is case-sensitive ("ZIP" gives .7z), "gzip" gives .zip, and an
  // empty string gives .7z.
  const std::tuple<const char*, const char*> cases[] = {{"zip", ".zip"},
                                                        {"7z", ".7z"},
                                                        {"ZIP", ".7z"},
                                                        {"gzip", ".zip"},
                                                        {"", ".7z"}};
  for (const auto& [format, ext] : cases) {
    EXPECT_EQ(service::detail::ArchiveExtension(format), ext) << format;
  }
  // The setting is read by the run itself, and the archive really is a ZIP
  // archive.
  WriteFile(W + "/config/robot.yaml", "cfg\n");
  // The unlisted name "gzip" is set to show that the run maps it to a ZIP archive, like
  // ArchiveExtension above.
  conf::UserSettings.SetCompressedFileFormat("gzip");
  std::int64_t id = AddReport();
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  ASSERT_TRUE(Run(id, Request()));
  EXPECT_EQ(Row(id).FilePath, Target(".zip"));
  EXPECT_THAT(ListArchive(Target(".zip")), Contains(E("/config/robot.yaml")));
  FILE* f = std::fopen(Target(".zip").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char magic[2] = {0, 0};
  EXPECT_EQ(std::fread(magic, 1, 2, f), 2u);
  std::fclose(f);
  // A ZIP file opens with the bytes "PK", so the content is checked, not just the extension.
  EXPECT_EQ(std::string(magic, 2), "PK");
}

TEST_F(Pipeline, EventTimeIsReadAsTheMachinesLocalTime) {
  // Far from UTC: an event time taken as UTC would name the archive the same
  // but miss the log, whose stamps are local times too.
  ScopedTz kolkata("Asia/Kolkata");
  WriteFile(L + "/vrek_control_1.log", LogLines());
  std::int64_t id = AddReport();
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  ASSERT_TRUE(Run(id, Request()));
  // The archive name comes from the event-time text, so it is the same in any zone; only the log's
  // presence tells the two readings apart.
  EXPECT_EQ(Row(id).FilePath, Target());
  EXPECT_THAT(ListArchive(Target()), Contains(E("/log/vrek_control_1.log")));
}

TEST_F(Pipeline, FileSizeIsWholeKiB) {
  for (auto [bytes, kib] :
       {std::pair{1023, 0}, std::pair{2048, 2}, std::pair{3071, 2}}) {
    SCOPED_TRACE(bytes);
    // The script writes the byte count to its ninth argument, where the pipeline passes the output
    // path.
    InstallArchiver(tmp.path(), "#!/bin/bash\nhead -c " +
                                    std::to_string(bytes) +
                                    " /dev/zero > \"$9\"\n");
    std::int64_t id = AddReport();
    platform::ScopedFakeClock clock(std::chrono::system_clock::now());
    ASSERT_TRUE(Run(id, Request()));
    EXPECT_EQ(Row(id).FileSize, kib);
  }
}

TEST_F(Pipeline, ArchiverOutcomesDecideTheStatus) {
  BuildWorkspace(W, V, working, fixed_vandry_log);
  struct Case {
    const char* name;
    std::string script;  // "" : no archiver at all
    bool ok;
    std::string error;  // the "Compress report err: " line, "" when none
  };
  const std::string sh = "#!/bin/bash\n";
  // exit 1 with an archive counts as success; exit 1 without an archive, exit 2 even with one, a
  // kill, or no archiver at all each fail. The kill is reported as exit code -1, the missing
  // archiver as 127.
  const Case cases[] = {
      {"missing archiver", "", false,
       "Compress report err:  compression command failed (exit code 127): exit "
       "status 127"},
      {"exit 1 with output",
       sh + "echo warn >&2\nprintf 'data' > \"$9\"\nexit 1\n", true, ""},
      {"exit 1 without output", sh + "exit 1\n", false,
       "Compress report err:  compression command failed with warnings and "
       "produced no archive: "
       "stat " +
           W + "/reports/." + kEvent + ".7z.tmp.7z: No such file or directory"},
      {"exit 2", sh + "printf 'data' > \"$9\"\nexit 2\n", false,
       "Compress report err:  compression command failed (exit code 2): exit "
       "status 2"},
      {"killed", sh + "kill -KILL $$\n", false,
       "Compress report err:  compression command failed (exit code -1): "
       "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Target().c_str());
    InstallArchiver(tmp.path(), c.script);
    std::int64_t id = AddReport();
    // Rewritten each case, because each run removes the copy it staged.
    WriteFile(working + "/attachment_" + std::string(kStamp) + "_notes.txt",
              "notes\n");
    auto request = Request();
    request.AttchmentPaths = {"/x/notes.txt"};
    platform::ScopedFakeClock clock(std::chrono::system_clock::now());
    LogCapture log;
    cache_drops = 0;
    EXPECT_EQ(Run(id, request), c.ok);
    type_def::ReportModel row = Row(id);
    // The status values are compared as literals here, for the compressed and the failed outcome.
    EXPECT_EQ(row.Status, c.ok ? 3 : 4);
    EXPECT_EQ(row.Progress, 100);
    EXPECT_EQ(row.FilePath, Target());
    // A failed run leaves no archive, even when the script wrote one before exiting 2.
    EXPECT_EQ(PathExists(Target()), c.ok);
    auto errors = log.Messages(LogLevel::kError);
    if (c.ok) {
      EXPECT_TRUE(errors.empty());
    } else {
      // On failure there are exactly two errors: the archiver's error, then the final check that
      // the archive exists.
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_EQ(errors[0], c.error);
      EXPECT_THAT(errors[1], testing::StartsWith(
                                 "The compressed file does not exist:  stat "));
    }
    // Whatever the outcome: clean-up and the cache drop.
    EXPECT_FALSE(PathExists(working + "/tmp_" + std::string(kEvent)));
    EXPECT_FALSE(
        PathExists(W + "/reports/." + std::string(kEvent) + ".7z.tmp.7z"));
    EXPECT_FALSE(PathExists(working + "/system_" + std::string(kEvent)));
    EXPECT_FALSE(PathExists(working + "/attachment_" + std::string(kStamp) +
                            "_notes.txt"));
    EXPECT_EQ(cache_drops, 1);
    // Exactly one timing line whatever the outcome, so a failure still reaches the end of the run.
    EXPECT_EQ(
        log.WithPrefix(LogLevel::kInfo, "Interface call time consumption: ")
            .size(),
        1u);
  }
}

TEST_F(Pipeline, ColumnsWrittenMeanwhileSurviveTheRun) {
  WriteFile(W + "/config/robot.yaml", "cfg\n");
  // Left in status 2 at 57% by a run that the end of the process cut off.
  std::int64_t id = AddReport(type_def::ReportStatusCompressing, 57);
  std::int64_t progress_seen = -1;
  on_list = [&](const std::string&) {
    // Only the first selection reads and writes, so progress_seen holds the value from the start
    // of the run.
    if (progress_seen >= 0) return;
    type_def::ReportModel now = Row(id);
    progress_seen = now.Progress;
    now.Description = "written through the API during the run";
    // Only Description is written, so the check below shows the run updates its own columns
    // without writing back a stale Description.
    ASSERT_TRUE(db::UpdateRow(now, {"Description"}).ok());
  };
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  ASSERT_TRUE(Run(id, Request()));
  EXPECT_EQ(progress_seen, 57);
  type_def::ReportModel row = Row(id);
  EXPECT_EQ(row.Description, "written through the API during the run");
  EXPECT_EQ(row.Status, type_def::ReportStatusCompressed);
  EXPECT_EQ(row.Progress, 100);
}

// An archive of the report in the other format (a run cut off after
// publishing it, then a change of the format setting) gives way to the new
// one; one that another report of the same second names is that report's.
TEST_F(Pipeline, ANewArchiveReplacesTheReportsArchiveOfTheOtherFormat) {
  WriteFile(W + "/config/robot.yaml", "cfg\n");
  struct Case {
    const char* format;
    const char* earlier;  // extension of the archive already there
    bool owned_by_another_report;
  };
  const Case cases[] = {
      {"zip", ".7z", false},
      {"7z", ".zip", false},
      {"zip", ".7z", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.owned_by_another_report
                                              ? ", another report's"
                                              : ", this report's"));
    // Rows of earlier cases would name the archives too.
    ASSERT_TRUE(db::RunStatement("DELETE FROM event_report", {}).ok());
    conf::UserSettings.SetCompressedFileFormat(c.format);
    const std::string earlier = Target(c.earlier);
    WriteFile(earlier, "earlier archive");
    // In this case another row names the earlier archive, so the new run must leave it.
    if (c.owned_by_another_report) {
      type_def::ReportModel owner =
          Row(AddReport(type_def::ReportStatusCompressed, 100));
      owner.FilePath = earlier;
      ASSERT_TRUE(db::UpdateRow(owner, {"FilePath"}).ok());
    }
    std::int64_t id = AddReport();
    // The cut-off run had already recorded the earlier path.
    type_def::ReportModel row = Row(id);
    // In the owned case this report records no path, so nothing ties the earlier file to it.
    row.FilePath = c.owned_by_another_report ? "" : earlier;
    ASSERT_TRUE(db::UpdateRow(row, {"FilePath"}).ok());
    platform::ScopedFakeClock clock(std::chrono::system_clock::now());
    LogCapture log;
    ASSERT_TRUE(Run(id, Request()));
    EXPECT_EQ(Row(id).FilePath, Target(std::string(".") + c.format));
    EXPECT_TRUE(PathExists(Target(std::string(".") + c.format)));
    // The earlier file is removed only when it was this report's and not another's.
    EXPECT_EQ(PathExists(earlier), c.owned_by_another_report);
    const auto removed =
        log.WithPrefix(LogLevel::kInfo, "Removed the earlier archive");
    if (c.owned_by_another_report) {
      EXPECT_TRUE(removed.empty());
    } else {
      EXPECT_THAT(removed, testing::ElementsAre(
                               "Removed the earlier archive of report " +
                               std::to_string(id) + ": " + earlier));
    }
    ::unlink(earlier.c_str());
  }
}

TEST_F(Pipeline, EarlyFailures) {
  // One clock spans both blocks, so slept() == 0 at the end covers both early failures.
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  {
    SCOPED_TRACE("no such row");
    LogCapture log;
    // No row with id 999 exists, since the fixture's database starts empty.
    EXPECT_FALSE(Run(999, Request()));
    auto errors = log.Messages(LogLevel::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0],
                testing::StartsWith("Query report before compression err: "));
    // Nothing is selected or dropped, and no row is created for the missing id.
    EXPECT_EQ(cache_drops, 0);
    EXPECT_TRUE(calls.empty());
    auto count = db::CountRows<type_def::ReportModel>(db::Query());
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, 0);
  }
  {
    SCOPED_TRACE("report folder cannot be made");
    ::symlink((tmp / "nowhere").c_str(), (W + "/reports").c_str());
    std::int64_t id = AddReport();
    LogCapture log;
    EXPECT_FALSE(Run(id, Request()));
    EXPECT_TRUE(log.Has(LogLevel::kError, "Create report folder err: mkdir " +
                                              W + "/reports: File exists"));
    type_def::ReportModel row = Row(id);
    EXPECT_EQ(row.Status, type_def::ReportStatusCompressFailed);
    // The failure is recorded with no path and no wait, before any collection or cache drop.
    EXPECT_EQ(row.FilePath, "");
    EXPECT_EQ(cache_drops, 0);
    EXPECT_EQ(clock.clock().slept(), std::chrono::seconds(0));
  }
}

TEST_F(Pipeline, AttachmentCopiesAsFound) {
  const std::string copy = working + "/attachment_" + kStamp + "_a.txt";
  const std::string loop = working + "/attachment_" + kStamp + "_loop";
  WriteFile(copy, "a\n");
  // A lookup that fails other than by absence.
  ::symlink(loop.c_str(), loop.c_str());
  std::int64_t id = AddReport();
  auto request = Request();
  // Two paths with one last element: the copy is taken twice, staged once, and
  // its second removal finds nothing and says nothing.
  request.AttchmentPaths = {"/x/a.txt", "/y/a.txt", "/z/loop"};
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  LogCapture log;
  ASSERT_TRUE(Run(id, request));
  EXPECT_THAT(ListArchive(Target()), Contains(E("/attachment/a.txt")));
  auto warnings = log.Messages(LogLevel::kWarning);
  EXPECT_THAT(warnings, Contains("Skip attachment snapshot " + loop +
                                 ": stat file failed: stat " + loop +
                                 ": Too many levels of symbolic links"));
  EXPECT_THAT(
      warnings,
      Contains(HasSubstr("Failed to create file hard link. src: " + copy)));
  // The second removal of the already removed copy logs nothing.
  EXPECT_TRUE(log.WithPrefix(LogLevel::kWarning, "Failed to delete").empty());
  EXPECT_FALSE(PathExists(copy));
  // The loop is not removed, because it was never found as a copy.
  EXPECT_TRUE(PathExists(loop));  // not found, so not removed
}

// Creation never copies a path holding a NUL byte; its copy name must not find
// the copy of another attachment named by the text before the NUL.
TEST_F(Pipeline, AttachmentPathHoldingANulByteHasNoCopy) {
  const std::string copy = working + "/attachment_" + kStamp + "_a.txt";
  WriteFile(copy, "a\n");
  std::int64_t id = AddReport();
  auto request = Request();
  // Truncated at the NUL, this path would name the copy of "/x/a.txt", so a name built that way
  // would take another attachment's copy.
  request.AttchmentPaths = {"/x/a.txt" + std::string("\0", 1) + "b"};
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  LogCapture log;
  ASSERT_TRUE(Run(id, request));
  EXPECT_THAT(ListArchive(Target()), Not(Contains(E("/attachment/a.txt"))));
  // The NUL is written as \x00 in the warning, so the escaped path cannot match the real copy.
  EXPECT_THAT(log.Messages(LogLevel::kWarning),
              Contains("The additional attachment address path does not "
                       "exist, snapshot path: " +
                       copy + "\\x00b"));
  // Not removed, because no attachment in this run named it.
  EXPECT_TRUE(PathExists(copy));  // another attachment's copy: not removed
}

// The copy's name ends in the client's text: a line feed in it must not start
// a line of its own in the log.
TEST_F(Pipeline, ControlCharactersOfAnAttachmentNameAreEscaped) {
  std::int64_t id = AddReport();
  auto request = Request();
  // The escaped line feed below appears as \x0A, in uppercase hex, keeping the forged text on the
  // warning's line.
  request.AttchmentPaths = {"/x/a\n[E] forged"};
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  LogCapture log;
  ASSERT_TRUE(Run(id, request));
  EXPECT_THAT(
      log.Messages(LogLevel::kWarning),
      Contains("The additional attachment address path does not "
               "exist, snapshot path: " +
               working + "/attachment_" + kStamp + "_a\\x0A[E] forged"));
}

TEST_F(Pipeline, MissingWorkingFolderIsMadeByTheStaging) {
  ::rmdir(working.c_str());
  WriteFile(W + "/config/robot.yaml", "cfg\n");
  std::int64_t id = AddReport();
  auto request = Request();
  // Neither path has a copy: both share a copy name, and each gives its own warning.
  request.AttchmentPaths = {"/x/a.txt", "/y/a.txt"};
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  LogCapture log;
  ASSERT_TRUE(Run(id, request));
  EXPECT_EQ(log.WithPrefix(LogLevel::kWarning,
                           "The additional attachment address path does not "
                           "exist, snapshot path: " +
                               working + "/attachment_" + kStamp + "_a.txt")
                .size(),
            2u);
  // The staging recreates the working folder, and the run still archives the workspace.
  EXPECT_TRUE(PathExists(working));
  EXPECT_THAT(ListArchive(Target()), Contains(E("/config/robot.yaml")));
}

}  // namespace
