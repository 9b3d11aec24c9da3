// The archive builder: names inside the archive, staging, the archiver's
// command line and error stream, its exit status, publishing and clean-up. Real
// archives are built with Debian's 7-Zip; failures come from stand-in archiver
// scripts.

#include "service/archives/archive.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conf/config.h"
#include "conf/config_test_hooks.h"
#include "conf/user_settings.h"
#include "db/store.h"
#include "platform/process.h"
#include "platform/process_test_hooks.h"
#include "service/archives/archive_detail.h"
#include "support/archive_fixture.h"
#include "support/scratch.h"
#include "type_def/constants.h"
#include "type_def/models.h"

namespace {

using conf::LogLevel;
using service::compressSource;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::ExtractEntry;
using testing_support::InstallArchiver;
using testing_support::kBoundedArchiver;
using testing_support::ListArchive;
using testing_support::LogCapture;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::SwapAtArchiverStart;
using testing_support::WriteFile;

// The event id is the top folder of every archive entry, the suffix of the staging folder and the
// base name of the archive; E() builds expected entry names from it.
constexpr const char* kEvent = "report_20240305_14_07_09";

// ---------------------------------------------------------------------------------------------
// Names inside the archive.

struct NameCase {
  // `path` is a path on disk, and `name` is what NameInArchive must return for it under kEvent.
  const char* path;
  const char* name;
};

// Paths inside the control workspace, the operations workspace or the working folder keep or take
// fixed places under the event folder; any other path keeps only its last element.
TEST(ArchiveNaming, EachRuleByWhereThePathLies) {
  type_def::InitAttachmentValidStatus();
  // These are the control workspace, the operations workspace and the working folder, matching the
  // roles the cases below give to each prefix.
  service::detail::ArchiveFolders f{"/ws/tulm_ws", "/ws/.vandry_ws",
                                    "/ws/cacheDownload"};
  // The operations workspace's skarvel log keeps its log/skarvel path, while another file there,
  // even several folders deep under log, goes to log/vandry/ under its last element.
  const NameCase cases[] = {
      {"/ws/tulm_ws/log/vrek_control_1.log",
       "report_20240305_14_07_09/log/vrek_control_1.log"},
      {"/ws/tulm_ws/log/.crash/vrek_view/core.1",
       "report_20240305_14_07_09/log/.crash/vrek_view/core.1"},
      {"/ws/tulm_ws/config", "report_20240305_14_07_09/config"},
      {"/ws/cacheDownload/system_report_20240305_14_07_09",
       "report_20240305_14_07_09/system"},
      {"/ws/cacheDownload/attachment_20240305_14_07_09_summary.log",
       "report_20240305_14_07_09/summary.log"},
      {"/ws/cacheDownload/attachment_20240305_14_07_09_notes.txt",
       "report_20240305_14_07_09/attachment/notes.txt"},
      {"/ws/cacheDownload/attachment_20240305_14_07_09_dumps",
       "report_20240305_14_07_09/attachment/dumps"},
      // Another event's copy keeps its prefix; only the set's exact names go to
      // the top.
      {"/ws/cacheDownload/attachment_20240305_14_07_10_summary.log",
       "report_20240305_14_07_09/attachment/"
       "attachment_20240305_14_07_10_summary.log"},
      {"/ws/.vandry_ws/log/skarvel/skarvel.log",
       "report_20240305_14_07_09/log/skarvel/skarvel.log"},
      {"/ws/.vandry_ws/log/deep/er/vandry_2.log",
       "report_20240305_14_07_09/log/vandry/vandry_2.log"},
      {"/var/log/vrek-recordSystem",
       "report_20240305_14_07_09/system/vrek-recordSystem"},
      // The fixed default operations workspace is not V here: it lands at the
      // top by name.
      {"/root/.vandry_ws/log/vandry.log",
       "report_20240305_14_07_09/vandry.log"},
      {"/opt/elsewhere/data.bin", "report_20240305_14_07_09/data.bin"},
      // W in the middle of a path is not W: the last element serves.
      {"/mnt/ws/tulm_ws/log/x.log", "report_20240305_14_07_09/x.log"},
      // Folders whose names begin with a workspace's name are not inside it.
      {"/ws/tulm_ws2/log/x.log", "report_20240305_14_07_09/x.log"},
      {"/ws/.vandry_ws_old/log/skarvel.log",
       "report_20240305_14_07_09/skarvel.log"},
      {"/ws/cacheDownload2/attachment_20240305_14_07_09_notes.txt",
       "report_20240305_14_07_09/attachment_20240305_14_07_09_notes.txt"},
  };
  // Each failing case names its path.
  for (const auto& c : cases) {
    EXPECT_EQ(service::detail::NameInArchive(c.path, f, kEvent), c.name)
        << c.path;
  }
  // Workspaces side by side whose names share a beginning: the operations
  // workspace's log is its own, not a file of the control workspace.
  const service::detail::ArchiveFolders side{"/root/ws", "/root/ws2",
                                             "/root/cacheDownload"};
  EXPECT_EQ(service::detail::NameInArchive("/root/ws2/log/skarvel/skarvel.log",
                                           side, kEvent),
            "report_20240305_14_07_09/log/skarvel/skarvel.log");
  // A file of the control workspace still maps as one, even though the other workspace shares its
  // prefix.
  EXPECT_EQ(service::detail::NameInArchive("/root/ws/log/vrek_control.log",
                                           side, kEvent),
            "report_20240305_14_07_09/log/vrek_control.log");
}

TEST(ArchiveNaming, FixedPathsOfABuild) {
  // The temporary archive is a hidden name beside the target, made of ".tmp" and the target's
  // extension: "report_X.7z" becomes ".report_X.7z.tmp.7z".
  EXPECT_EQ(service::detail::TempArchivePath("/w/reports/report_X.7z"),
            "/w/reports/.report_X.7z.tmp.7z");
  EXPECT_EQ(service::detail::TempArchivePath("/w/reports/report_X.zip"),
            "/w/reports/.report_X.zip.tmp.zip");
  EXPECT_EQ(service::detail::StagingFolder("/w/cacheDownload", kEvent),
            "/w/cacheDownload/tmp_report_20240305_14_07_09");
  // The control workspace is given with a trailing slash; the working folder must still come out
  // as its sibling cacheDownload, with no empty path element.
  conf::ScopedWorkspaceFolders folders("/data/robot/tulm_ws/", "");
  EXPECT_EQ(service::detail::ReadArchiveFolders().working,
            "/data/robot/cacheDownload");
}

TEST(ArchiveCommand, LevelFormatAndQuoting) {
  struct Case {
    std::int64_t level;
    std::int64_t used;
  };
  // Levels outside 1 to 9 (0, -1 and 10 here) fall back to 3, while 1, 5 and 9 are used as given.
  for (Case c : {Case{0, 3}, Case{-1, 3}, Case{10, 3}, Case{1, 1}, Case{9, 9},
                 Case{5, 5}}) {
    EXPECT_EQ(service::detail::EffectiveLevel(c.level), c.used) << c.level;
  }
  // The archiver path is passed on as given, ".." included. Output, errors and progress are all
  // sent to stderr, the one stream ReadArchiverStream reads. Plain paths stay unquoted.
  EXPECT_EQ(service::detail::ArchiverCommand("/opt/sk/server/../env/7zip/7zzs",
                                             "7z", 3, "/w/reports/.r.7z.tmp.7z",
                                             "/w/cacheDownload/tmp_r/r"),
            "/opt/sk/server/../env/7zip/7zzs a -mmt=1 -bsp2 -t7z -mx=3 -bso2 "
            "-bse2 -bb1 "
            "/w/reports/.r.7z.tmp.7z /w/cacheDownload/tmp_r/r");
  // Wildcard characters in either path turn 7-Zip's wildcard matching off.
  for (const char* ws : {"/w*", "/w?"}) {
    const std::string w = ws;
    EXPECT_EQ(service::detail::ArchiverCommand("/opt/7zzs", "7z", 3,
                                               w + "/reports/.r.7z.tmp.7z",
                                               w + "/cacheDownload/tmp_r/r"),
              "/opt/7zzs a -mmt=1 -bsp2 -t7z -mx=3 -bso2 -bse2 -bb1 -spd '" +
                  w + "/reports/.r.7z.tmp.7z' '" + w +
                  "/cacheDownload/tmp_r/r'");
  }
}

// ---------------------------------------------------------------------------------------------
// The error-stream reader.

struct Calls {
  // Each progress call is kept as a (count, total) pair, in the order the calls were made.
  std::vector<std::pair<std::int64_t, std::int64_t>> list;
  std::function<void(std::int64_t, std::int64_t)> fn() {
    // The function captures this, so the Calls object must outlive every use of it; ReadText uses
    // it only during the read.
    return [this](std::int64_t c, std::int64_t t) { list.emplace_back(c, t); };
  }
};

// Feeds `text` through a pipe from a writer thread, so a reader that stops
// draining would hang.
service::detail::StreamState ReadText(const std::string& text,
                                      std::int64_t initial_total,
                                      Calls& calls) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The writer runs on its own thread because a pipe holds only a bounded amount of data. Written
  // first on this thread, a long text would block before any reading began.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  service::detail::StreamState state;
  state.total = initial_total;
  auto fn = calls.fn();
  // The read runs on this thread until end-of-file. If it stopped draining early, the writer would
  // block and join would never return, which is how the overlong-line test shows that draining
  // goes on.
  service::detail::ReadArchiverStream(fds[0], state, fn);
  writer.join();
  ::close(fds[0]);
  return state;
}

// The result is truncated: a count of 1 out of 120 gives 0, and 60 out of 120 gives 50.
int Percent(std::int64_t count, std::int64_t total) {
  return static_cast<int>(static_cast<double>(count) /
                          static_cast<double>(total) * 100);
}

TEST(ArchiveStream, ProgressForATotalOf120) {
  // The summary line raises the total from the initial 7 to 120. Each item line carries a progress
  // text and backspaces before its "+ ", and still counts as an item.
  std::string text =
      "Scanning the drive:\n  0M Scan\b\b\b 3 folders, 120 files\n"
      "Add new data to archive: 3 folders, 120 files, 99 bytes (1 KiB)\n";
  // This writes 121 items, one more than the summary's total.
  for (int k = 1; k <= 121; ++k)
    text += "  0%\b\b\b\b+ report_X/log/f" + std::to_string(k) + "\n";
  Calls calls;
  auto state = ReadText(text, 7, calls);
  EXPECT_EQ(state.total, 120);
  EXPECT_EQ(state.count, 121);
  // There are 119 calls, one for each count from 1 to 119. The 120th item reaches the total and
  // the 121st passes it, so neither one calls.
  ASSERT_EQ(calls.list.size(), 119u);
  EXPECT_EQ(calls.list.front().first, 1);
  EXPECT_EQ(calls.list.front().second, 120);
  EXPECT_EQ(Percent(calls.list.front().first, 120), 0);
  EXPECT_EQ(calls.list[59].first, 60);
  EXPECT_EQ(Percent(calls.list[59].first, 120), 50);
  EXPECT_EQ(calls.list.back().first, 119);  // nothing at the 120th nor after it
}

TEST(ArchiveStream, TotalCountingAndLineRules) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t total;
    std::int64_t count;
    std::size_t calls;
  };
  // Each case starts from a total of 5. A summary counts only when "Add" begins the line after
  // leading blanks and a file count follows, and the last summary read wins. A tab may stand
  // between the number and "files", CR is dropped, and a last line without a line feed still
  // counts. With a total of 1, the first item already reaches the total, so no call is made.
  const Case cases[] = {
      // Without a summary line the number of sources stays the total.
      {"initial total", "+ a\n+ b\n+ c\n", 5, 3, 3},
      {"leading blanks before Add", "   Add new data: 4 files\n+ a\n", 4, 1, 1},
      {"Add without a file count keeps total", "Add new data to archive\n+ a\n",
       5, 1, 1},
      {"Add must begin the line", "x Add 40 files\n+ a\n", 5, 1, 1},
      {"a later summary replaces", "Add 40 files\nAdd 2 files\n+ a\n+ b\n", 2,
       2, 1},
      // With a total of 1 nothing is ever written.
      {"total of one", "Add 0 folders, 1 files\n+ only\n", 1, 1, 0},
      {"CRLF and a last line without LF", "Add 9\tfiles\r\n+ a\r\n+ b", 9, 2,
       2},
  };
  for (const auto& c : cases) {
    Calls calls;
    auto state = ReadText(c.text, 5, calls);
    EXPECT_EQ(state.total, c.total) << c.name;
    EXPECT_EQ(state.count, c.count) << c.name;
    EXPECT_EQ(calls.list.size(), c.calls) << c.name;
  }
}

TEST(ArchiveStream, TailKeepsTheLast100LinesAsRead) {
  std::string text;
  for (int k = 1; k <= 150; ++k) text += "line " + std::to_string(k) + "\r\n";
  text += "\n";  // an empty line is a line too
  Calls calls;
  auto state = ReadText(text, 1, calls);
  ASSERT_EQ(state.tail.size(), 100u);
  EXPECT_EQ(state.tail.front(), "line 52");
  EXPECT_EQ(state.tail[98], "line 150");
  EXPECT_EQ(state.tail.back(), "");
}

TEST(ArchiveStream, OverlongLineStopsInterpretationButDrainsTheStream) {
  std::string text = "Add 10 files\n+ a\n";
  // A line of exactly kMaxStreamLine bytes is still accepted and kept whole in the tail (tail[2]).
  text += std::string(service::detail::kMaxStreamLine, 'x') +
          "\n";  // the longest line allowed
  text += "+ b\n";
  // 70000 bytes pass the limit, so interpretation stops here. The tail becomes the summary, "+ a",
  // the x line, "+ b" and the failure text, which makes five entries, with a count of 2.
  text += std::string(70000, 'y') + "\n";
  // Far more than a pipe holds: the writer only finishes when the reader keeps
  // draining.
  for (int k = 0; k < 20000; ++k) text += "+ later item after the failure\n";
  Calls calls;
  auto state = ReadText(text, 1, calls);
  EXPECT_EQ(state.count, 2);
  EXPECT_EQ(calls.list.size(), 2u);
  ASSERT_EQ(state.tail.size(), 5u);
  EXPECT_EQ(state.tail[2].size(), service::detail::kMaxStreamLine);
  EXPECT_EQ(state.tail.back(), "read 7z stderr failed: token too long");
}

TEST(ArchiveStream, FailureLineMayBeThe101st) {
  std::string text;
  // Once 120 short lines have filled the 100-line tail, the 65536 unterminated bytes end the read.
  // The failure text is added as a 101st entry, so the tail may exceed 100 by one.
  for (int k = 0; k < 120; ++k) text += "l\n";
  text += std::string(65536, 'z');  // over the limit even without its line feed
  Calls calls;
  auto state = ReadText(text, 1, calls);
  EXPECT_EQ(state.tail.size(), 101u);
  EXPECT_EQ(state.tail.back(), "read 7z stderr failed: token too long");
}

// ---------------------------------------------------------------------------------------------
// Whole builds.

class ArchiveBuild : public testing::Test {
 protected:
  void SetUp() override {
    type_def::InitAttachmentValidStatus();
    // V is created as a folder of the fixture's scratch folder, beside the control workspace that
    // SetUp places there.
    V = tmp / ".vandry_ws";
    // Level 3 is also the fallback level, so a command line shows -mx=3 unless a test sets another
    // valid level.
    conf::UserSettings.SetCompressionLevel(3);
    PlaceControlWorkspace(tmp.path(), "tulm_ws");
  }

  // The control workspace `root`/`name` with its report folder, and the
  // working folder beside it.
  void PlaceControlWorkspace(const std::string& root, const std::string& name) {
    // Every path below is derived again from the new root, so a test that moves the control
    // workspace gets a matching staging folder, target and temporary archive.
    W = root + "/" + name;
    // The previous folder scope ends before the new one starts, so two scopes never overlap.
    folders_.reset();
    folders_.emplace(W, V);
    working = root + "/cacheDownload";
    staging = working + "/tmp_" + kEvent;
    reports = W + "/reports";
    // target and temp_archive follow the rule checked in FixedPathsOfABuild. A test that switches
    // to ZIP must change both together.
    target = reports + "/" + kEvent + ".7z";
    temp_archive = reports + "/." + kEvent + ".7z.tmp.7z";
    // The reports folder must exist, because the archive is built and published there.
    MakeDirs(reports);
  }

  platform::Error Build(const std::vector<compressSource>& sources) {
    service::Context ctx;
    // The report id is fixed at 42. ProgressReachesTheReportRow calls compress7zFiles directly so
    // it can pass the id of a real row.
    return service::compress7zFiles(sources, target, 42, kEvent, ctx);
  }

  // Neither the staging folder nor the temporary archive may remain after a build, whether it
  // succeeded or failed.
  void ExpectNoLeftovers() {
    EXPECT_FALSE(PathExists(staging));
    EXPECT_FALSE(PathExists(temp_archive));
  }

  // The warning for `src`, left out of the staging at `rel` below the staging
  // root, with the failure's text `err`.
  std::string LinkWarning(const std::string& src, const std::string& rel,
                          const std::string& err) const {
    // dst is the staging root, then kEvent, then rel. For src W/log/gone.log with rel
    // "/log/gone.log", dst is staging/report_.../log/gone.log.
    return "Failed to create file hard link. src: " + src +
           ", dst: " + staging + "/" + kEvent + rel + ", err: " + err;
  }
  // The same for a FIFO, socket or device of `kind`.
  std::string SpecialWarning(const std::string& src, const std::string& rel,
                             const char* kind) const {
    // A special file is reported in the link warning's form, with a stat failure that names its
    // kind as the error text.
    return LinkWarning(
        src, rel,
        "stat " + src + ": not a regular file or folder (" + kind + ")");
  }
  // This closing warning counts every source the build left out.
  static std::string SkippedWarning(int count) {
    return "Skipped " + std::to_string(count) +
           " source file(s) while building compression package";
  }

  ScratchDir tmp;
  std::string W, V, working, reports, target, temp_archive, staging;
  std::optional<conf::ScopedWorkspaceFolders> folders_;
};

// E("/log") is kEvent followed by "/log", the name of that entry in the archive.
std::string E(const std::string& rel) { return std::string(kEvent) + rel; }

TEST_F(ArchiveBuild, RealArchiveHoldsEverySourceUnderItsName) {
  InstallArchiver(tmp.path(), "", /*real_archiver=*/true);
  WriteFile(W + "/log/vrek_control.log", "control\n");
  WriteFile(W + "/config/robot.yaml", "cfg\n");
  WriteFile(working + "/system_" + kEvent + "/df", "df\n");
  WriteFile(working + "/attachment_20240305_14_07_09_summary.log", "sum\n");
  WriteFile(working + "/attachment_20240305_14_07_09_notes.txt", "notes\n");
  WriteFile(working + "/attachment_20240305_14_07_09_dumps/core.txt", "core\n");
  WriteFile(V + "/log/skarvel/skarvel.log", "svc\n");
  WriteFile(tmp / "var/log/vrek-recordSystem/rec.bin", "rec\n");
  WriteFile(tmp / "elsewhere/loose.txt", "loose\n");
  // An older file at the target must be replaced by the new archive.
  WriteFile(target, "an older archive of the same event id");

  LogCapture log;
  platform::Error err = Build({
      {W + "/log/vrek_control.log", false},
      {V + "/log/skarvel/skarvel.log", false},
      {W + "/config", true},
      {working + "/system_" + kEvent, true},
      // Lands inside the linked snapshot folder.
      {tmp / "var/log/vrek-recordSystem", true},
      {working + "/attachment_20240305_14_07_09_summary.log", false},
      {working + "/attachment_20240305_14_07_09_notes.txt", false},
      {working + "/attachment_20240305_14_07_09_dumps", true},
      {tmp / "elsewhere/loose.txt", false},
  });
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_THAT(
      ListArchive(target),
      ElementsAre(E(""), E("/attachment"), E("/attachment/dumps"),
                  E("/attachment/dumps/core.txt"), E("/attachment/notes.txt"),
                  E("/config"), E("/config/robot.yaml"), E("/log"),
                  E("/log/skarvel"), E("/log/skarvel/skarvel.log"),
                  E("/log/vrek_control.log"), E("/loose.txt"),
                  E("/summary.log"), E("/system"), E("/system/df"),
                  E("/system/vrek-recordSystem"),
                  E("/system/vrek-recordSystem/rec.bin")));
  ExpectNoLeftovers();
  // A build that leaves nothing out logs no warning.
  EXPECT_TRUE(log.Messages(LogLevel::kWarning).empty());
  // Staging touched no source: linked folders and the other names of hard links
  // stay.
  EXPECT_EQ(ReadFile(W + "/config/robot.yaml"), "cfg\n");
  EXPECT_EQ(ReadFile(W + "/log/vrek_control.log"), "control\n");
}

TEST_F(ArchiveBuild, SkippedSourcesAreWarnedAndCounted) {
  InstallArchiver(tmp.path(), "", /*real_archiver=*/true);
  WriteFile(W + "/log/a.log", "a\n");
  WriteFile(tmp / "other/a.log", "same name\n");
  WriteFile(W + "/db/plain_file", "x");
  LogCapture log;
  std::string missing_file = W + "/log/gone.log";
  std::string missing_dir = W + "/program";
  std::string file_as_dir = W + "/db/plain_file";
  // The missing file fails at link with ENOENT, and the missing folder fails at stat. The plain
  // file passed as a folder passes stat but is no folder (hence "<nil>"). The folder passed as a
  // file fails at link. The closing count is 4 of the 5 sources.
  platform::Error err = Build({
      {W + "/log/a.log", false},
      {missing_file, false},
      {missing_dir, true},
      {file_as_dir, true},
      {W + "/log", false},  // a folder passed as a file cannot be hard-linked
  });
  ASSERT_TRUE(err.ok()) << err.text();
  // Parent folders are made before a source is judged, so E/db stays as an
  // empty folder.
  EXPECT_THAT(ListArchive(target),
              ElementsAre(E(""), E("/db"), E("/log"), E("/log/a.log")));
  auto warnings = log.Messages(LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0],
            LinkWarning(missing_file, "/log/gone.log",
                        "link " + missing_file + " " + staging + "/" + kEvent +
                            "/log/gone.log: No such file or directory"));
  EXPECT_EQ(warnings[1],
            "Skip unavailable directory source. src: " + missing_dir +
                ", err: stat " + missing_dir + ": No such file or directory");
  EXPECT_EQ(warnings[2], "Skip unavailable directory source. src: " +
                             file_as_dir + ", err: <nil>");
  EXPECT_THAT(
      warnings[3],
      HasSubstr("Failed to create file hard link. src: " + W + "/log, dst: "));
  EXPECT_EQ(warnings[4], SkippedWarning(4));
  ExpectNoLeftovers();
}

TEST_F(ArchiveBuild, TwoSourcesWithOneNameKeepTheFirst) {
  InstallArchiver(tmp.path(), "", /*real_archiver=*/true);
  WriteFile(tmp / "one/same.txt", "first\n");
  WriteFile(tmp / "two/same.txt", "second\n");
  MakeDirs(tmp / "d1/dup");
  MakeDirs(tmp / "d2/dup");
  LogCapture log;
  ASSERT_TRUE(Build({{tmp / "one/same.txt", false},
                     {tmp / "two/same.txt", false},
                     {tmp / "d1/dup", true},
                     {tmp / "d2/dup", true}})
                  .ok());
  // The second file's link fails with "File exists" and the second folder's link fails too, so the
  // first of each name wins and two sources are counted as left out.
  auto warnings = log.Messages(LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_THAT(warnings[0], HasSubstr("Failed to create file hard link. src: " +
                                     (tmp / "two/same.txt")));
  EXPECT_THAT(warnings[0], HasSubstr("File exists"));
  EXPECT_THAT(warnings[1],
              HasSubstr("Failed to create directory symlink. src: " +
                        (tmp / "d2/dup")));
  EXPECT_EQ(warnings[2], SkippedWarning(2));
  EXPECT_EQ(ExtractEntry(target, E("/same.txt")), "first\n");
}

TEST_F(ArchiveBuild, LeftoversOfAnInterruptedBuildAreRemovedFirst) {
  InstallArchiver(tmp.path(), "", /*real_archiver=*/true);
  // A staging folder and a temporary archive left by an earlier run must be cleared; stale.txt
  // must not reach the new archive.
  WriteFile(staging + "/" + kEvent + "/stale.txt", "stale");
  WriteFile(temp_archive, "half an archive");
  WriteFile(W + "/log/a.log", "a\n");
  ASSERT_TRUE(Build({{W + "/log/a.log", false}}).ok());
  EXPECT_THAT(ListArchive(target),
              ElementsAre(E(""), E("/log"), E("/log/a.log")));
  ExpectNoLeftovers();
}

TEST_F(ArchiveBuild, ZipTargetAndLevelReachTheCommandLine) {
  InstallArchiver(tmp.path(), "", /*real_archiver=*/true);
  WriteFile(W + "/log/a.log", "a\n");
  std::vector<std::string> argv;
  // The hook records the argument vector before the spawn: one bash -c string that holds the whole
  // command.
  platform::ScopedSpawnHook hook(
      [&](std::vector<std::string>& a) { argv = a; });
  // Level 10 is out of range, so the command line still shows -mx=3.
  conf::UserSettings.SetCompressionLevel(10);
  target = reports + "/" + kEvent + ".zip";
  temp_archive = reports + "/." + kEvent + ".zip.tmp.zip";
  // A .zip target gives -tzip and the ZIP-named temporary archive.
  ASSERT_TRUE(Build({{W + "/log/a.log", false}}).ok());
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], "/bin/bash");
  EXPECT_EQ(argv[1], "-c");
  EXPECT_EQ(argv[2], tmp.path() +
                         "/env/7zip/7zzs a -mmt=1 -bsp2 -tzip -mx=3 -bso2 "
                         "-bse2 -bb1 " +
                         temp_archive + " " + staging + "/" + kEvent);
  EXPECT_THAT(ListArchive(target),
              ElementsAre(E(""), E("/log"), E("/log/a.log")));
  ExpectNoLeftovers();
}

TEST_F(ArchiveBuild, WorkspaceWithBlanksAndShellCharactersStillBuilds) {
  ScratchDir odd;
  // The root holds a blank, a $(...) substitution and a ';'. If the shell ever ran it, a "pwned"
  // file would appear in the scratch folder or the current folder.
  std::string root = odd / "my robot $(touch pwned);";
  InstallArchiver(root, "", /*real_archiver=*/true);
  PlaceControlWorkspace(root, "tulm ws");
  WriteFile(W + "/log/a.log", "a\n");
  platform::Error err = Build({{W + "/log/a.log", false}});
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_THAT(ListArchive(target),
              ElementsAre(E(""), E("/log"), E("/log/a.log")));
  EXPECT_FALSE(PathExists(odd / "pwned"));
  EXPECT_FALSE(PathExists("pwned"));
  ExpectNoLeftovers();
}

TEST_F(ArchiveBuild, FileSourcesThatAreLinksGiveWhatTheyPointTo) {
  // Each link given as a file source is followed. A relative link and an absolute link are
  // hard-linked through to their targets. A target on another file system is copied. A link to a
  // folder brings the folder's content. Only the dangling link is left out.
  InstallArchiver(tmp.path(), kBoundedArchiver);
  WriteFile(W + "/log/vrek_control_2.log", "rotated\n");
  WriteFile(W + "/log/data/abs_target.log", "absolute\n");
  const std::string log = W + "/log";
  ASSERT_EQ(::symlink("vrek_control_2.log", (log + "/current.log").c_str()), 0);
  ASSERT_EQ(::symlink((log + "/data/abs_target.log").c_str(),
                      (log + "/abs.log").c_str()),
            0);
  ASSERT_EQ(::symlink("rotated_away.log", (log + "/gone.log").c_str()), 0);
  // A target on another file system cannot be hard-linked.
  ScratchDir other_fs_dir("/dev/shm");
  const std::string other_fs = other_fs_dir / "other_fs.log";
  WriteFile(other_fs, "elsewhere\n");
  ASSERT_EQ(::symlink(other_fs.c_str(), (log + "/other_fs.log").c_str()), 0);
  // A link to a folder passed as a file brings the folder.
  WriteFile(tmp / "dumps/core.txt", "core\n");
  ASSERT_EQ(::symlink("../../dumps", (log + "/dumps").c_str()), 0);

  LogCapture recorder;
  platform::Error err = Build({{log + "/current.log", false},
                               {log + "/abs.log", false},
                               {log + "/other_fs.log", false},
                               {log + "/gone.log", false},
                               {log + "/dumps", false}});
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_THAT(ListArchive(target),
              ElementsAre(E(""), E("/log"), E("/log/abs.log"),
                          E("/log/current.log"), E("/log/dumps"),
                          E("/log/dumps/core.txt"), E("/log/other_fs.log")));
  EXPECT_EQ(ExtractEntry(target, E("/log/current.log")), "rotated\n");
  EXPECT_EQ(ExtractEntry(target, E("/log/abs.log")), "absolute\n");
  EXPECT_EQ(ExtractEntry(target, E("/log/other_fs.log")), "elsewhere\n");
  EXPECT_EQ(ExtractEntry(target, E("/log/dumps/core.txt")), "core\n");
  // The dangling link is the only source left out, with link's own ENOENT as the error.
  const std::string gone_dst = staging + "/" + kEvent + "/log/gone.log";
  EXPECT_THAT(recorder.Messages(LogLevel::kWarning),
              ElementsAre(LinkWarning(log + "/gone.log", "/log/gone.log",
                                      "link " + log + "/gone.log " + gone_dst +
                                          ": No such file or directory"),
                          SkippedWarning(1)));
  ExpectNoLeftovers();
  // The links and their targets are untouched.
  EXPECT_EQ(ReadFile(log + "/current.log"), "rotated\n");
  EXPECT_EQ(ReadFile(other_fs), "elsewhere\n");
}

// A control workspace on a partition of its own: the operations workspace's
// files lie on another file system than the staging folder and cannot be
// hard-linked, so they are copied as they are at staging. What cannot be read
// as a file is still left out: a FIFO, socket or device is never opened, and a
// folder passed as a file keeps the failure of its link, on either file system.
TEST_F(ArchiveBuild, FileSourcesOnAnotherFileSystemAreCopied) {
  InstallArchiver(tmp.path(), kBoundedArchiver);
  ScratchDir other_fs("/dev/shm");
  struct stat here, there;
  ASSERT_EQ(::stat(tmp.path().c_str(), &here), 0);
  ASSERT_EQ(::stat(other_fs.path().c_str(), &there), 0);
  // Hard links cannot cross file systems, so the test needs /dev/shm and the scratch folder on
  // different devices.
  ASSERT_NE(here.st_dev, there.st_dev) << "needs two file systems";
  V = other_fs / ".vandry_ws";
  // The folder scope is built from V, so it must be placed again after V moves.
  PlaceControlWorkspace(tmp.path(), "tulm_ws");
  const std::string skarvel = V + "/log/skarvel";
  WriteFile(skarvel + "/skarvel.log", "service log\n");
  WriteFile(V + "/log/vandry/vandry_1.log", "vandry log\n");
  WriteFile(V + "/config/skarvel.conf", "settings\n");
  // This creates the pipe, sock and zero entries used by the cases below.
  testing_support::MakeSpecialFiles(skarvel);
  WriteFile(tmp / "one/same.txt", "first\n");
  WriteFile(other_fs / "two/same.txt", "second\n");
  MakeDirs(tmp / "dumps");
  // Renamed over the service's log once staged: the archive holds the copy.
  ASSERT_EQ(::mkfifo((other_fs / "swap.fifo").c_str(), 0644), 0);
  // When the archiver starts, the FIFO is renamed over skarvel.log; the archive must still hold
  // "service log\n", which shows the file was copied at staging.
  SwapAtArchiverStart swap(
      {{other_fs / "swap.fifo", skarvel + "/skarvel.log"}});

  struct Case {
    std::string src;
    std::string rel;      // below the top folder
    std::string content;  // what the archive holds, when it holds the file
    std::string err;      // the warning's failure, when it is left out
  };
  auto link_err = [&](const std::string& src, const std::string& rel,
                      const char* why) {
    return "link " + src + " " + staging + "/" + kEvent + rel + ": " + why;
  };
  auto special = [](const std::string& src, const char* kind) {
    return "stat " + src + ": not a regular file or folder (" + kind + ")";
  };
  // A folder passed as a file fails to link with EXDEV across file systems and with EPERM on the
  // same one, since link refuses folders either way. A name already used keeps its first source.
  const Case cases[] = {
      {skarvel + "/skarvel.log", "/log/skarvel/skarvel.log", "service log\n",
       ""},
      {V + "/log/vandry/vandry_1.log", "/log/vandry/vandry_1.log",
       "vandry log\n", ""},
      {skarvel + "/pipe", "/log/skarvel/pipe", "",
       special(skarvel + "/pipe", "FIFO")},
      {skarvel + "/sock", "/log/skarvel/sock", "",
       special(skarvel + "/sock", "socket")},
      {skarvel + "/zero", "/log/skarvel/zero", "",
       special(skarvel + "/zero", "character device")},
      {V + "/log/gone.log", "/log/gone.log", "",
       link_err(V + "/log/gone.log", "/log/gone.log",
                "No such file or directory")},
      // Folders passed as files, across file systems and on the same one.
      {V + "/config", "/config", "",
       link_err(V + "/config", "/config", "Invalid cross-device link")},
      {tmp / "dumps", "/dumps", "",
       link_err(tmp / "dumps", "/dumps", "Operation not permitted")},
      // A name already taken stays taken.
      {tmp / "one/same.txt", "/same.txt", "first\n", ""},
      {other_fs / "two/same.txt", "/same.txt", "",
       link_err(other_fs / "two/same.txt", "/same.txt", "File exists")},
  };
  std::vector<compressSource> sources;
  std::vector<std::string> warnings;
  for (const Case& c : cases) {
    sources.push_back({c.src, false});
    if (!c.err.empty()) warnings.push_back(LinkWarning(c.src, c.rel, c.err));
  }
  // The closing count is the number of cases with an error: seven here.
  warnings.push_back(SkippedWarning(static_cast<int>(warnings.size())));

  LogCapture recorder;
  platform::Error err = Build(sources);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(swap.done());
  EXPECT_THAT(ListArchive(target),
              ElementsAre(E(""), E("/log"), E("/log/skarvel"),
                          E("/log/skarvel/skarvel.log"), E("/log/vandry"),
                          E("/log/vandry/vandry_1.log"), E("/same.txt")));
  for (const Case& c : cases) {
    if (!c.content.empty()) {
      EXPECT_EQ(ExtractEntry(target, E(c.rel)), c.content) << c.src;
    }
  }
  // The warnings must match exactly and in source order, with the count last.
  EXPECT_EQ(recorder.Messages(LogLevel::kWarning), warnings);
  ExpectNoLeftovers();
  // The sources are untouched.
  EXPECT_EQ(ReadFile(V + "/log/vandry/vandry_1.log"), "vandry log\n");
}

TEST_F(ArchiveBuild, LinkLoopsInsideCollectedFoldersEnd) {
  InstallArchiver(tmp.path(), kBoundedArchiver);
  const std::string config = W + "/config";
  const std::string program = W + "/program";
  WriteFile(config + "/robot.yaml", "cfg\n");
  WriteFile(config + "/sub/axis.yaml", "axis\n");
  WriteFile(program + "/main.prg", "prg\n");
  WriteFile(tmp / "shared/tool.yaml", "tool\n");
  struct Link {
    std::string at;
    const char* target;
  };
  // A link that resolves to a folder already on its own path from the collected root is skipped.
  // Links to files and to folders elsewhere are followed, but inside a followed folder a link back
  // to the root is again a loop.
  const Link links[] = {
      {config + "/l1", "."},                 // two links to the folder itself
      {config + "/l2", "."},                 //
      {config + "/sub/back", ".."},          // to the folder holding it
      {config + "/up", ".."},                // to the workspace above
      {config + "/rel.yaml", "robot.yaml"},  // a file: followed
      {config + "/shared", "../../shared"},  // a folder elsewhere: followed
      {tmp / "shared/home", "../tulm_ws/config"},  // and back from there
      {program + "/self", "."},                    // a single self-link
  };
  for (const Link& l : links)
    ASSERT_EQ(::symlink(l.target, l.at.c_str()), 0) << l.at;

  LogCapture recorder;
  platform::Error err = Build({{config, true}, {program, true}});
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_THAT(ListArchive(target),
              ElementsAre(E(""), E("/config"), E("/config/rel.yaml"),
                          E("/config/robot.yaml"), E("/config/shared"),
                          E("/config/shared/tool.yaml"), E("/config/sub"),
                          E("/config/sub/axis.yaml"), E("/program"),
                          E("/program/main.prg")));
  EXPECT_EQ(ExtractEntry(target, E("/config/rel.yaml")), "cfg\n");
  const std::string skip =
      "Skip directory link that leads back into its own path. link: ";
  // Warnings give the resolved target, so expectations use canonical paths, which stay right even
  // if the scratch folder lies behind a link.
  const std::string real_config = std::filesystem::canonical(config);
  EXPECT_THAT(recorder.Messages(LogLevel::kWarning),
              testing::UnorderedElementsAre(
                  skip + config + "/l1, target: " + real_config,
                  skip + config + "/l2, target: " + real_config,
                  skip + config + "/sub/back, target: " + real_config,
                  skip + config +
                      "/up, target: " + std::filesystem::canonical(W).string(),
                  skip + config + "/shared/home, target: " + real_config,
                  skip + program + "/self, target: " +
                      std::filesystem::canonical(program).string()));
  ExpectNoLeftovers();
  // Staging wrote nothing into the sources.
  EXPECT_FALSE(PathExists(config + "/" + kEvent));
  EXPECT_EQ(ReadFile(config + "/robot.yaml"), "cfg\n");
}

// Names found on disk reach the warnings: a line feed in one must not start a
// line of its own in the log.
TEST_F(ArchiveBuild, ControlCharactersOfNamesOnDiskAreEscapedInWarnings) {
  InstallArchiver(tmp.path(), kBoundedArchiver);
  const std::string config = W + "/config";
  WriteFile(config + "/robot.yaml", "cfg\n");
  // The link's name holds a line feed, which the warning must show as "\x0A" so that the text
  // after it cannot pass for a log line of its own.
  ASSERT_EQ(::symlink(".", (config + "/l\n[E] x").c_str()), 0);
  LogCapture recorder;
  platform::Error err = Build({{config, true}});
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_THAT(recorder.Messages(LogLevel::kWarning),
              ElementsAre("Skip directory link that leads back into its own "
                          "path. link: " +
                          config + "/l\\x0A[E] x, target: " +
                          std::filesystem::canonical(config).string()));
}

// A dangling link inside a collected folder is the archiver's to report, as it
// always was: the archive is kept with its warnings.
TEST_F(ArchiveBuild, DanglingLinkInsideAFolderIsLeftToTheArchiver) {
  InstallArchiver(tmp.path(), kBoundedArchiver);
  const std::string config = W + "/config";
  WriteFile(config + "/robot.yaml", "cfg\n");
  ASSERT_EQ(::symlink("removed.yaml", (config + "/old.yaml").c_str()), 0);
  LogCapture recorder;
  platform::Error err = Build({{config, true}});
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_THAT(ListArchive(target),
              ElementsAre(E(""), E("/config"), E("/config/robot.yaml")));
  // The archiver gives exit status 1 and names old.yaml in its output. The archive is kept, with
  // three warnings: the exit status, the output tail and the keep notice.
  auto warnings = recorder.Messages(LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Command finished with error: exit status 1");
  EXPECT_THAT(warnings[1], HasSubstr("old.yaml"));
  EXPECT_THAT(warnings[2],
              HasSubstr("7z completed with warnings, keeping generated "
                        "archive: "));
  ExpectNoLeftovers();
}

// A FIFO, socket or device opened by the archiver would hold the build for
// good (or, for /dev/zero, fill the disk): staging leaves each out, wherever it
// is met, and warns as for a file that could not be linked.
TEST_F(ArchiveBuild, FifosSocketsAndDevicesAreLeftOut) {
  InstallArchiver(tmp.path(), kBoundedArchiver);
  const std::string config = W + "/config";
  const std::string log = W + "/log";
  WriteFile(config + "/robot.yaml", "cfg\n");
  WriteFile(log + "/vrek_control.log", "control\n");
  testing_support::MakeSpecialFiles(config);
  testing_support::MakeSpecialFiles(log);
  ASSERT_EQ(::symlink("pipe", (config + "/to_pipe").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (config + "/to_dev_zero").c_str()), 0);
  ASSERT_EQ(::symlink("zero", (log + "/to_zero").c_str()), 0);
  // Nine special sources are left out. Five are inside config: the three special files and two
  // links to them. Four come from log: three given directly and one through a link. Each is left
  // out in the same way for both archive formats.
  const std::vector<compressSource> sources = {
      {config, true},         {log + "/vrek_control.log", false},
      {log + "/pipe", false}, {log + "/sock", false},
      {log + "/zero", false}, {log + "/to_zero", false},
  };
  for (const char* ext : {".7z", ".zip"}) {
    SCOPED_TRACE(ext);
    target = reports + "/" + kEvent + ext;
    // The temporary name follows the target's extension, as checked in FixedPathsOfABuild.
    temp_archive = reports + "/." + kEvent + ext + ".tmp" + ext;
    LogCapture recorder;
    platform::Error err = Build(sources);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_THAT(ListArchive(target),
                ElementsAre(E(""), E("/config"), E("/config/robot.yaml"),
                            E("/log"), E("/log/vrek_control.log")));
    auto warnings = recorder.Messages(LogLevel::kWarning);
    ASSERT_FALSE(warnings.empty());
    // The count comes last. The other warnings are compared as a set, without relying on their
    // order.
    EXPECT_EQ(warnings.back(), SkippedWarning(9));
    warnings.pop_back();
    EXPECT_THAT(
        warnings,
        testing::UnorderedElementsAre(
            SpecialWarning(config + "/pipe", "/config/pipe", "FIFO"),
            SpecialWarning(config + "/sock", "/config/sock", "socket"),
            SpecialWarning(config + "/zero", "/config/zero",
                           "character device"),
            SpecialWarning(config + "/to_pipe", "/config/to_pipe", "FIFO"),
            SpecialWarning(config + "/to_dev_zero", "/config/to_dev_zero",
                           "character device"),
            SpecialWarning(log + "/pipe", "/log/pipe", "FIFO"),
            SpecialWarning(log + "/sock", "/log/sock", "socket"),
            SpecialWarning(log + "/zero", "/log/zero", "character device"),
            SpecialWarning(log + "/to_zero", "/log/to_zero",
                           "character device")));
    ExpectNoLeftovers();
  }
}

// A folder source on another mount cannot be hard-linked into the staging
// folder: its files are copied there as they are at staging, so what takes
// their names later (a FIFO, a link to /dev/zero) is never read.
TEST_F(ArchiveBuild, FolderOnAnotherMountIsCopiedAsStaged) {
  // Mounting and unsharing need root, so without it the test is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs takes root";
  // A mount namespace of this test process's own, so the tmpfs is seen by
  // nothing else and goes with the process.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // Making every mount recursively private keeps the tmpfs below from propagating out of the new
  // namespace.
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  const std::string mount = tmp / "mnt";
  MakeDirs(mount);
  ASSERT_EQ(::mount("skarvel-test", mount.c_str(), "tmpfs", 0, nullptr), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string at;
    // A lazy unmount when the scope ends, even after an ASSERT returns early.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount};
  InstallArchiver(tmp.path(), kBoundedArchiver);
  const std::string program = mount + "/program";
  WriteFile(program + "/main.prg", "prg\n");
  WriteFile(program + "/sub/deep.txt", "deep\n");
  ASSERT_EQ(::symlink("main.prg", (program + "/alias.prg").c_str()), 0);
  ASSERT_EQ(::mkfifo((program + "/pipe").c_str(), 0644), 0);
  // Renamed within the mount.
  ASSERT_EQ(::mkfifo((mount + "/swap.fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (mount + "/swap.zero").c_str()), 0);
  // When the archiver starts, main.prg becomes a FIFO and deep.txt a link to /dev/zero. The
  // archive must still hold the old content, which shows the files were copied at staging rather
  // than linked.
  SwapAtArchiverStart swap({{mount + "/swap.fifo", program + "/main.prg"},
                            {mount + "/swap.zero", program + "/sub/deep.txt"}});

  LogCapture recorder;
  platform::Error err = Build({{program, true}});
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(swap.done());
  EXPECT_THAT(ListArchive(target),
              ElementsAre(E(""), E("/program"), E("/program/alias.prg"),
                          E("/program/main.prg"), E("/program/sub"),
                          E("/program/sub/deep.txt")));
  // alias.prg is followed as well, so both names hold "prg\n".
  EXPECT_EQ(ExtractEntry(target, E("/program/main.prg")), "prg\n");
  EXPECT_EQ(ExtractEntry(target, E("/program/alias.prg")), "prg\n");
  EXPECT_EQ(ExtractEntry(target, E("/program/sub/deep.txt")), "deep\n");
  EXPECT_THAT(
      recorder.Messages(LogLevel::kWarning),
      ElementsAre(SpecialWarning(program + "/pipe", "/program/pipe", "FIFO"),
                  SkippedWarning(1)));
  ExpectNoLeftovers();
}

// Files of a folder on the staging folder's own file system, and what links
// inside it point to, renamed over after staging: the archiver reads the files
// as staged, and a dangling link still reaches it as one.
TEST_F(ArchiveBuild, FilesRenamedOverAfterStagingAreReadAsStaged) {
  InstallArchiver(tmp.path(), kBoundedArchiver);
  const std::string config = W + "/config";
  WriteFile(config + "/robot.yaml", "cfg\n");
  WriteFile(config + "/axis.yaml", "axis\n");
  WriteFile(tmp / "shared/tool.yaml", "tool\n");
  ASSERT_EQ(
      ::symlink("../../shared/tool.yaml", (config + "/tool.yaml").c_str()), 0);
  ASSERT_EQ(::symlink("gone.yaml", (config + "/old.yaml").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "swap1").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (tmp / "swap2").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "swap3").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((tmp / "swap4").c_str(), 0644), 0);
  // On the staging folder's own file system the staged entries are hard links, so renaming over
  // the source names leaves them pointing at the old files. The target of tool.yaml is swapped as
  // well and still reads "tool".
  SwapAtArchiverStart swap({{tmp / "swap1", config + "/robot.yaml"},
                            {tmp / "swap2", config + "/axis.yaml"},
                            {tmp / "swap3", tmp / "shared/tool.yaml"},
                            // What the dangling link names appears.
                            {tmp / "swap4", config + "/gone.yaml"}});
  LogCapture recorder;
  platform::Error err = Build({{config, true}});
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(swap.done());
  EXPECT_THAT(ListArchive(target),
              ElementsAre(E(""), E("/config"), E("/config/axis.yaml"),
                          E("/config/robot.yaml"), E("/config/tool.yaml")));
  EXPECT_EQ(ExtractEntry(target, E("/config/robot.yaml")), "cfg\n");
  EXPECT_EQ(ExtractEntry(target, E("/config/axis.yaml")), "axis\n");
  EXPECT_EQ(ExtractEntry(target, E("/config/tool.yaml")), "tool\n");
  auto warnings = recorder.Messages(LogLevel::kWarning);
  // The third warning is the keep notice, which is not compared here.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Command finished with error: exit status 1");
  EXPECT_THAT(warnings[1], HasSubstr("old.yaml"));
  ExpectNoLeftovers();
}

// "*" or "?" in the workspace path must not reach 7-Zip as a wildcard: the
// entries would carry the staging path, and sibling folders could match.
TEST_F(ArchiveBuild, WildcardCharactersInTheWorkspacePath) {
  for (const char* folder : {"ws*star", "ws?q"}) {
    SCOPED_TRACE(folder);
    ScratchDir odd;
    const std::string root = odd / folder;
    InstallArchiver(root, "", /*real_archiver=*/true);
    PlaceControlWorkspace(root, "tulm_ws");
    WriteFile(W + "/log/a.log", "a\n");
    // A sibling that the pattern would match, with a staging folder of the
    // same event id.
    WriteFile(odd / "wsXstar/cacheDownload/tmp_" + kEvent + "/" + kEvent +
                  "/intruder.txt",
              "x");
    WriteFile(odd / "wsXq/cacheDownload/tmp_" + kEvent + "/" + kEvent +
                  "/intruder.txt",
              "x");
    platform::Error err = Build({{W + "/log/a.log", false}});
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_THAT(ListArchive(target),
                ElementsAre(E(""), E("/log"), E("/log/a.log")));
    ExpectNoLeftovers();
  }
}

TEST_F(ArchiveBuild, ParentThatCannotBeReadStopsStaging) {
  InstallArchiver(tmp.path(), "", /*real_archiver=*/true);
  WriteFile(W + "/a", "a file where a folder is needed");
  WriteFile(W + "/z.log", "z");
  LogCapture log;
  // W/a is staged as a file, so the folder a/b needed for a/b/c cannot exist. That stat failure
  // ends the whole build with no archive, and z.log is never staged.
  platform::Error err =
      Build({{W + "/a", false}, {W + "/a/b/c", false}, {W + "/z.log", false}});
  std::string parent = staging + "/" + kEvent + "/a/b";
  EXPECT_EQ(err.text(), "stat compression directory " + parent + ": stat " +
                            parent + ": Not a directory");
  EXPECT_FALSE(PathExists(target));
  ExpectNoLeftovers();
}

// Stand-in archivers: $9 is the temporary archive, ${10} the staging root.
struct ExitCase {
  const char* name;
  std::string script;
  std::string error;  // "" for success
  // These are the exact warning lines, in order.
  std::vector<std::string> warnings;
  std::string target_content;  // when published
};

TEST_F(ArchiveBuild, ExitStatusDecidesTheOutcome) {
  WriteFile(W + "/log/a.log", "a\n");
  const std::string sh = "#!/bin/bash\n";
  // Exit 1 publishes a non-empty archive with warnings; exit 1 without an archive, or with an
  // empty one, fails. Exit 2 or a signal fails even when an archive exists, and a signal shows as
  // exit code -1. Exit 0 publishes even an empty archive but fails without one. "ARCHIVE" is 7
  // bytes, hence "(7 bytes)".
  const ExitCase cases[] = {
      {"exit 1 with an archive",
       sh + "echo 'WARNING: file changed' >&2\nprintf 'ARCHIVE' > \"$9\"\nexit "
            "1\n",
       "",
       {"Command finished with error: exit status 1",
        "7z output (last 1 lines):\nWARNING: file changed",
        "7z completed with warnings, keeping generated archive: " +
            temp_archive + " (7 bytes)"},
       "ARCHIVE"},
      {"exit 1 without an archive",
       sh + "exit 1\n",
       "compression command failed with warnings and produced no archive: "
       "stat " +
           temp_archive + ": No such file or directory",
       {"Command finished with error: exit status 1"},
       ""},
      {"exit 1 with an empty archive",
       sh + ": > \"$9\"\nexit 1\n",
       "compression command failed with warnings and produced an empty archive",
       {"Command finished with error: exit status 1"},
       ""},
      {"exit 2",
       sh + "echo one >&2\necho two >&2\nprintf 'PART' > \"$9\"\nexit 2\n",
       "compression command failed (exit code 2): exit status 2",
       {"Command finished with error: exit status 2",
        "7z output (last 2 lines):\none\ntwo"},
       ""},
      {"killed by a signal",
       sh + "printf 'PART' > \"$9\"\nkill -KILL $$\n",
       "compression command failed (exit code -1): signal: killed",
       {"Command finished with error: signal: killed"},
       ""},
      {"exit 0 publishes even an empty archive",
       sh + ": > \"$9\"\n",
       "",
       {},
       ""},
      {"exit 0 without an archive",
       sh + "exit 0\n",
       "compression command produced no archive: stat " + temp_archive +
           ": No such file or directory",
       {},
       ""},
      {"overlong stream line, exit 0",
       sh + "head -c 70000 /dev/zero | tr '\\0' x >&2\necho >&2\necho '+ a' "
            ">&2\n"
            "printf 'OK' > \"$9\"\n",
       "",
       {},
       "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(target.c_str());
    // A new script is installed for each case, overwriting the previous one.
    InstallArchiver(tmp.path(), c.script);
    LogCapture log;
    platform::Error err = Build({{W + "/log/a.log", false}});
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(log.Messages(LogLevel::kWarning), c.warnings);
    if (c.error.empty()) {
      EXPECT_EQ(ReadFile(target), c.target_content);
    } else {
      EXPECT_FALSE(PathExists(target));
    }
    ExpectNoLeftovers();
  }
}

TEST_F(ArchiveBuild, ProgressReachesTheReportRow) {
  ASSERT_TRUE(testing_support::OpenTestDb(tmp / "storage.db"));
  WriteFile(W + "/log/a.log", "a\n");
  struct Case {
    int plus_lines;
    std::int64_t progress;
  };
  // 0 at the first item, 50 at the 60th; the 120th and later write nothing, so
  // 99 stays.
  for (Case c : {Case{1, 0}, Case{60, 50}, Case{121, 99}}) {
    SCOPED_TRACE(c.plus_lines);
    type_def::ReportModel row;
    row.EventId = kEvent;
    row.Status = type_def::ReportStatusCompressing;
    // The row starts at 77, so any value seen afterwards was written by the build.
    row.Progress = 77;
    // row.Id, used below to pass and find the row, is read after the insert.
    ASSERT_TRUE(db::InsertRow(row).ok());
    InstallArchiver(
        tmp.path(),
        "#!/bin/bash\necho 'Add new data to archive: 1 folders, 120 files' "
        ">&2\n"
        "for i in $(seq " +
            std::to_string(c.plus_lines) +
            "); do "
            "echo \"  0%\b\b\b\b+ report/f$i\" >&2; done\nprintf A > \"$9\"\n");
    service::Context ctx;
    ASSERT_TRUE(service::compress7zFiles({{W + "/log/a.log", false}}, target,
                                         row.Id, kEvent, ctx)
                    .ok());
    type_def::ReportModel after;
    ASSERT_TRUE(db::ReadOne(after, db::Query().Where("id", row.Id)).ok());
    EXPECT_EQ(after.Progress, c.progress);
  }
}

TEST_F(ArchiveBuild, MissingArchiverFailsThroughTheShell) {
  // bash reports the missing program with exit status 127 and a "No such file or directory" line
  // on stderr, which becomes the one-line output tail.
  InstallArchiver(tmp.path(), "");  // nothing at <exe>/../env/7zip/7zzs
  WriteFile(W + "/log/a.log", "a\n");
  LogCapture log;
  platform::Error err = Build({{W + "/log/a.log", false}});
  EXPECT_EQ(err.text(),
            "compression command failed (exit code 127): exit status 127");
  auto tail = log.WithPrefix(LogLevel::kWarning, "7z output (last 1 lines):\n");
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_THAT(tail[0], HasSubstr("No such file or directory"));
  EXPECT_FALSE(PathExists(target));
  ExpectNoLeftovers();
}

TEST_F(ArchiveBuild, ShellThatCannotStart) {
  InstallArchiver(tmp.path(), "", /*real_archiver=*/true);
  WriteFile(W + "/log/a.log", "a\n");
  const std::string shell = tmp / "no/bash";
  platform::ScopedSpawnHook hook(
      [&](std::vector<std::string>& argv) { argv[0] = shell; });
  LogCapture log;
  platform::Error err = Build({{W + "/log/a.log", false}});
  const std::string cause =
      "exec: \"" + shell + "\": no such file or directory";
  EXPECT_EQ(err.text(), "start compression command: " + cause);
  EXPECT_THAT(log.Messages(LogLevel::kError),
              ElementsAre("Failed to start command: " + cause));
  EXPECT_FALSE(PathExists(target));
  ExpectNoLeftovers();
}

TEST_F(ArchiveBuild, StagingFolderThatCannotBeMade) {
  InstallArchiver(tmp.path(), "", true);
  WriteFile(W + "/log/a.log", "a\n");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;
    std::vector<std::string> warnings;  // the removal on leaving
  };
  const Case cases[] = {
      {"working folder is a file",
       [&] { WriteFile(working, "x"); },
       "remove old compression staging directory: unlinkat " + staging +
           ": Not a directory",
       {"Failed to delete the soft connection directory: unlinkat " + staging +
        ": Not a directory"}},
      {"working folder is a dangling link",
       [&] { ::symlink((tmp / "nowhere").c_str(), working.c_str()); },
       "create compression staging directory: mkdir " + working +
           ": File exists",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(working.c_str());
    c.prepare();
    LogCapture log;
    EXPECT_EQ(Build({{W + "/log/a.log", false}}).text(), c.error);
    EXPECT_EQ(log.Messages(LogLevel::kWarning), c.warnings);
    EXPECT_FALSE(PathExists(target));
    EXPECT_FALSE(PathExists(temp_archive));
  }
}

}  // namespace
