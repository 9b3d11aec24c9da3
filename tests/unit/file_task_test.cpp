// The file scan on a fixture report folder and database: the count and age
// limits, the archive tests and the statuses they give, the orphan pass, the
// pauses (through the fake clock) and the log lines.

#include "task/file_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conf/config_test_hooks.h"
#include "conf/user_settings.h"
#include "db/store.h"
#include "platform/cache_drop_test_hooks.h"
#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "platform/process.h"
#include "platform/timefmt.h"
#include "support/archive_fixture.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"
#include "type_def/models.h"

namespace {

using namespace std::chrono_literals;
using conf::LogLevel;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing_support::InstallArchiver;
using testing_support::LogCapture;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ScopedTz;
using testing_support::ScratchDir;
using testing_support::WriteFile;
using type_def::ReportModel;

// A stand-in for 7-Zip's test: the archive's first bytes decide the exit
// status, "sound" 0, "warn" 1 (7-Zip's warnings), anything else 2. Every call
// is noted in calls.txt beside it.
constexpr const char* kFakeArchiver = R"sh(#!/bin/bash
printf '%s\n' "$*" >> "$(dirname "$0")/calls.txt"
[ "$1" = t ] || exit 9
case "$(head -c 5 "$2" 2>/dev/null)" in
  sound) exit 0 ;;
  warn*) exit 1 ;;
  *) exit 2 ;;
esac
)sh";

// The scan's "now": 2024-03-15 12:00:00.250 local time.
platform::TimePoint ScanNow() {
  return platform::TimePoint(
             platform::FromCivilLocalSeconds({2024, 3, 15, 12, 0, 0, 0})) +
         250ms;
}

// The stored text of a local time `ago` before ScanNow().
std::string CreatedAgo(std::chrono::milliseconds ago) {
  return platform::FormatLocalMillis(ScanNow() - ago);
}

// A fake clock that can act once, at the first pause of the scan.
class PausingClock : public platform::FakeClock {
 public:
  // Starts at ScanNow(), so each scan measures ages from the same instant.
  PausingClock() : FakeClock(ScanNow()) {}
  void SleepFor(std::chrono::nanoseconds d) override {
    FakeClock::SleepFor(d);
    // exchange empties the action before it runs, so it fires at the first pause only.
    if (auto act = std::exchange(at_first_pause_, nullptr)) act();
  }
  std::function<void()> at_first_pause_;
};

class FileScan : public testing::Test {
 protected:
  // Each test gets a fresh workspace, database and archiver. Limits of 50 reports and 10 days
  // apply unless a test changes them.
  void SetUp() override {
    W = tmp / "tulm_ws";
    reports = W + "/reports";
    MakeDirs(reports);
    ASSERT_TRUE(testing_support::OpenTestDb(tmp / "storage.db"));
    InstallArchiver(tmp.path(), kFakeArchiver);
    conf::UserSettings.SetFileMaxNumber(50);
    conf::UserSettings.SetFileMaxDay(10);
  }

  // A report whose archive is <reports>/<event id>.7z holding `content`
  // (no file when nullopt).
  std::int64_t Add(const std::string& event_id,
                   std::optional<std::string> content = "sound",
                   std::int64_t status = type_def::ReportStatusCompressed,
                   std::string created = CreatedAgo(24h),
                   std::int64_t overdue = type_def::ReportOverdueRetained) {
    // The defaults describe a finished, sound, day-old, retained report that no limit touches.
    // With no content no archive file is written, which is how tests make a missing archive.
    ReportModel row;
    row.EventId = event_id;
    row.FilePath = reports + "/" + event_id + ".7z";
    row.Status = status;
    row.Overdue = overdue;
    row.Progress = 100;
    row.Description = "as created";
    row.CreatedTime = std::move(created);
    row.EventTime = "2024-03-14 12:00:00.000";
    if (content) WriteFile(row.FilePath, *content);
    auto id = db::InsertRow(row);
    EXPECT_TRUE(id.ok());
    return row.Id;
  }

  ReportModel Row(std::int64_t id) {
    ReportModel row;
    EXPECT_TRUE(db::ReadOne(row, db::Query().Where("id", id)).ok());
    return row;
  }

  // One full scan, done when the call returns, so rows can be checked right after.
  void Scan() { task::FileTaskService().FileTask(); }

  std::vector<std::string> Info() { return log.Messages(LogLevel::kInfo); }

  ScopedTz tz{"CST-8"};
  PausingClock clock_;
  platform::ScopedClock scoped_clock_{&clock_};
  ScratchDir tmp;
  conf::ScopedWorkspaceFolders folders_{tmp / "tulm_ws", tmp / ".vandry_ws"};
  std::string W;
  std::string reports;
  LogCapture log;
  int drops = 0;
  platform::Error drop_result;
  // Counts cache drops (one per scan, as StartAndFinishLines shows) and hands back drop_result as
  // the outcome.
  platform::ScopedCacheDrop drop_{[this] {
    ++drops;
    return drop_result;
  }};
};

// With 8 rows and limit 5, the 3 oldest ids expire. Limit 0 expires all rows, a negative limit
// turns the count off, and equal or fewer rows expire none. Expired rows get Overdue 2 and lose
// their archive but keep Status 3.
TEST_F(FileScan, CountLimit) {
  struct Case {
    int rows;
    std::int64_t limit;
    int expired;  // the first rows of the result, here the lowest ids
  };
  const Case cases[] = {{3, 3, 0}, {3, 5, 0},  {8, 5, 3},
                        {4, 0, 4}, {4, -1, 0}, {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, limit " << c.limit);
    // Clears the rows of earlier cases, so each case counts only its own.
    ASSERT_TRUE(db::RunStatement("DELETE FROM event_report", {}).ok());
    std::vector<std::int64_t> ids;
    for (int i = 0; i < c.rows; ++i) {
      ids.push_back(Add("report_2024031" + std::to_string(i) + "_10_00_00"));
    }
    conf::UserSettings.SetFileMaxNumber(c.limit);
    // The fake clock accumulates sleep, so only this scan's pauses are compared.
    const auto slept_before = clock_.slept();
    Scan();
    for (int i = 0; i < c.rows; ++i) {
      ReportModel row = Row(ids[static_cast<std::size_t>(i)]);
      const bool expired = i < c.expired;
      EXPECT_EQ(row.Overdue, expired ? 2 : 1) << row.EventId;
      EXPECT_EQ(row.Status, 3) << row.EventId;
      EXPECT_EQ(PathExists(row.FilePath), !expired) << row.EventId;
    }
    // One pause per row: after an expired row as after a sound one.
    EXPECT_EQ(clock_.slept() - slept_before, std::chrono::seconds(c.rows));
  }
}

TEST_F(FileScan, AgeLimitToTheSecond) {
  // ScanNow() is 12:00:00.250; ten days are 864000 s, counted in whole
  // seconds. Each case is a scan of its own with one row, so no pause has
  // moved the clock before the row is looked at.
  struct Case {
    const char* created;
    bool past;
    // A sound archive pauses the scan 1 s; its report may cross the limit
    // then, and the age pass marks it with its file kept.
    bool crosses_in_pause;
  };
  // Take 12:00:00.900: it is cut to 12:00:00, exactly 864000 s old and not past, and after the 1 s
  // pause it is 864001 s. 12:00:01.000 is 863999 s old and 864000 s after the pause, so it is
  // never marked.
  const Case cases[] = {
      {"2024-03-05 12:00:00.900", false, true},  // 864000 s: not past
      {"2024-03-05 11:59:59.999", true, false},  // 864001 s
      {"2024-03-05 12:00:01.000", false, false},
      {"garbage", true, false},  // unreadable: the earliest possible time
      {"", true, false},
  };
  for (const Case& c : cases) {
    // A finished archive in the per-row pass, a queued report in the age
    // pass, which keeps its file.
    for (std::int64_t status : {3, 1}) {
      SCOPED_TRACE(testing::Message() << c.created << ", status " << status);
      ASSERT_TRUE(db::RunStatement("DELETE FROM event_report", {}).ok());
      // Rewinds the clock for each case, since the previous scan's pause moved it.
      clock_.Set(ScanNow());
      const auto id = Add("report_x", "sound", status, c.created);
      Scan();
      ReportModel row = Row(id);
      // A row past the limit is marked in both passes. Only the per-row pass deletes the file, so
      // a status-1 row keeps it.
      const bool marked = c.past || (status == 3 && c.crosses_in_pause);
      EXPECT_EQ(row.Overdue, marked ? 2 : 1);
      EXPECT_EQ(row.Status, status);
      EXPECT_EQ(PathExists(row.FilePath), !c.past || status == 1);
    }
  }
  // Each unreadable time is logged once per scan, and there is one scan per status.
  EXPECT_EQ(log.Count(LogLevel::kError, "error in parse time: garbage"), 2u);
  EXPECT_EQ(log.Count(LogLevel::kError, "error in parse time: "), 2u);
}

// A missing archive past the age limit is only expired: it keeps Status 3 and does not turn to 6.
TEST_F(FileScan, MissingArchivePastTheLimitIsExpiredNotMarkedMissing) {
  const auto id = Add("report_old", std::nullopt, 3, CreatedAgo(11 * 24h));
  Scan();
  ReportModel row = Row(id);
  EXPECT_EQ(row.Overdue, 2);
  EXPECT_EQ(row.Status, 3);
}

// None of these rows is archive-tested. The age pass marks statuses 1, 2 and 4 past ten days and
// leaves alone a 9-day-old row, a status-6 row and a row already at Overdue 3. It deletes no file.
TEST_F(FileScan, AgePassLeavesFilesAndSkipsMissingArchives) {
  struct Case {
    std::int64_t status;
    std::int64_t overdue;
    std::chrono::milliseconds age;
    std::int64_t want_overdue;
  };
  const Case cases[] = {
      {1, 1, 11 * 24h, 2}, {2, 1, 11 * 24h, 2}, {4, 1, 11 * 24h, 2},
      {4, 1, 9 * 24h, 1},  {6, 1, 11 * 24h, 1}, {4, 3, 11 * 24h, 3},
  };
  std::vector<std::int64_t> ids;
  int n = 0;
  for (const Case& c : cases) {
    ids.push_back(Add("report_" + std::to_string(++n), "partial", c.status,
                      CreatedAgo(c.age), c.overdue));
  }
  Scan();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ReportModel row = Row(ids[i]);
    EXPECT_EQ(row.Overdue, cases[i].want_overdue) << row.EventId;
    EXPECT_EQ(row.Status, cases[i].status) << row.EventId;
    EXPECT_TRUE(PathExists(row.FilePath)) << row.EventId;
  }
  // None of them is tested or paused for.
  EXPECT_EQ(clock_.slept(), 0s);
  // No calls file means the archiver never ran.
  EXPECT_FALSE(PathExists(tmp / "env/7zip/calls.txt"));
}

// Rows are scanned in id order, which is case order, so the damaged-file log lines follow the
// cases.
TEST_F(FileScan, ArchiveTestsInTheirOrder) {
  struct Case {
    const char* what;
    std::int64_t status;
    std::function<std::string(const std::string& path)> make;  // FilePath
    std::int64_t want;
    bool paused;
  };
  const std::string dir = reports;
  const std::string elsewhere = tmp / "elsewhere";
  MakeDirs(elsewhere);
  // Rows in status 7 and 8 are still tested and paused for, but a sound result does not move them
  // back to 3.
  const Case cases[] = {
      {"missing", 3, [](const std::string& p) { return p; }, 6, false},
      {"damaged", 3,
       [](const std::string& p) {
         WriteFile(p, "broken");
         return p;
       },
       7, false},
      {"7-Zip warning", 3,
       [](const std::string& p) {
         WriteFile(p, "warn");
         return p;
       },
       7, false},
      {"sound", 3,
       [](const std::string& p) {
         WriteFile(p, "sound");
         return p;
       },
       3, true},
      {"damaged earlier, sound now", 7,
       [](const std::string& p) {
         WriteFile(p, "sound");
         return p;
       },
       7, true},
      {"unreadable earlier, readable now", 8,
       [](const std::string& p) {
         WriteFile(p, "sound");
         return p;
       },
       8, true},
      {"link to a sound archive", 3,
       [elsewhere](const std::string& p) {
         // The link is followed and its target is tested, so a sound target gives 3.
         WriteFile(elsewhere + "/a.7z", "sound");
         ::symlink((elsewhere + "/a.7z").c_str(), p.c_str());
         return p;
       },
       3, true},
      {"dangling link", 3,
       [](const std::string& p) {
         ::symlink("/nonexistent/x.7z", p.c_str());
         // A link whose target is gone counts as missing, status 6, like an absent file.
         return p;
       },
       6, false},
      // A lookup that fails otherwise than "does not exist" goes on to 7-Zip.
      {"path below a file", 3,
       [](const std::string& p) {
         WriteFile(p, "sound");
         // The lookup fails with ENOTDIR, not ENOENT. The path therefore goes to the archiver,
         // which cannot read it and exits with 2, giving status 7.
         return p + "/inner.7z";
       },
       7, false},
      // 7-Zip would block on it; it is no archive.
      {"FIFO", 3,
       [](const std::string& p) {
         ::mkfifo(p.c_str(), 0644);
         // Rejected before the archiver runs, so the log reads "not a regular file" instead of an
         // exit status.
         return p;
       },
       7, false},
  };
  std::vector<std::int64_t> ids;
  int n = 0;
  for (const Case& c : cases) {
    const std::string event_id = "report_" + std::to_string(++n);
    const std::int64_t id = Add(event_id, std::nullopt, c.status);
    ReportModel row = Row(id);
    row.FilePath = c.make(dir + "/" + event_id + ".7z");
    ASSERT_TRUE(db::UpdateRow(row).ok());
    ids.push_back(id);
  }
  Scan();
  int pauses = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(Row(ids[i]).Status, cases[i].want) << cases[i].what;
    EXPECT_EQ(Row(ids[i]).Overdue, 1) << cases[i].what;
    pauses += cases[i].paused ? 1 : 0;
  }
  // Four pauses: the sound row, the rows in status 7 and 8, and the link.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(pauses));
  auto damaged = log.WithPrefix(LogLevel::kInfo, "The file is damaged: ");
  EXPECT_THAT(damaged, ElementsAre("The file is damaged: exit status 2",
                                   "The file is damaged: exit status 1",
                                   "The file is damaged: exit status 2",
                                   "The file is damaged: not a regular file"));
}

// An archive that 7-Zip, run by root, reads as sound but whose owner may not
// read it is marked unreadable, without the pause that follows a sound one.
TEST_F(FileScan, ArchiveWithoutTheOwnerReadBitIsUnreadable) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the archive test reads the archive as the "
                    "service's 7-Zip, run by root, does, and only root can "
                    "read a file without its owner-read bit";
  }
  const auto id = Add("report_1");
  const std::string archive = reports + "/report_1.7z";
  // 0244 takes read away from the owner while group and others keep it.
  ASSERT_EQ(::chmod(archive.c_str(), 0244), 0);
  Scan();
  // The archiver still ran. The missing owner bit then turned its sound result into 8.
  EXPECT_EQ(testing_support::ReadFile(tmp / "env/7zip/calls.txt"),
            "t " + archive + "\n");
  EXPECT_EQ(Row(id).Status, 8);
  EXPECT_EQ(Row(id).Overdue, 1);
  EXPECT_EQ(clock_.slept(), 0s);
  EXPECT_THAT(log.WithPrefix(LogLevel::kInfo, "The file is damaged: "),
              ElementsAre());
}

TEST_F(FileScan, ArchiveTestCommandLine) {
  // Paths are passed through bash as they are, quoted only when they need it.
  const std::string plain = reports + "/report_1.7z";
  // calls.txt must hold this text literally: $HOME was not expanded and the quote did not split
  // the word.
  const std::string odd = tmp / "odd dir $HOME/it's.7z";
  WriteFile(plain, "sound");
  WriteFile(odd, "broken");
  EXPECT_FALSE(task::isZipCorrupted(plain));
  EXPECT_TRUE(task::isZipCorrupted(odd));
  EXPECT_EQ(testing_support::ReadFile(tmp / "env/7zip/calls.txt"),
            "t " + plain + "\nt " + odd + "\n");
}

TEST_F(FileScan, WithoutSevenZipEveryTestedArchiveIsDamaged) {
  // An empty install leaves no runnable archiver. The shell's exit status 127 then marks both the
  // status-3 row and the status-8 row as damaged.
  InstallArchiver(tmp.path(), "");
  const auto a = Add("report_a");
  const auto b = Add("report_b", "sound", 8);
  Scan();
  EXPECT_EQ(Row(a).Status, 7);
  EXPECT_EQ(Row(b).Status, 7);
  EXPECT_THAT(log.WithPrefix(LogLevel::kInfo, "The file is damaged: "),
              ElementsAre("The file is damaged: exit status 127",
                          "The file is damaged: exit status 127"));
}

TEST_F(FileScan, RealSevenZip) {
  InstallArchiver(tmp.path(), "", /*real_archiver=*/true);
  const std::string content_dir = tmp / "content";
  WriteFile(content_dir + "/a.log", std::string(4096, 'a'));
  const std::string sound = reports + "/report_sound.7z";
  platform::SpawnOptions make;
  make.argv = {"/usr/bin/7zz", "a", "-bso0", "-bsp0", sound, content_dir};
  auto made = platform::Run(make);
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(made->exit_code, 0);
  std::string bytes = testing_support::ReadFile(sound);
  // A copy cut to half its bytes must test as damaged, while the whole archive tests sound.
  WriteFile(reports + "/report_cut.7z", bytes.substr(0, bytes.size() / 2));

  ReportModel row;
  const auto a = Add("report_sound", std::nullopt);
  const auto b = Add("report_cut", std::nullopt);
  Scan();
  EXPECT_EQ(Row(a).Status, 3);
  EXPECT_EQ(Row(b).Status, 7);
}

TEST_F(FileScan, WildcardLettersInAnArchiveNameMatchNothingElse) {
  InstallArchiver(tmp.path(), "", /*real_archiver=*/true);
  const std::string content_dir = tmp / "content";
  WriteFile(content_dir + "/a.log", std::string(4096, 'a'));
  const std::string sound = reports + "/a?.7z";
  platform::SpawnOptions make;
  make.argv = {"/usr/bin/7zz", "a",   "-spd",     "-bso0",
               "-bsp0",        sound, content_dir};
  auto made = platform::Run(make);
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(made->exit_code, 0);
  // Siblings that the name would match as a pattern: a damaged one, and one
  // with a star of its own.
  WriteFile(reports + "/ab.7z", "not an archive");
  WriteFile(reports + "/a*.7z", "not an archive");
  // The archive tests sound although ab.7z, a damaged sibling that a?.7z would match as a pattern,
  // is present. So the name is taken literally, and a*.7z is judged on its own bytes.
  EXPECT_FALSE(task::isZipCorrupted(sound));
  EXPECT_TRUE(task::isZipCorrupted(reports + "/a*.7z"));
}

// Only the owner read bit counts. 0044 gives group and others read yet is false, 0200 is false,
// 0400 is true, and a missing file is false.
TEST_F(FileScan, PermissionTestLooksAtTheOwnerBitOnly) {
  const std::string path = reports + "/x.7z";
  struct Case {
    mode_t mode;
    bool readable;
  };
  for (const Case& c : {Case{0400, true}, Case{0644, true}, Case{0200, false},
                        Case{0044, false}, Case{0000, false}}) {
    WriteFile(path, "sound");
    ::chmod(path.c_str(), c.mode);
    EXPECT_EQ(task::fileIsReadPermission(path), c.readable)
        << std::oct << c.mode;
  }
  EXPECT_FALSE(task::fileIsReadPermission(reports + "/missing.7z"));
}

// A file in the report folder is kept when it belongs to a row: the row's archive, its .zip, the
// bare event id, a name equal to an event id, or the temp archive of a row still compressing (E3,
// status 2). A non-empty folder is also kept. The temp archive of a finished row (E4) and of an id
// without a row are removed.
TEST_F(FileScan, OrphanPass) {
  const std::string E1 = "report_20240301_10_00_00";
  const std::string E2 = "report_20240302_10_00_00";
  const std::string E3 = "report_20240303_10_00_00";
  const std::string E4 = "report_20240304_10_00_00";
  Add(E1);
  Add(E2, "sound", 6, CreatedAgo(24h), 2);
  Add(E3, std::nullopt, 2);
  Add(E4);
  Add("kept.txt", std::nullopt, 4);
  const std::string outside = tmp / "outside.txt";
  WriteFile(outside, "not ours");

  const std::vector<std::string> kept = {
      E1 + ".7z",  E1 + ".zip", E1,        E2 + ".7z",
      E2 + ".zip", "kept.txt",  "fulldir", "." + E3 + ".7z.tmp.7z",
      E4 + ".7z"};
  const std::vector<std::string> removed = {
      "notes.txt",
      E1 + ".7z.bak",
      ".hidden",
      "emptydir",
      "dangling",
      "tolink",
      "bad\nname",
      "." + E4 + ".7z.tmp.7z",
      ".report_20240309_10_00_00.zip.tmp.zip"};
  for (const std::string& name :
       {E1 + ".zip", E1, E2 + ".zip", std::string("kept.txt"),
        std::string("notes.txt"), E1 + ".7z.bak", std::string(".hidden"),
        std::string("bad\nname"), "." + E3 + ".7z.tmp.7z",
        "." + E4 + ".7z.tmp.7z",
        std::string(".report_20240309_10_00_00.zip.tmp.zip")}) {
    WriteFile(reports + "/" + name, "x");
  }
  MakeDirs(reports + "/emptydir");
  // A folder with content is kept, and so is the file inside it.
  WriteFile(reports + "/fulldir/inner.txt", "x");
  ::symlink("/nonexistent/target", (reports + "/dangling").c_str());
  ::symlink(outside.c_str(), (reports + "/tolink").c_str());

  Scan();
  for (const auto& name : kept)
    EXPECT_TRUE(PathExists(reports + "/" + name)) << name;
  for (const auto& name : removed) {
    EXPECT_FALSE(PathExists(reports + "/" + name)) << name;
  }
  // Removing tolink deleted the link only, not its target outside the folder.
  EXPECT_TRUE(PathExists(outside));
  EXPECT_TRUE(PathExists(reports + "/fulldir/inner.txt"));
  // The log lines come in byte order of the names, and the newline in a name is written as \x0A.
  const std::string prefix =
      "Successfully deleted files that do not have a database：";
  EXPECT_THAT(log.WithPrefix(LogLevel::kInfo, prefix),
              ElementsAre(prefix + ".hidden", prefix + "." + E4 + ".7z.tmp.7z",
                          prefix + ".report_20240309_10_00_00.zip.tmp.zip",
                          prefix + "bad\\x0Aname", prefix + "dangling",
                          prefix + "emptydir", prefix + "notes.txt",
                          prefix + E1 + ".7z.bak", prefix + "tolink"));
}

// With the report folder gone, the missing archive still becomes status 6, and the orphan pass
// finds nothing to remove or log.
TEST_F(FileScan, MissingReportFolderRemovesNothing) {
  ::rmdir(reports.c_str());
  Add("report_a", std::nullopt);
  Scan();
  EXPECT_EQ(Row(1).Status, 6);
  EXPECT_THAT(Info(), ElementsAre("File scan task started.",
                                  "File scan task finished. duration=0s"));
}

// Duration is fake-clock time. An empty table gives 0s, and three sound rows give three 1-second
// pauses, 3s. The cache is dropped once per scan.
TEST_F(FileScan, StartAndFinishLines) {
  Scan();
  EXPECT_THAT(Info(), ElementsAre("File scan task started.",
                                  "File scan task finished. duration=0s"));
  EXPECT_EQ(drops, 1);
  Add("report_a");
  Add("report_b");
  Add("report_c");
  Scan();
  EXPECT_EQ(Info().back(), "File scan task finished. duration=3s");
  EXPECT_TRUE(log.Messages(LogLevel::kWarning).empty());
  EXPECT_EQ(drops, 2);
}

// A failed drop is logged as a warning, and the scan still finishes.
TEST_F(FileScan, FailedCacheDropIsAWarning) {
  drop_result = platform::Error::Msg("exit status 1");
  Scan();
  EXPECT_THAT(log.Messages(LogLevel::kWarning),
              ElementsAre("exec clear cache cmd err: exit status 1"));
  EXPECT_EQ(Info().back(), "File scan task finished. duration=0s");
}

// With the table gone the scan knows no rows. orphan.7z stays, so a failed query does not make
// every file an orphan.
TEST_F(FileScan, FailedQueriesLeaveEverythingInPlace) {
  WriteFile(reports + "/orphan.7z", "x");
  ASSERT_TRUE(db::RunStatement("DROP TABLE event_report", {}).ok());
  Scan();
  EXPECT_THAT(log.WithPrefix(LogLevel::kInfo, "Query table failed："),
              ElementsAre("Query table failed： no such table: event_report"));
  EXPECT_TRUE(PathExists(reports + "/orphan.7z"));
  EXPECT_EQ(Info().back(), "File scan task finished. duration=0s");
}

TEST_F(FileScan, FailedWritesAreLogged) {
  const auto old = Add("report_old", "sound", 3, CreatedAgo(11 * 24h));
  const auto gone = Add("report_gone", std::nullopt);
  // The trigger makes every update on event_report fail, so each write the scan tries shows up as
  // an error line.
  ASSERT_TRUE(
      db::RunStatement("CREATE TRIGGER no_write BEFORE UPDATE ON event_report "
                       "BEGIN SELECT RAISE(ABORT, 'read only'); END",
                       {})
          .ok());
  Scan();
  EXPECT_THAT(log.Messages(LogLevel::kError),
              ElementsAre("Failed to update expired automatic deletion "
                          "status:  read only",
                          // the missing archive's Status 6
                          "Failed to modify file status:  read only",
                          // the age pass meets the old row again
                          "Failed to modify file status:  read only"));
  // The archive is gone all the same; the row is handled again next time.
  EXPECT_FALSE(PathExists(Row(old).FilePath));
  EXPECT_EQ(Row(old).Overdue, 1);
  EXPECT_EQ(Row(gone).Status, 3);
}

// The scan writes only the columns it sets. The description, progress and status written during
// the pause survive, while the scan adds Status 6 and Overdue 2.
TEST_F(FileScan, WritesKeepWhatOthersChangedMeanwhile) {
  const auto sound = Add("report_sound");
  const auto missing = Add("report_missing", std::nullopt);
  // Status 2 and 11 days old, so only the age pass touches this row, setting Overdue.
  const auto compressing =
      Add("report_busy", std::nullopt, 2, CreatedAgo(11 * 24h));
  // While the scan pauses after its first row, a client changes a
  // description and the compression pipeline writes progress and status.
  clock_.at_first_pause_ = [&] {
    ReportModel row = Row(missing);
    row.Description = "changed meanwhile";
    ASSERT_TRUE(db::UpdateRow(row, {"Description"}).ok());
    row = Row(compressing);
    row.Progress = 42;
    row.Status = 3;
    ASSERT_TRUE(db::UpdateRow(row, {"Progress", "Status"}).ok());
  };
  Scan();
  EXPECT_EQ(Row(sound).Status, 3);
  EXPECT_EQ(Row(missing).Status, 6);
  EXPECT_EQ(Row(missing).Description, "changed meanwhile");
  EXPECT_EQ(Row(compressing).Overdue, 2);
  EXPECT_EQ(Row(compressing).Progress, 42);
  EXPECT_EQ(Row(compressing).Status, 3);
}

}  // namespace
