/*
 * Checks how GetFileList picks the entries of one folder for an event time in its three modes: by
 * modification time, by a stamp in the name, and by the times inside log content. It also checks
 * InWindow, the window test those modes share. A negative window skips every mode and takes all
 * entries in byte order, while an unknown mode or a missing folder gives an empty list and writes
 * no log line. The DirEntry helpers are tested separately: the error text of a failed
 * modification-time read, the ByModTime order with its cached times, and the ByFileNameTime text
 * key. Each fixture test runs in UTC inside a scratch folder, so built stamps and file times name
 * the same instants.
 */
#include "service/collection/file_select.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/timefmt.h"
#include "service/collection/dir_entry.h"
#include "service/collection/time_stamp.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"

namespace {

using service::EventInstant;
using std::chrono::sys_seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing_support::LogCapture;
using testing_support::ScopedNoReadOverride;
using testing_support::ScopedTz;
using testing_support::ScratchDir;
namespace chr = std::chrono;

class FileSelectTest : public ::testing::Test {
 protected:
  // Pins the zone to UTC, so a stamp built by StampName names the same instant whether the code
  // under test reads it as local or UTC time.
  ScopedTz tz_{"UTC"};
  ScratchDir dir_;
};

// All test times fall on one fixed UTC day, and only the clock time varies.
sys_seconds At(int h, int mi, int s) {
  return platform::FromCivilUtcSeconds(
      platform::CivilTime{2024, 5, 1, h, mi, s, 0});
}

// Takes an optional millisecond part, so tests can show that fractions of the event are cut before
// the window test.
EventInstant Event(int h, int mi, int s, int ms = 0) {
  return EventInstant(At(h, mi, s)) + chr::milliseconds(ms);
}

// Sets the modification time of the entry itself (a link is not followed).
void SetModTime(const std::string& path, sys_seconds t, long nanos = 0) {
  // Access and modification time are both set to t. With AT_SYMLINK_NOFOLLOW a link gets its own
  // time, and the link tests rely on that.
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = t.time_since_epoch().count();
  ts[0].tv_nsec = ts[1].tv_nsec = nanos;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

// "trace_YYYYMMDD_hhmmss.log" for a time of the event day.
std::string StampName(sys_seconds t) {
  auto c = platform::ToCivilUtc(platform::TimePoint(t));
  char buf[64];
  std::snprintf(buf, sizeof buf, "trace_%04d%02d%02d_%02d%02d%02d.log", c.year,
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// Reduces a result to its paths, so whole lists compare with EXPECT_EQ or the container matchers.
std::vector<std::string> Paths(
    const std::vector<service::compressSource>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Path);
  return out;
}

// Take event 10:00:00 with 15 minutes: 09:45:00 through 10:00:04 fit, and one second past either
// end does not. With 0 minutes the lower edge is still four seconds back (09:59:56), and with 1
// minute it is 09:59:00. So in every case here the upper edge is the event plus 4 s, and the zero
// time never fits.
TEST(WindowTest, BoundsInWholeSeconds) {
  const sys_seconds event = At(10, 0, 0);
  struct Case {
    sys_seconds t;
    std::int64_t minutes;
    bool fits;
  } cases[] = {
      {At(9, 45, 0), 15, true},   {At(10, 0, 4), 15, true},
      {At(9, 44, 59), 15, false}, {At(10, 0, 5), 15, false},
      {At(9, 59, 56), 0, true},   {At(10, 0, 4), 0, true},
      {At(9, 59, 55), 0, false},  {At(10, 0, 5), 0, false},
      {At(10, 0, 0), 0, true},    {At(9, 59, 0), 1, true},
      {At(9, 58, 59), 1, false},  {service::kZeroTime, 15, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::detail::InWindow(c.t, event, c.minutes), c.fits)
        << platform::FormatSeconds(
               platform::ToCivilUtc(platform::TimePoint(c.t)))
        << " window " << c.minutes;
  }
}

// The window test through both modes that use it: the modification time (mode
// 2) and the stamp in the name (mode 3) of the same entry times.
TEST_F(FileSelectTest, ModTimeAndNameTimeModesApplyTheWindow) {
  // Fraction cases: a file at 10:00:04.9 is cut to 10:00:04 and taken. An event at 10:00:00.900 is
  // cut to 10:00:00, so a file at 10:00:05 stays out. A file at 09:59:55.5 is cut to 09:59:55, one
  // second below the lower edge.
  struct Case {
    sys_seconds t;
    long nanos;
    EventInstant event;
    std::int64_t minutes;
    bool taken;
  } cases[] = {
      {At(9, 45, 0), 0, Event(10, 0, 0), 15, true},
      {At(10, 0, 4), 0, Event(10, 0, 0), 15, true},
      {At(9, 44, 59), 0, Event(10, 0, 0), 15, false},
      {At(10, 0, 5), 0, Event(10, 0, 0), 15, false},
      {At(9, 59, 56), 0, Event(10, 0, 0), 0, true},
      {At(9, 59, 55), 0, Event(10, 0, 0), 0, false},
      {At(10, 0, 4), 0, Event(10, 0, 0), 0, true},
      {At(10, 0, 5), 0, Event(10, 0, 0), 0, false},
      // Fractions are cut before the test.
      {At(10, 0, 4), 900000000, Event(10, 0, 0), 0, true},
      {At(10, 0, 5), 0, Event(10, 0, 0, 900), 0, false},
      {At(9, 59, 55), 500000000, Event(10, 0, 0), 0, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Each case gets a fresh folder, so its one entry alone decides the result.
    ScratchDir folder;
    // The name carries the same time as the modification time, so both modes judge one instant.
    std::string path = folder.Write(StampName(c.t), "x");
    SetModTime(path, c.t, c.nanos);
    std::vector<std::string> want;
    if (c.taken) want.push_back(path);
    EXPECT_EQ(
        Paths(service::GetFileList(folder.path(), "", service::SelectByModTime,
                                   c.event, c.minutes)),
        want)
        << "case " << i << " by modification time";
    // The stamp in the name holds whole seconds only, so cases with nanoseconds are checked by
    // modification time alone.
    if (c.nanos == 0) {
      EXPECT_EQ(Paths(service::GetFileList(folder.path(), "",
                                           service::SelectByNameTime, c.event,
                                           c.minutes)),
                want)
          << "case " << i << " by name";
    }
  }
}

// A window of -1 takes every entry whatever the mode (unknown ones included) and whatever the name
// filter. Entries are sorted by raw bytes: '.' before upper case before lower case.
TEST_F(FileSelectTest, NegativeWindowTakesEveryEntryInByteOrder) {
  dir_.Write("b.log", "");
  dir_.Write(".hidden", "");
  dir_.Write("B_upper", "");
  dir_.Mkdir("sub");
  // A link to a folder is listed but reported as no folder.
  ASSERT_EQ(::symlink(dir_.path().c_str(), (dir_ / "link_to_dir").c_str()), 0);
  // The paths come out cleaned.
  const std::string folder = dir_.path() + "//./";
  for (int mode : {1, 2, 3, 0, 99}) {
    auto got = service::GetFileList(folder, "no-such-filter", mode,
                                    Event(10, 0, 0), -1);
    ASSERT_EQ(got.size(), 5u) << "mode " << mode;
    std::vector<std::string> names;
    for (const auto& s : got)
      names.push_back(s.Path.substr(dir_.path().size() + 1));
    EXPECT_THAT(names, ElementsAre(".hidden", "B_upper", "b.log", "link_to_dir",
                                   "sub"));
    EXPECT_FALSE(got[3].IsDir) << "a link is not a folder";
    EXPECT_TRUE(got[4].IsDir);
    EXPECT_EQ(got[4].Path, dir_ / "sub");
  }
}

// A missing folder gives an empty list in every mode and in both windows. Neither that nor modes
// 0, 4 and -2 write a log line, even with a fitting file present.
TEST_F(FileSelectTest, MissingFolderOrUnknownModeGivesNothingSilently) {
  LogCapture log;
  for (std::int64_t minutes : {-1, 15}) {
    for (int mode : {1, 2, 3}) {
      EXPECT_THAT(service::GetFileList(dir_ / "missing", "", mode,
                                       Event(10, 0, 0), minutes),
                  IsEmpty());
    }
  }
  // This file would fit a known mode, so the empty result below can only come from the mode
  // itself.
  std::string f =
      dir_.Write("trace_20240501_100000.log", "2024-05-01T10:00:00 x\n");
  SetModTime(f, At(10, 0, 0));
  for (int mode : {0, 4, -2}) {
    EXPECT_THAT(
        service::GetFileList(dir_.path(), "", mode, Event(10, 0, 0), 15),
        IsEmpty());
  }
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(FileSelectTest,
       ModTimeModeFiltersNamesSkipsFoldersAndJudgesLinksByTheirOwnTime) {
  // 09:59 lies inside the 15-minute window around 10:00, and 08:00 does not.
  const sys_seconds in = At(9, 59, 0), out = At(8, 0, 0);
  std::string hit = dir_.Write("vandry_a.log", "");
  std::string unnamed = dir_.Write("other.log", "");
  std::string folder = dir_.Mkdir("vandry_folder");
  std::string old_target = dir_.Write("target_old", "");
  std::string new_target = dir_.Write("target_new", "");
  std::string link_in = dir_ / "vandry_link_in";
  std::string link_out = dir_ / "vandry_link_out";
  // link_in points at an old target but has a new time of its own, and link_out is the reverse.
  // Only link_in is taken, which shows that the link's own time counts.
  ASSERT_EQ(::symlink(old_target.c_str(), link_in.c_str()), 0);
  ASSERT_EQ(::symlink(new_target.c_str(), link_out.c_str()), 0);
  // other.log is in the window but lacks the filter text. The folder carries the filter text but
  // is skipped as a folder.
  for (const auto& p : {hit, unnamed, folder, new_target}) SetModTime(p, in);
  SetModTime(old_target, out);
  SetModTime(link_in, in);
  SetModTime(link_out, out);
  auto got = service::GetFileList(
      dir_.path(), "vandry", service::SelectByModTime, Event(10, 0, 0), 15);
  EXPECT_THAT(Paths(got), UnorderedElementsAre(hit, link_in));
  for (const auto& s : got) EXPECT_FALSE(s.IsDir);
}

TEST_F(FileSelectTest, ModTimeModeWarnsWhenATimeCannotBeRead) {
  // Write creates the folder, which is locked below.
  std::string f = dir_.Write("locked/vandry.log", "");
  SetModTime(f, At(10, 0, 0));
  // Listable but not searchable: the names can be read, their metadata cannot.
  ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0444), 0);
  LogCapture log;
  std::vector<service::compressSource> got;
  {
    ScopedNoReadOverride no_override;
    got = service::GetFileList(dir_ / "locked", "vandry",
                               service::SelectByModTime, Event(10, 0, 0), 15);
  }
  // An unreadable entry is skipped, not fatal: the result is empty, and a single warning names the
  // entry, the cause and the full path.
  EXPECT_THAT(got, IsEmpty());
  EXPECT_THAT(
      log.lines(),
      ElementsAre("[W] Skip file vandry.log: read file info failed: lstat " +
                  (dir_ / "locked/vandry.log") + ": Permission denied"));
}

// The stamp may follow its prefix with an underscore, a dash or nothing, and may sit before an
// extension. Separators inside the date itself reject the name.
TEST_F(FileSelectTest, NameTimeModeIgnoresTheFilterAndTakesFolders) {
  LogCapture log;
  struct Entry {
    const char* name;
    bool folder;
    bool taken;
  } entries[] = {
      {"vrek_view_20240501_095500.trace", false, true},
      {"crash-20240501-095900", false, true},
      {"core20240501095800.dump", false, true},
      {"dump_20240501_095700", true, true},
      {"old_20240501_090000.trace", false, false},  // outside the window
      // Separators inside the date.
      {"dated_2024-05-01_095500.log", false, false},
      // Month 13: left out silently.
      {"bad_20241301_095500.trace", false, false},
      {"nostamp.trace", false, false},
  };
  std::vector<std::string> want;
  for (const Entry& e : entries) {
    std::string p = e.folder ? dir_.Mkdir(e.name) : dir_.Write(e.name, "");
    if (e.taken) want.push_back(p);
  }
  // The filter matches no name, yet every stamped entry in the window is taken, the folder
  // included.
  auto got =
      service::GetFileList(dir_.path(), "filter-not-in-any-name",
                           service::SelectByNameTime, Event(10, 0, 0), 15);
  EXPECT_THAT(Paths(got), UnorderedElementsAreArray(want));
  // Only the stamped folder reports IsDir.
  for (const auto& s : got)
    EXPECT_EQ(s.IsDir, s.Path == dir_ / "dump_20240501_095700");
  EXPECT_THAT(log.lines(), IsEmpty());
}

// Only names containing vrek_control are judged. vrek_control_old.log is left out because its
// content times, 07:00 and 08:00, fall outside the window.
TEST_F(FileSelectTest, LogContentModeFiltersNamesAndNeverTakesAFolder) {
  const char* in_window =
      "2024-05-01T09:50:00 started\n2024-05-01T09:59:00 running\n";
  std::string a = dir_.Write("vrek_control.log", in_window);
  std::string b = dir_.Write("vrek_control.log.1", in_window);
  std::string c = dir_.Write("vrek_view.log", in_window);
  dir_.Write("vrek_control_old.log",
             "2024-05-01T07:00:00 a\n2024-05-01T08:00:00 b\n");
  dir_.Mkdir("vrek_control_dir");
  for (int i = 0; i < 9; ++i) {  // more candidates than judging threads
    dir_.Write("vrek_control_" + std::to_string(i) + ".x", in_window);
  }
  auto got =
      service::GetFileList(dir_.path(), "vrek_control",
                           service::SelectByLogContent, Event(10, 0, 0), 15);
  std::vector<std::string> want = {a, b};
  for (int i = 0; i < 9; ++i)
    want.push_back(dir_ / ("vrek_control_" + std::to_string(i) + ".x"));
  EXPECT_THAT(Paths(got), UnorderedElementsAreArray(want));

  // An empty filter also lets vrek_view.log in, so it acts as no filter. The folder stays out
  // either way.
  auto all = service::GetFileList(dir_.path(), "", service::SelectByLogContent,
                                  Event(10, 0, 0), 15);
  want.push_back(c);
  EXPECT_THAT(Paths(all), UnorderedElementsAreArray(want));
}

TEST(DirEntryTest, ModTimeErrorsNameTheCause) {
  // A null entry and a failed lstat both give an error instead of a time, and the lstat text joins
  // folder and name with a slash.
  auto none = service::dirEntryModTimeErr(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "nil dir entry");
  service::DirEntry gone{"/nonexistent-folder-for-test", "x.log", false};
  auto missing = service::dirEntryModTimeErr(&gone);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().text(),
      "lstat /nonexistent-folder-for-test/x.log: No such file or directory");
  // The optional form drops the error and comes back empty.
  EXPECT_FALSE(service::dirEntryModTime(&gone).has_value());
}

// Files a to d get 09:10, 09:30, 09:20 and 09:20. Three more entries point into a folder that does
// not exist, so their times cannot be read.
TEST(DirEntryTest, ByModTimePutsNewestFirstThenUnreadableByDescendingName) {
  ScratchDir dir;
  std::vector<service::DirEntry> entries;
  struct File {
    const char* name;
    int minute;
  } files[] = {{"a", 10}, {"b", 30}, {"c", 20}, {"d", 20}};
  for (const File& f : files) {
    std::string p = dir.Write(f.name, "");
    SetModTime(p, At(9, f.minute, 0));
    entries.push_back(service::DirEntry{dir.path(), f.name, false});
  }
  entries.push_back(service::DirEntry{dir / "missing", "m", false});
  entries.push_back(service::DirEntry{dir / "missing", "z", false});
  entries.push_back(service::DirEntry{dir / "missing", "k", false});
  // Times are read once, when the order is built, and kept beside each entry.
  service::ByModTime order(entries);
  ASSERT_EQ(order.Len(), 7u);
  EXPECT_TRUE(order.Less(0, 4))
      << "a readable time comes before an unreadable one";
  EXPECT_FALSE(order.Less(4, 0));
  EXPECT_FALSE(order.Less(2, 3)) << "equal seconds";
  EXPECT_FALSE(order.Less(3, 2)) << "equal seconds";
  // Expected order: b (09:30), then c and d in either order, then a (09:10), then the unreadable
  // entries by descending name: z, m, k.
  order.Sort();
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(names[0], "b");
  EXPECT_THAT((std::vector<std::string>{names[1], names[2]}),
              UnorderedElementsAre("c", "d"));
  EXPECT_THAT(
      (std::vector<std::string>{names[3], names[4], names[5], names[6]}),
      ElementsAre("a", "z", "m", "k"));
  // The swap moves b to index 6 and k to index 0. Less(6, 0) holds only if b's cached time moved
  // with it.
  order.Swap(0, 6);
  EXPECT_EQ(entries[0].name, "k");
  EXPECT_TRUE(order.Less(6, 0)) << "the cached times move with their entries";
}

TEST(DirEntryTest, ByFileNameTimeComparesSecondCountsAsText) {
  // Keys are second counts written as decimal text; noon on a year's first day gives 1704110400. A
  // bad month gives a negative key, a stamp split by an underscore gives no key, and a 13-digit
  // run before the x is passed over.
  EXPECT_EQ(service::detail::FileNameTimeKey("t_20240101120000.log"),
            "1704110400");
  EXPECT_EQ(service::detail::FileNameTimeKey("x_19990101000000"), "915148800");
  EXPECT_EQ(service::detail::FileNameTimeKey("bad_20241301120000"),
            "-62135596800");
  EXPECT_EQ(service::detail::FileNameTimeKey("sep_20240101_120000"), "");
  EXPECT_EQ(service::detail::FileNameTimeKey("1234567890123x20240101120000"),
            "1704110400");

  std::vector<service::DirEntry> entries;
  for (const char* n :
       {"plain.txt", "t_20230101120000", "sep_20240101_120000",
        "bad_20241301120000", "t_20240101120000.log", "x_19990101000000"}) {
    entries.push_back(service::DirEntry{"/f", n, false});
  }
  // The sort is descending by text. 915148800 comes first because '9' is above '1', and 1704110400
  // is above 1672574400. The negative key follows because '-' sorts below the digits, and the two
  // empty keys come last in either order.
  service::ByFileNameTime order(entries);
  order.Sort();
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Nine-digit second counts sort before ten-digit ones: the order is by text.
  EXPECT_THAT((std::vector<std::string>(names.begin(), names.begin() + 4)),
              ElementsAre("x_19990101000000", "t_20240101120000.log",
                          "t_20230101120000", "bad_20241301120000"));
  EXPECT_THAT((std::vector<std::string>(names.begin() + 4, names.end())),
              UnorderedElementsAre("plain.txt", "sep_20240101_120000"));
}

}  // namespace
