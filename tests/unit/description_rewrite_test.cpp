// The description entry rewrite on real ZIP files: which entries are copied,
// replaced or left out, their content and order, the header fields of every
// written entry (checked with libzip and zipinfo), and the failure lines.

#include "service/archives/description_rewrite.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "conf/config_test_hooks.h"
#include "platform/clock_test_hooks.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/timefmt.h"
#include "service/archives/zip_output.h"
#include "support/archive_fixture.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"
#include "support/zip_fixture.h"
#include "type_def/models.h"

namespace {

using conf::LogLevel;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using testing_support::LogCapture;
using testing_support::PathExists;
using testing_support::ReadFile;
using testing_support::ScopedTz;
using testing_support::ScratchDir;
using testing_support::WriteFile;

// The event id of the fixture's report: the old archive is named after it, and the description
// entry's name below is built from it.
constexpr const char* kEvent = "report_20240305_14_07_09";
// The description's full entry name: the top folder named after the event, then "description_",
// the event id and ".txt". The cases in FindsTheDescriptionByNameAnywhere show that an entry
// matches when its name contains this file name, wherever it stands.
constexpr const char* kDesc =
    "report_20240305_14_07_09/"
    "description_report_20240305_14_07_09.txt";
// The local time of the fake clock, and the new archive's name from it.
constexpr const char* kNewName = "20240305140709.120.zip";

using Entry = testing_support::ZipEntry;
using ReadEntry = testing_support::ReadZipEntry;
using testing_support::MakeZip;
using testing_support::ReadZip;

// Entry names in archive order, so that comparing two lists checks the order as well as the
// members.
std::vector<std::string> Names(const std::vector<ReadEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Runs zipinfo -v, which prints every header field of every entry. If the spawn fails, the test
// fails and gets an empty string, so later counts come out 0 rather than crashing.
std::string ZipInfo(const std::string& path) {
  platform::SpawnOptions options;
  options.argv = {"/usr/bin/zipinfo", "-v", path};
  options.capture_stdout = true;
  auto run = platform::Run(options);
  EXPECT_TRUE(run.ok());
  return run.ok() ? run->out : "";
}

// `text` with every run of blanks made one blank.
std::string Squash(const std::string& text) {
  // zipinfo lines up its fields with runs of blanks; squashing them lets the expected field
  // strings, written with single blanks, match. For example, "a   b" becomes "a b".
  std::string out;
  for (char c : text) {
    // A blank is dropped only when the last kept character is already a blank, so a single leading
    // blank stays.
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// How often `needle` stands in `text`.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one past each hit, so overlapping hits count: "aa" stands twice in "aaa".
  for (auto p = text.find(needle); p != std::string::npos;
       p = text.find(needle, p + 1)) {
    ++n;
  }
  return n;
}

// Runs `fn` with standard output captured; returns what reached it.
template <class Fn>
std::string CaptureStdout(Fn fn) {
  // This uses googletest's internal capture. What `fn` prints is returned instead of shown, which
  // is how the rewrite's "Copy file failed" lines are read, since they reach standard output and
  // not the log.
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// The lines of `out` that begin with `prefix`.
std::vector<std::string> LinesWith(const std::string& out,
                                   const std::string& prefix) {
  // Splits on newlines; used to pick out failure lines from the captured output.
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

// Each test gets a scratch workspace with a reports folder, workspace folders set to it, the UTC
// time zone and a fixed fake clock. The new archive's name is therefore the same in every test.
class DescriptionRewrite : public testing::Test {
 protected:
  void SetUp() override {
    W = tmp / "tulm_ws";
    reports = W + "/reports";
    testing_support::MakeDirs(reports);
    // Emplaced here rather than built with the fixture, because it needs W, which is set only on
    // the line above.
    folders_.emplace(W, tmp / "vandry_ws");
    archive = reports + "/" + kEvent + ".zip";
  }

  // Gives every field a distinct value, so that Lines() checks how each one prints. The status is
  // compressed and FilePath is the archive: the two conditions that
  // WritesNothingForAReportNotCompressedOrWithoutFile varies.
  type_def::ReportModel Record() {
    type_def::ReportModel r;
    r.Id = 7;
    r.Type = "error";
    r.Name = "Axis 3 fault";
    r.EventId = kEvent;
    r.Info = "info text";
    r.Source = 1;
    r.Overdue = 1;
    r.Code = -42;
    r.Description = "first line\nsecond line";
    r.FilePath = archive;
    r.FileSize = 3;
    // Lines() expects this status to print as the number 3.
    r.Status = type_def::ReportStatusCompressed;
    r.Progress = 100;
    r.AttchmentPaths = "/a/b.txt,/c";
    r.Args = "--x";
    r.LogTime = 15;
    r.EventTime = "2024-03-05 14:07:09.120";
    r.CreatedTime = "2024-03-05 14:07:10.001";
    return r;
  }

  // What the fresh entry holds for Record().
  std::string Lines() const {
    // One "Field: value" line per field, in the record's order. The two-line Description is
    // written as it is, so "second line" stands alone without a prefix. FileSize prints the
    // record's 3, not the archive's real size.
    return "Id: 7\n"
           "Type: error\n"
           "Name: Axis 3 fault\n"
           "EventId: report_20240305_14_07_09\n"
           "Info: info text\n"
           "Source: 1\n"
           "Overdue: 1\n"
           "Code: -42\n"
           "Description: first line\nsecond line\n"
           "FilePath: " +
           archive +
           "\n"
           "FileSize: 3\n"
           "Status: 3\n"
           "Progress: 100\n"
           "AttchmentPaths: /a/b.txt,/c\n"
           "Args: --x\n"
           "LogTime: 15\n"
           "EventTime: 2024-03-05 14:07:09.120\n"
           "CreatedTime: 2024-03-05 14:07:10.001\n";
  }

  // The rewrite writes a new archive beside the old one; the tests check that the old file's bytes
  // never change.
  std::string NewPath() const { return reports + "/" + kNewName; }

  // Runs the rewrite and records what reached standard output.
  std::string Rewrite(const type_def::ReportModel& r) {
    std::string result;
    // The captured output is kept in stdout_ for the tests that look for failure lines after the
    // call.
    stdout_ = CaptureStdout([&] { result = service::UpdateDescription(r); });
    return result;
  }

  ScopedTz tz_{"UTC"};
  // The clock stands at 14:07:09.120999999 UTC with TZ set to UTC, so kNewName reads
  // 20240305140709.120: the fraction is cut to milliseconds, not rounded up to .121.
  platform::ScopedFakeClock clock_{platform::FromCivilUtc(
      platform::CivilTime{2024, 3, 5, 14, 7, 9, 120'999'999})};
  ScratchDir tmp;
  std::optional<conf::ScopedWorkspaceFolders> folders_;
  std::string W, reports, archive;
  std::string stdout_;
};

TEST_F(DescriptionRewrite, WritesNothingForAReportNotCompressedOrWithoutFile) {
  struct Case {
    const char* what;
    std::int64_t status;
    bool file;
  };
  // Three statuses other than compressed, each with an archive, and compressed with no file. In
  // every case the new path is still returned, but nothing is written or logged and the archive
  // stays as it was.
  const Case cases[] = {
      {"compression failed", type_def::ReportStatusCompressFailed, true},
      {"compressing", type_def::ReportStatusCompressing, true},
      {"archive missing", type_def::ReportStatusArchiveMissing, true},
      {"archive deleted", type_def::ReportStatusCompressed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(archive.c_str());
    // The unlink above clears the previous iteration's file, so the last case really has no
    // archive.
    if (c.file) MakeZip(archive, {{std::string(kDesc), "old"}});
    const std::string before = c.file ? ReadFile(archive) : "";
    type_def::ReportModel r = Record();
    r.Status = c.status;
    LogCapture log;
    // The path is returned even though nothing is created there.
    EXPECT_EQ(Rewrite(r), NewPath());
    EXPECT_FALSE(PathExists(NewPath()));
    EXPECT_THAT(log.Lines(), IsEmpty());
    if (c.file) {
      EXPECT_EQ(ReadFile(archive), before);
    }
  }
}

// A real 7z archive stored under the .zip name, so the refusal comes from the content and not from
// the extension. The result is an empty string, exactly one error line (its two blanks included),
// no new file and an unchanged archive.
TEST_F(DescriptionRewrite, A7zArchiveIsRefusedWithItsErrorLine) {
  testing_support::WriteFile(tmp / "src/a.txt", "a");
  platform::SpawnOptions options;
  options.argv = {"/usr/bin/7zz", "a", "-t7z", archive, tmp / "src"};
  options.capture_stdout = true;
  auto run = platform::Run(options);
  ASSERT_TRUE(run.ok() && run->exit_code == 0);
  const std::string before = ReadFile(archive);

  LogCapture log;
  EXPECT_EQ(Rewrite(Record()), "");
  EXPECT_THAT(
      log.Messages(LogLevel::kError),
      ElementsAre("Failed to open compressed file:  Not a zip archive"));
  EXPECT_FALSE(PathExists(NewPath()));
  EXPECT_EQ(ReadFile(archive), before);
}

// The archives the service builds in ZIP format come from 7-Zip, which writes
// extra fields (times) and attributes of its own; none of them is carried
// over.
TEST_F(DescriptionRewrite, RewritesAZipArchiveThat7ZipWrote) {
  // Builds the archive with 7-Zip itself, so the old entries carry 7-Zip's extra fields and
  // attributes.
  const std::string top = tmp / kEvent;
  WriteFile(top + "/log/a.log", "alpha\n");
  WriteFile(top + "/description_report_20240305_14_07_09.txt", "old");
  platform::SpawnOptions options;
  options.argv = {"/usr/bin/7zz", "a", "-tzip", "-mx1", archive, top};
  options.capture_stdout = true;
  auto run = platform::Run(options);
  ASSERT_TRUE(run.ok() && run->exit_code == 0);
  auto old = ReadZip(archive);
  // 7-Zip adds the folder entries itself.
  ASSERT_EQ(old.size(), 4u);  // the top folder, its log folder, two files

  LogCapture log;
  ASSERT_EQ(Rewrite(Record()), NewPath());
  EXPECT_THAT(log.lines(), IsEmpty());
  auto written = ReadZip(NewPath());
  // Names and order are kept; only the description's content changes, and every other entry keeps
  // its old content.
  ASSERT_EQ(Names(written), Names(old));
  for (std::size_t k = 0; k < old.size(); ++k) {
    EXPECT_EQ(written[k].content,
              old[k].name == kDesc ? Lines() : old[k].content)
        << old[k].name;
  }
  const std::string kNoExtra = "length of extra field: 0 bytes";
  const std::string kZeroTime =
      "file last modified on (DOS date/time): 1980 000 0 00:00:00";
  // Both listings are squashed before counting, or the blanks inside the field strings would not
  // match.
  const std::string before = Squash(ZipInfo(archive));
  // Every 7-Zip entry has an extra field, so a zero count here proves the rewrite removes them
  // rather than finding none.
  ASSERT_EQ(Count(before, kNoExtra), 0u) << before;
  const std::string after = Squash(ZipInfo(NewPath()));
  EXPECT_EQ(Count(after, kNoExtra), 4u) << after;
  EXPECT_EQ(Count(after, kZeroTime), 4u) << after;
}

TEST_F(DescriptionRewrite, ANewFileThatCannotBeCreatedGivesItsErrorLine) {
  MakeZip(archive, {{std::string(kDesc), "old"}});
  ::mkdir(NewPath().c_str(), 0755);  // a folder holds the new name
  LogCapture log;
  EXPECT_EQ(Rewrite(Record()), "");
  EXPECT_THAT(log.Messages(LogLevel::kError),
              ElementsAre("Unable to create a new ZIP file: open " + NewPath() +
                          ": Is a directory"));
}

TEST_F(DescriptionRewrite, ReplacesTheDescriptionInPlaceAndCopiesTheRest) {
  const std::string big(200000, 'x');
  // Seven entries: two folders, an empty file, a big file (200000 bytes, passed with the extra
  // `true` flag) and plain text. The expectation below has folders stored and every file deflated,
  // the empty one included, whatever the old method was.
  MakeZip(archive, {
                       {"report_20240305_14_07_09/", ""},
                       {"report_20240305_14_07_09/a.log", "alpha\n"},
                       {kDesc, "old description"},
                       {"report_20240305_14_07_09/empty.txt", ""},
                       {"report_20240305_14_07_09/sys/", ""},
                       {"report_20240305_14_07_09/sys/big.bin", big, true},
                       {"report_20240305_14_07_09/z.txt", "zulu"},
                   });
  const std::string before = ReadFile(archive);
  ::umask(022);

  LogCapture log;
  // No failure line on standard output either, and the old archive's bytes stay the same.
  ASSERT_EQ(Rewrite(Record()), NewPath());
  EXPECT_THAT(log.Lines(), IsEmpty());
  EXPECT_EQ(LinesWith(stdout_, "fail"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(archive), before);

  // The method constants as 16-bit values, to compare with the method each ReadEntry records.
  const std::uint16_t kDeflate = ZIP_CM_DEFLATE;
  const std::uint16_t kStore = ZIP_CM_STORE;
  EXPECT_THAT(
      ReadZip(NewPath()),
      ElementsAre(
          ReadEntry{"report_20240305_14_07_09/", "", kStore},
          ReadEntry{"report_20240305_14_07_09/a.log", "alpha\n", kDeflate},
          ReadEntry{kDesc, Lines(), kDeflate},
          ReadEntry{"report_20240305_14_07_09/empty.txt", "", kDeflate},
          ReadEntry{"report_20240305_14_07_09/sys/", "", kStore},
          ReadEntry{"report_20240305_14_07_09/sys/big.bin", big, kDeflate},
          ReadEntry{"report_20240305_14_07_09/z.txt", "zulu", kDeflate}));

  struct stat st {};
  ASSERT_EQ(::stat(NewPath().c_str(), &st), 0);
  // With the umask of 022 set above, the new file is expected at 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Every entry: time and date 0, no extra field, no comment, no
  // permissions of the old entry.
  const std::string info = Squash(ZipInfo(NewPath()));
  for (const char* field : {
           "file last modified on (DOS date/time): 1980 000 0 00:00:00",
           "There is no file comment.",
           "length of extra field: 0 bytes",
           "file system or operating system of origin: MS-DOS",
           "non-MSDOS external file attributes: 000000 hex",
       }) {
    // Each field must appear once per entry, seven times in all, so no entry keeps a date, an
    // extra field, a comment or old attributes.
    EXPECT_EQ(Count(info, field), 7u) << field << "\n" << info;
  }
  EXPECT_THAT(info, testing::Not(HasSubstr("old comment")));
}

TEST_F(DescriptionRewrite, FindsTheDescriptionByNameAnywhere) {
  struct Case {
    const char* what;
    std::vector<Entry> old;
    std::vector<std::string> names;  // of the new archive
    int fresh;                       // number of fresh description entries
  };
  const std::string attach =
      "report_20240305_14_07_09/attachment/"
      "description_report_20240305_14_07_09.txt";
  // The cases cover a description in a subfolder, no description, the file name inside a longer
  // name, several descriptions, and duplicate names. Each replaced entry takes kDesc as its name
  // and stays at its old position; nothing is ever appended.
  const Case cases[] = {
      {"in another folder, replaced at its place under the top-level name",
       {{"report_20240305_14_07_09/a.log", "a"},
        {attach, "x"},
        {"report_20240305_14_07_09/b.log", "b"}},
       {"report_20240305_14_07_09/a.log", kDesc,
        "report_20240305_14_07_09/b.log"},
       1},
      {"none: nothing added",
       {{"report_20240305_14_07_09/a.log", "a"},
        {"report_20240305_14_07_09/description_other.txt", "d"}},
       {"report_20240305_14_07_09/a.log",
        "report_20240305_14_07_09/description_other.txt"},
       0},
      {"name inside a longer name",
       {{"x/old_description_report_20240305_14_07_09.txt.bak", "d"}},
       {kDesc},
       1},
      {"several: one fresh entry for each, all under the same name",
       {{kDesc, "1"}, {"report_20240305_14_07_09/a.log", "a"}, {attach, "2"}},
       {kDesc, "report_20240305_14_07_09/a.log", kDesc},
       2},
      {"duplicate names in the old archive are copied as they are",
       {{"dup.txt", "first"}, {"dup.txt", "second"}},
       {"dup.txt", "dup.txt"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(archive.c_str());
    ::unlink(NewPath().c_str());
    // libzip refuses to write duplicates, so the fixture with two "dup.txt"
    // is made from a stand-in name patched afterwards.
    std::vector<Entry> old = c.old;
    // Only the duplicate case has two entries sharing one name.
    bool dup = old.size() == 2 && old[0].name == old[1].name;
    // "dupXtxt" has the same length as "dup.txt", so patching one byte gives the name back without
    // moving any offset in the file.
    if (dup) old[1].name = "dupXtxt";
    MakeZip(archive, old);
    if (dup) {
      std::string bytes = ReadFile(archive);
      // The name stands in the local header and again in the central directory, and every
      // occurrence is patched. The search restarts at `p`, but the patched byte no longer matches
      // there, so it moves on to the next occurrence.
      for (auto p = bytes.find("dupXtxt"); p != std::string::npos;
           p = bytes.find("dupXtxt", p)) {
        bytes[p + 3] = '.';
      }
      WriteFile(archive, bytes);
    }

    LogCapture log;
    ASSERT_EQ(Rewrite(Record()), NewPath());
    EXPECT_THAT(log.Lines(), IsEmpty());
    auto entries = ReadZip(NewPath());
    EXPECT_EQ(Names(entries), c.names);
    int fresh = 0;
    // Entries that equal Lines() count as fresh. Every other entry is compared with the old entry
    // at the same index, since copying keeps the order and a replaced entry keeps its place.
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (entries[k].content == Lines()) {
        ++fresh;
        continue;
      }
      // Every other entry holds the content of the old entry of its place.
      std::size_t from = k;
      EXPECT_EQ(entries[k].content, c.old[from].content) << entries[k].name;
    }
    EXPECT_EQ(fresh, c.fresh);
    EXPECT_THAT(ZipInfo(NewPath()),
                testing::Not(HasSubstr("1980 Jan 1")));  // never libzip's date
  }
}

TEST_F(DescriptionRewrite, TruncatesAFileThatHoldsTheNewName) {
  MakeZip(archive, {{"report_20240305_14_07_09/a.log", "a"}});
  // A 100000-byte file already holds the new name. A result under 1000 bytes shows it was
  // truncated, not written over with its tail left behind.
  WriteFile(NewPath(), std::string(100000, 'j'));
  ASSERT_EQ(Rewrite(Record()), NewPath());
  EXPECT_THAT(Names(ReadZip(NewPath())),
              ElementsAre("report_20240305_14_07_09/a.log"));
  EXPECT_LT(ReadFile(NewPath()).size(), 1000u);
}

TEST_F(DescriptionRewrite, AnEmptyArchiveGivesAnEmptyArchive) {
  MakeZip(archive, {});
  // libzip writes nothing for an archive without entries; an empty one is
  // its end record alone.
  WriteFile(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // The new archive from an empty one is also readable and holds no entries.
  ASSERT_EQ(Rewrite(Record()), NewPath());
  EXPECT_THAT(ReadZip(NewPath()), IsEmpty());
}

TEST_F(DescriptionRewrite, ADamagedEntryKeepsWhatWasCopiedBeforeTheFailure) {
  // A text that deflates to many blocks; damage near the end of its data
  // leaves the start inflatable.
  std::string text;
  // The varying numbers keep the text from deflating to almost nothing, so the compressed data is
  // long enough to damage in its last quarter.
  for (int i = 0; text.size() < 600000; ++i) {
    text += "line " + std::to_string(i * 7919 % 100003) + " of the log\n";
  }
  MakeZip(archive, {{"report_20240305_14_07_09/damaged.log", text},
                    {"report_20240305_14_07_09/ok.log", "ok"}});
  std::string bytes = ReadFile(archive);
  // The damaged entry is first: its data starts after the local header.
  const std::size_t start = 30 + static_cast<unsigned char>(bytes[26]) +
                            static_cast<unsigned char>(bytes[28]);
  // The second entry's local header signature marks where the first entry's data ends.
  const std::size_t next = bytes.find("PK\x03\x04", start);
  ASSERT_NE(next, std::string::npos);
  // Sets 64 bytes to 0xff, starting three quarters of the way into the compressed data.
  for (std::size_t k = start + (next - start) * 3 / 4;
       k < start + (next - start) * 3 / 4 + 64; ++k) {
    bytes[k] = static_cast<char>(0xff);
  }
  WriteFile(archive, bytes);

  LogCapture log;
  // A failed copy does not stop the rewrite: the new path is still returned, and one failure line
  // with a non-empty reason goes to standard output.
  ASSERT_EQ(Rewrite(Record()), NewPath());
  auto failed = LinesWith(stdout_, "Copy file failed: ");
  ASSERT_EQ(failed.size(), 1u) << stdout_;
  EXPECT_GT(failed[0].size(), std::string("Copy file failed: ").size());
  // Standard output only, not the log.
  EXPECT_THAT(log.Lines(), IsEmpty());

  auto entries = ReadZip(NewPath());
  ASSERT_THAT(Names(entries),
              ElementsAre("report_20240305_14_07_09/damaged.log",
                          "report_20240305_14_07_09/ok.log"));
  const std::string& kept = entries[0].content;
  // The damaged entry keeps the inflated text up to the damage: more than half, less than all, and
  // an exact prefix. The following entry is copied whole.
  EXPECT_GT(kept.size(), text.size() / 2);
  EXPECT_LT(kept.size(), text.size());
  EXPECT_EQ(kept.substr(0, text.size() / 2), text.substr(0, text.size() / 2));
  EXPECT_EQ(entries[1].content, "ok");
}

}  // namespace

// More than 65535 entries: libzip writes a ZIP64 end record, which the patch
// of the header fields must follow to reach every entry.
TEST(ZipEntryHeaders, PatchesEveryEntryOfAZip64Directory) {
  ScratchDir tmp;
  const std::string path = tmp / "many.zip";
  // More than 65535, the most a classic end record can count, which forces ZIP64.
  constexpr int kEntries = 65600;
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (int i = 0; i < kEntries; ++i) {
    char name[16];
    // Names f00000 through f65599, five digits each, so the last one is "f65599".
    std::snprintf(name, sizeof(name), "f%05d", i);
    zip_int64_t idx =
        zip_file_add(za, name, zip_source_buffer(za, "", 0, 0), 0);
    ASSERT_GE(idx, 0);
    // Stored, so every entry shows as "stor" in zipinfo's listing.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE,
                             0);
  }
  ASSERT_EQ(zip_close(za), 0);

  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // The last entry also gets its name back from a stand-in.
  EXPECT_TRUE(
      service::detail::PatchZipEntryHeaders(fd.get(), {{"f65599", "g/last"}})
          .ok());
  fd.Reset();

  platform::SpawnOptions options;
  // -T prints times as decimal yyyymmdd.hhmmss, so a zeroed DOS date and time shows as
  // 19800000.000000; -s gives one line per entry.
  options.argv = {"/usr/bin/zipinfo", "-T", "-s", path};
  options.capture_stdout = true;
  auto run = platform::Run(options);
  ASSERT_TRUE(run.ok());
  std::istringstream in(run->out);
  std::string line;
  int zero = 0;
  int last = 0;
  while (std::getline(in, line)) {
    // Only entry lines hold " stor "; header and total lines are skipped.
    if (line.find(" stor ") == std::string::npos) continue;
    if (line.find(" stor 19800000.000000 ") != std::string::npos) ++zero;
    if (line.ends_with(" g/last")) ++last;
  }
  // Every entry, the ones past the 65535 mark included, must show the zeroed time, and exactly one
  // must carry the new name.
  EXPECT_EQ(zero, kEntries);
  EXPECT_EQ(last, 1);
}
