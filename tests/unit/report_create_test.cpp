/*
 * Tests report creation. CreateReport copies each attachment into a working folder under a name
 * built from the event time, stores a report row and returns it. Helpers for the event stamp, the
 * copy names and the count of operator reports in progress are tested as well. The fixture sets up
 * a scratch control workspace with its database, installs the workspace folders and runs on a fake
 * clock, so names and the logged timing are fixed. Tests compare a sorted listing of the working
 * folder and the captured log lines with exact expectations.
 */
#include "service/collection/report_create.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "conf/config.h"
#include "conf/config_test_hooks.h"
#include "db/db_init.h"
#include "db/store.h"
#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "service/collection/event_time.h"
#include "service/collection/file_copy.h"
#include "support/archive_fixture.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::ScopedTz;
using testing_support::ScratchDir;
using type_def::CreateReportDto;
using type_def::ReportModel;

// Creation logs this timing line once the copies have ended; with the fake clock standing still,
// the elapsed time reads 0 ms.
constexpr char kTiming[] =
    "[I] Time consumption for adding snapshot attachments: 0 ms";

// A fresh control workspace with its database; the working folder does not
// exist yet.
class CreateReportTest : public ::testing::Test {
 protected:
  // The workspace folders are held in an optional so they can be built once ws_ is known, and they
  // stay installed until the fixture ends.
  void SetUp() override {
    ws_ = dir_.Mkdir("root/tulm_ws");
    dir_.Mkdir("root/tulm_ws/db");
    folders_.emplace(ws_, "");
    std::ostringstream listing;
    platform::Error err = db::detail::SetUpDatabase(ws_, listing);
    ASSERT_TRUE(err.ok()) << err.text();
    // working_ is only a path here; CreateReport makes the folder when it has something to copy,
    // and NoAttachments shows it stays absent otherwise.
    working_ = dir_ / "root/cacheDownload";
  }

  // The default EventTime gives the stamp 20240305_14_07_09 seen in most expected names.
  CreateReportDto Request(std::vector<std::string> attachments = {}) {
    CreateReportDto r;
    r.EventTime = "2024-03-05 14:07:09.120";
    r.Source = 1;
    r.Code = 100;
    r.AttchmentPaths = std::move(attachments);
    r.LogTime = 15;
    return r;
  }

  // The entries of the working folder: "d name" for folders, "f name=content"
  // for files.
  std::vector<std::string> Working() {
    std::vector<std::string> out;
    if (!fs::exists(working_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(working_)) {
      std::string rel = fs::relative(e.path(), working_).string();
      // A symlink is not listed as a folder, so a copied link would show as an "f" entry; copied
      // folders show as "d".
      if (e.is_directory() && !e.is_symlink()) {
        out.push_back("d " + rel);
      } else {
        out.push_back("f " + rel + "=" + ReadFile(e.path()));
      }
    }
    // Sorting makes the listing independent of the order in which the file system yields entries.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Standing time: the elapsed time of the copies reads 0 ms.
  platform::ScopedFakeClock clock_{std::chrono::system_clock::now()};
  ScratchDir dir_;
  std::string ws_;
  std::string working_;
  // Declared after dir_, so it is destroyed first, while the scratch folder it points into still
  // exists.
  std::optional<conf::ScopedWorkspaceFolders> folders_;
};

// The stamp comes from the digits of the text, not from parsing it in the local zone. A one-digit
// hour is padded, a comma or extra spaces make no difference, and text with no time gives the
// stamp of year 1.
TEST(EventStamp, DigitsOfTheTextWhateverItsForm) {
  struct Case {
    const char* text;
    const char* stamp;
  } cases[] = {
      {"2024-03-05 14:07:09.120", "20240305_14_07_09"},
      {"2024-12-31 23:59:59.999", "20241231_23_59_59"},
      {"2024-03-05 4:07:09.120", "20240305_04_07_09"},
      {"2024-03-05 14:07:09,120", "20240305_14_07_09"},
      {"2024-03-05   14:07:09.120", "20240305_14_07_09"},
      {"not a time", "00010101_00_00_00"},
  };
  // POSIX zone texts, so no zone database is needed.
  for (const char* tz :
       {"UTC0", "CST-8", "EST5EDT,M3.2.0,M11.1.0", "<+1245>-12:45"}) {
    // No zone may change a stamp, not even one with a 45-minute offset or daylight saving rules.
    ScopedTz scoped(tz);
    for (const Case& c : cases) {
      EXPECT_EQ(service::detail::eventStamp(c.text), c.stamp)
          << c.text << " in " << tz;
    }
  }
}

// Trailing slashes are ignored when taking the last element, so a folder path ending in one or two
// slashes still gives the folder's name.
TEST(AttachmentCopyName, LastElementOfThePath) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/var/log/app/summary.log", "attachment_20240305_14_07_09_summary.log"},
      {"/var/log/app/", "attachment_20240305_14_07_09_app"},
      {"/var/log/app//", "attachment_20240305_14_07_09_app"},
      {"relative/file.txt", "attachment_20240305_14_07_09_file.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::detail::attachmentCopyName("20240305_14_07_09", c.path),
              c.name);
  }
}

// The first report on a fresh workspace: no working folder yet, and the copy
// must still be there afterwards, under the same name whatever the machine's
// zone.
TEST_F(CreateReportTest, EventIdAndCopyNameDoNotDependOnTheZone) {
  std::string attachment = dir_.Write("var/log/app/summary.log", "summary\n");
  for (const char* tz :
       {"UTC0", "CST-8", "PST8PDT,M3.2.0,M11.1.0", "<+1030>-10:30"}) {
    ScopedTz scoped(tz);
    std::error_code ec;
    // The working folder is removed for each zone, so each run has to create it again; the error
    // code keeps a folder that is already gone from throwing.
    fs::remove_all(working_, ec);
    ReportModel r = service::CreateReport(Request({attachment}));
    EXPECT_EQ(r.EventId, "report_20240305_14_07_09") << tz;
    EXPECT_THAT(
        Working(),
        ElementsAre("f attachment_20240305_14_07_09_summary.log=summary\n"))
        << tz;
  }
}

TEST_F(CreateReportTest, StoredRecord) {
  ScopedTz tz("CST-8");
  // 06:07:09.120 UTC is 14:07:09.120 eight hours east.
  platform::ScopedFakeClock clock(
      std::chrono::sys_days(std::chrono::year(2024) / std::chrono::March / 5) +
      std::chrono::hours(6) + std::chrono::minutes(7) +
      std::chrono::milliseconds(9120));
  std::string present = dir_.Write("logs/a.log", "a");
  // The missing attachment comes first: it is skipped silently while the later one is still
  // copied, and both paths stay in the stored list, joined by a comma.
  CreateReportDto request = Request({dir_ / "missing.log", present});
  // The event time differs from the clock, so EventId and the copy names follow the request while
  // CreatedTime follows the clock.
  request.EventTime = "2024-03-05 23:59:58.001";
  request.Source = 5;
  request.Code = -7;
  request.Type = "t";
  request.Name = "n";
  request.Info = "i";
  request.Description = "d <&>";
  request.Args = "--x";
  request.LogTime = -1;
  request.AutoUpload = true;
  LogCapture log;

  ReportModel r = service::CreateReport(request);

  EXPECT_GT(r.Id, 0);
  EXPECT_EQ(r.Type, "t");
  EXPECT_EQ(r.Name, "n");
  EXPECT_EQ(r.EventId, "report_20240305_23_59_58");
  EXPECT_EQ(r.Info, "i");
  EXPECT_EQ(r.Source, 5);
  EXPECT_EQ(r.Overdue, 1);
  EXPECT_EQ(r.Code, -7);
  EXPECT_EQ(r.Description, "d <&>");
  EXPECT_EQ(r.FilePath, "");
  EXPECT_EQ(r.FileSize, 0);
  // A new report starts with status 1, progress 0, an empty file path and a file size of 0.
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Progress, 0);
  EXPECT_EQ(r.AttchmentPaths, (dir_ / "missing.log") + "," + present);
  EXPECT_EQ(r.Args, "--x");
  EXPECT_EQ(r.LogTime, -1);
  EXPECT_EQ(r.EventTime, "2024-03-05 23:59:58.001");
  // CreatedTime is written in the local zone, unlike EventId, which copies the digits of the
  // request's text.
  EXPECT_EQ(r.CreatedTime, "2024-03-05 14:07:09.120");

  ReportModel stored;
  // Reading the row back and comparing all value texts shows that every returned field was stored
  // as returned.
  ASSERT_TRUE(db::ReadOne(stored, db::Query().Where("Id", r.Id)).ok());
  EXPECT_EQ(platform::ValueText(stored), platform::ValueText(r));
  // The missing attachment leaves no copy and no log line.
  EXPECT_THAT(Working(), ElementsAre("f attachment_20240305_23_59_58_a.log=a"));
  EXPECT_THAT(log.lines(), ElementsAre(kTiming));
}

// A clock that notes, at every reading of the wall time, whether the copy of
// the attachment is already complete.
class CopyProbeClock : public platform::FakeClock {
 public:
  CopyProbeClock(std::string copy, std::size_t size)
      : FakeClock(std::chrono::system_clock::now()),
        copy_(std::move(copy)),
        size_(size) {}
  // Each wall-time reading records whether the copy already has its full size; with the error
  // code, a copy not yet made counts as false instead of throwing.
  std::chrono::system_clock::time_point Now() override {
    std::error_code ec;
    readings_.push_back(fs::file_size(copy_, ec) == size_ && !ec);
    return FakeClock::Now();
  }
  std::vector<bool> readings_;

 private:
  std::string copy_;
  std::size_t size_;
};

TEST_F(CreateReportTest, CreationTimeIsReadOnlyAfterTheCopiesEnded) {
  // 8 << 20 is 8 MiB, so a reading made while the copy is still being written can see it short.
  const std::size_t size = 8 << 20;
  std::string attachment =
      dir_.Write("big/summary.log", std::string(size, 's'));
  CopyProbeClock clock(working_ + "/attachment_20240305_14_07_09_summary.log",
                       size);
  ReportModel r;
  {
    // ScopedClock puts the probe in place of the fixture's fake clock only for this call. At least
    // one reading must happen, and every reading must see the complete copy.
    platform::ScopedClock use(&clock);
    r = service::CreateReport(Request({attachment}));
  }
  EXPECT_GT(r.Id, 0);
  ASSERT_FALSE(clock.readings_.empty());
  EXPECT_THAT(clock.readings_, ::testing::Each(true));
}

// -128 must come back from the database unchanged, so the source is stored without losing its
// sign.
TEST_F(CreateReportTest, NegativeSourceIsWidened) {
  CreateReportDto request = Request();
  request.Source = -128;
  ReportModel r = service::CreateReport(request);
  ReportModel stored;
  ASSERT_TRUE(db::ReadOne(stored, db::Query().Where("Id", r.Id)).ok());
  EXPECT_EQ(stored.Source, -128);
}

// With no attachments, no working folder is made and only the timing line is logged.
TEST_F(CreateReportTest, NoAttachments) {
  LogCapture log;
  ReportModel r = service::CreateReport(Request());
  EXPECT_GT(r.Id, 0);
  EXPECT_EQ(r.AttchmentPaths, "");
  EXPECT_FALSE(fs::exists(working_));
  EXPECT_THAT(log.lines(), ElementsAre(kTiming));
}

TEST_F(CreateReportTest, FolderAttachments) {
  dir_.Write("logs/app/one.log", "1");
  dir_.Write("logs/app/sub/two.log", "2");
  dir_.Write("elsewhere/inner.log", "not followed");
  // A symlink to a folder is copied as an empty folder: its target's contents are not followed, so
  // inner.log never appears.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "logs/link-to-folder");
  LogCapture log;
  service::CreateReport(
      Request({dir_ / "logs/app/", dir_ / "logs/link-to-folder"}));
  EXPECT_THAT(Working(),
              ElementsAre("d attachment_20240305_14_07_09_app",
                          "d attachment_20240305_14_07_09_app/sub",
                          "d attachment_20240305_14_07_09_link-to-folder",
                          "f attachment_20240305_14_07_09_app/one.log=1",
                          "f attachment_20240305_14_07_09_app/sub/two.log=2"));
  // Only the timing line is logged: folders and their files produce no warnings.
  EXPECT_EQ(log.lines().size(), 1u);
}

// Both paths end in summary.log and so map to one copy name. The copy must be one of the two files
// whole, never a mix of bytes from both.
TEST_F(CreateReportTest, SameLastElementKeepsOneWholeCopy) {
  std::string first(3 << 20, 'a');
  // The sizes differ, 3 MiB against 2 MiB plus 17 bytes, so a mixed copy shows in its length or
  // content.
  std::string second((2 << 20) + 17, 'b');
  std::string a = dir_.Write("one/summary.log", first);
  std::string b = dir_.Write("two/summary.log", second);
  ReportModel r = service::CreateReport(Request({a, b}));
  EXPECT_EQ(r.AttchmentPaths, a + "," + b);
  std::string copy =
      ReadFile(working_ + "/attachment_20240305_14_07_09_summary.log");
  EXPECT_TRUE(copy == first || copy == second)
      << "mixed copy of " << copy.size() << " bytes";
}

TEST_F(CreateReportTest, AttachmentThatCannotBeLookedUpIsSkippedWithAWarning) {
  // A path below a plain file fails its stat with Not a directory; it is skipped with a warning
  // but still kept in AttchmentPaths.
  std::string path = dir_.Write("plain", "x") + "/below";
  LogCapture log;
  ReportModel r = service::CreateReport(Request({path}));
  EXPECT_EQ(r.AttchmentPaths, path);
  EXPECT_THAT(Working(), IsEmpty());
  EXPECT_THAT(log.lines(),
              ElementsAre(StartsWith("[W] Skip attachment snapshot " + path +
                                     ": stat file failed: "),
                          kTiming));
}

// The path is the client's text: a line feed in it must not start a line of
// its own in the log.
TEST_F(CreateReportTest, ControlCharactersOfAPathAreEscapedInTheWarning) {
  const std::string file = dir_.Write("plain", "x");
  // The line feed must appear as \x0A, so the forged "[E]" prefix stays inside the one warning
  // line.
  const std::string path = file + "/a\n[E] forged";
  LogCapture log;
  service::CreateReport(Request({path}));
  EXPECT_THAT(log.lines(),
              ElementsAre("[W] Skip attachment snapshot " + file +
                              "/a\\x0A[E] forged: stat file failed: stat " +
                              file + "/a\\x0A[E] forged: Not a directory",
                          kTiming));
}

// A NUL inside a path (sent as \u0000) must not let the lookup stop there and
// copy the file named by the text before it.
TEST_F(CreateReportTest, PathHoldingANulByteIsSkippedWithAWarning) {
  std::string real = dir_.Write("logs/a.log", "another file");
  dir_.Write("logs/a.log.d/x", "inside");
  // Cut at the NUL, the first path would name the real file and the second a folder with a file
  // inside; both must be refused before any lookup is made.
  const std::string cut_at_name = real + std::string("\0", 1) + "b";
  const std::string cut_at_folder =
      dir_ / "logs/a.log.d" + std::string("\0", 1);
  LogCapture log;
  ReportModel r = service::CreateReport(Request({cut_at_name, cut_at_folder}));
  EXPECT_EQ(r.AttchmentPaths, cut_at_name + "," + cut_at_folder);
  EXPECT_THAT(Working(), IsEmpty());
  EXPECT_THAT(
      log.lines(),
      ElementsAre("[W] Skip attachment snapshot " + real +
                      "\\x00b: stat file failed: stat " + real +
                      "\\x00b: path holds a NUL byte",
                  "[W] Skip attachment snapshot " + (dir_ / "logs/a.log.d") +
                      "\\x00: stat file failed: stat " +
                      (dir_ / "logs/a.log.d") + "\\x00: path holds a NUL byte",
                  kTiming));
}

// A FIFO (with or without a writer), a socket or a device named by the client,
// or met inside a folder it named, has no content to keep: it stays out of the
// copies with one warning naming it and its kind, and the rest is copied.
TEST_F(CreateReportTest, SpecialFilesAreLeftOutWithAWarning) {
  const std::string specials = dir_.Mkdir("specials");
  testing_support::MakeSpecialFiles(specials);
  const std::string lonely = dir_ / "lonely.fifo";
  ASSERT_EQ(::mkfifo(lonely.c_str(), 0644), 0);
  const std::string fed = dir_ / "fed.fifo";
  ASSERT_EQ(::mkfifo(fed.c_str(), 0644), 0);
  // Opening the FIFO read-write gives it a writer and lets six bytes be queued in it; it must
  // still be skipped.
  const int writer = ::open(fed.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "queued", 6), 6);
  dir_.Write("logs/a.log", "a");
  // Symlinks inside the named folder that point at a device or a FIFO are judged by their targets,
  // skipped, and named in the warning by their link path.
  fs::create_symlink("/dev/zero", dir_ / "logs/to_zero");
  fs::create_symlink(specials + "/pipe", dir_ / "logs/to_pipe");
  ASSERT_EQ(::mkfifo((dir_ / "logs/pipe").c_str(), 0644), 0);
  const std::string sock = specials + "/sock";
  const std::string logs = dir_ / "logs";

  LogCapture log;
  // The logs folder is named with a trailing slash; its copy must hold a.log and nothing else.
  ReportModel r = service::CreateReport(
      Request({lonely, fed, "/dev/zero", "/dev/urandom", sock, logs + "/"}));
  ::close(writer);
  EXPECT_GT(r.Id, 0);
  EXPECT_THAT(Working(), ElementsAre("d attachment_20240305_14_07_09_logs",
                                     "f attachment_20240305_14_07_09_logs/"
                                     "a.log=a"));
  auto skipped = [](const std::string& path, const char* kind) {
    return "[W] Skip attachment snapshot " + path +
           ": stat file failed: stat " + path +
           ": not a regular file or folder (" + kind + ")";
  };
  std::vector<std::string> lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // The timing line comes after all the copies have ended, so it is checked as the last line and
  // then removed.
  EXPECT_EQ(lines.back(), kTiming);
  lines.pop_back();
  // The copies run side by side: their warnings come in any order.
  EXPECT_THAT(
      lines,
      ::testing::UnorderedElementsAre(
          skipped(lonely, "FIFO"), skipped(fed, "FIFO"),
          skipped("/dev/zero", "character device"),
          skipped("/dev/urandom", "character device"), skipped(sock, "socket"),
          skipped(logs + "/pipe", "FIFO"), skipped(logs + "/to_pipe", "FIFO"),
          skipped(logs + "/to_zero", "character device")));
}

// More attachments than copies may run at once: every one is copied whole.
TEST_F(CreateReportTest, ManyAttachmentsAreAllCopied) {
  std::vector<std::string> paths;
  std::vector<std::string> want;
  // Three times the parallel limit plus one makes several full rounds of copies and a last round
  // of one.
  for (int i = 0; i < 3 * service::kMaxParallelAttachmentCopies + 1; ++i) {
    // Numbering from 100 keeps every name three digits long, so the sorted listing matches want in
    // the order it was built.
    const std::string name = "f" + std::to_string(100 + i) + ".log";
    paths.push_back(dir_.Write("many/" + name, name));
    want.push_back("f attachment_20240305_14_07_09_" + name + "=" + name);
  }
  service::CreateReport(Request(paths));
  EXPECT_EQ(Working(), want);
}

TEST_F(CreateReportTest, FailedInsertionKeepsTheCopiesAndReturnsIdZero) {
  std::string attachment = dir_.Write("a.log", "a");
  // With the table dropped, the insert fails after the copies are made. The copies stay, the id is
  // 0 but EventId is filled, and the error comes after the timing line.
  ASSERT_TRUE(db::RunStatement("DROP TABLE event_report", {}).ok());
  LogCapture log;
  ReportModel r = service::CreateReport(Request({attachment}));
  EXPECT_EQ(r.Id, 0);
  EXPECT_EQ(r.EventId, "report_20240305_14_07_09");
  EXPECT_THAT(Working(), ElementsAre("f attachment_20240305_14_07_09_a.log=a"));
  EXPECT_THAT(
      log.lines(),
      ElementsAre(kTiming, StartsWith("[E] Event report data save failed:  ")));
}

TEST_F(CreateReportTest,
       UserReportInProgressCountsOperatorReportsWaitingOrRunning) {
  struct Row {
    std::int64_t source;
    std::int64_t status;
  } rows[] = {{5, 1}, {5, 2}, {5, 3}, {5, 4}, {1, 1}, {4, 2}, {5, 2}, {5, 6}};
  EXPECT_EQ(service::UserReportInProgress(), 0);
  for (const Row& row : rows) {
    ReportModel r;
    r.Source = row.source;
    r.Status = row.status;
    ASSERT_TRUE(db::InsertRow(r).ok());
  }
  EXPECT_EQ(service::UserReportInProgress(), 3);
}

TEST_F(CreateReportTest, UserReportInProgressOnDatabaseFailure) {
  // A failed query gives a count of 0 and logs an error.
  ASSERT_TRUE(db::RunStatement("DROP TABLE event_report", {}).ok());
  LogCapture log;
  EXPECT_EQ(service::UserReportInProgress(), 0);
  EXPECT_THAT(log.lines(),
              ElementsAre(StartsWith("[E] UserReportInProgress ")));
}

}  // namespace
