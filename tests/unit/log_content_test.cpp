/*
 * Tests how a log file's content decides whether it belongs to an event. ReadFIleLastLine returns
 * the path when the span from the file's first to its last stamp comes within the given minutes of
 * the event, and returns an empty string otherwise. The cases pin which stamp formats count, that
 * only a line's first 50 bytes are searched, and that a line of 10,485,760 bytes or more stops the
 * reading. They also pin that unreadable entries, FIFOs and devices give no result without
 * hanging. A reference scan written straight from these rules is compared with the block-wise and
 * streaming scans on random content, and WindowSeconds is checked to saturate.
 */
#include "service/collection/log_content.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/collection/file_select.h"
#include "service/collection/time_stamp.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"

namespace {

using service::EventInstant;
using service::detail::LogStamps;
using service::detail::ScanLimits;
using std::chrono::sys_seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::LogCapture;
using testing_support::ScopedNoReadOverride;
using testing_support::ScopedTz;
using testing_support::ScratchDir;

// Each test runs under ScopedTz with "UTC" and writes its cases into its own ScratchDir, numbering
// the files through n_ so that no case reuses another's file.
class LogContentTest : public ::testing::Test {
 protected:
  // Writes `content` to a fresh file and runs the test for an event at
  // 2024-05-01 10:00:00.
  bool Taken(const std::string& content, std::int64_t minutes = 15) {
    std::string path =
        dir_.Write("case" + std::to_string(++n_) + ".log", content);
    std::string got = service::ReadFIleLastLine(path, kEvent, minutes);
    // The result must be either the path itself (taken) or empty (not taken); any other text fails
    // the test.
    EXPECT_TRUE(got.empty() || got == path);
    return !got.empty();
  }
  static constexpr EventInstant kEvent{
      std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} +
      std::chrono::hours{10}};
  ScopedTz tz_{"UTC"};
  ScratchDir dir_;
  int n_ = 0;
};

// With 15 minutes, a last stamp at 09:45:01 is 899 s before the event and is taken, while 09:45:00
// is exactly 900 s and is not. A first stamp at 10:10 is taken, and one at 10:20 is not. The first
// stamp is sought only in lines before the last, so a single stamped line counts only as the last,
// and the span then reaches back to the zero time.
TEST_F(LogContentTest, DecidesByFirstAndLastStamp) {
  struct Case {
    const char* what;
    std::string content;
    std::int64_t minutes;
    bool taken;
  } cases[] = {
      {"last stamp 10 min before",
       "2024-05-01T09:40:00 a\n2024-05-01T09:50:00 b\n", 15, true},
      {"last stamp exactly 15 min before",
       "2024-05-01T09:30:00 a\n2024-05-01T09:45:00 b\n", 15, false},
      {"last stamp 14:59 before",
       "2024-05-01T09:30:00 a\n2024-05-01T09:45:01 b\n", 15, true},
      {"spans the event, any window",
       "2024-05-01T09:00:00 a\n2024-05-01T11:00:00 b\n", 1, true},
      {"begins 10 min after", "2024-05-01T10:10:00 a\n2024-05-01T10:30:00 b\n",
       15, true},
      {"begins 20 min after", "2024-05-01T10:20:00 a\n2024-05-01T10:40:00 b\n",
       15, false},
      {"one line an hour after (no first stamp)", "2024-05-01T11:00:00 only\n",
       15, true},
      {"stamp an hour after, then an unstamped last line",
       "2024-05-01T11:00:00 a\nplain text\n", 15, false},
      {"unstamped first line, stamp an hour after last",
       "plain text\n2024-05-01T11:00:00 a\n", 15, true},
      {"no stamp at all", "hello\nworld 12:00:00\n", 15, false},
      {"empty file", "", 15, false},
      {"last line without line feed counts",
       "2024-05-01T07:00:00 a\n2024-05-01T09:55:00 b", 15, true},
      {"stamps between unstamped lines",
       "boot\n2024-05-01T07:00:00 a\n  at x()\n2024-05-01T09:58:00 b\n  at "
       "y()\n",
       15, true},
      {"CRLF lines", "2024-05-01T09:40:00 a\r\n2024-05-01T09:50:00 b\r\n", 15,
       true},
      {"one-digit hour with comma",
       "05/01/2024, 9:55:00 a\n05/01/2024, 9:56:00 b\n", 15, true},
      {"two-digit year", "05/01/24 09:55:00 a\n", 15, true},
      {"slashed date with blank", "2024/05/01 09:55:00 a\n", 15, true},
      {"month 13 in the last stamped line",
       "2024-05-01T09:50:00 a\n2024-13-01T09:55:00 b\nplain\n", 15, false},
      {"unreadable first stamp does not fall through",
       "2024-13-01T09:00:00 a\n2024-05-01T10:30:00 b\n2024-05-01T11:00:00 c\n",
       15, true},
      {"dashed date with blank is not a stamp", "2024-05-01 09:55:00 a\n", 15,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Taken(c.content, c.minutes), c.taken) << c.what;
  }
}

TEST_F(LogContentTest, OnlyTheFirstFiftyBytesOfALineCount) {
  // 19 bytes, 5 min before the event.
  const std::string stamp = "2024-05-01T09:55:00";
  // pad is the number of bytes before the stamp. With pad 31, the 19-byte stamp ends at byte 50,
  // inside the searched head. With pad 32 it ends at byte 51, so the file has no stamp and is not
  // taken.
  struct Case {
    std::size_t pad;
    bool taken;
  } cases[] = {{0, true}, {31, true}, {32, false}, {200, false}};
  for (const Case& c : cases) {
    // A pad of 0 puts the stamp at the start of the line; any other pad is pad-1 filler bytes
    // followed by a blank.
    std::string line = std::string(c.pad == 0 ? 0 : c.pad - 1, 'p') +
                       (c.pad ? " " : "") + stamp + " tail\n";
    EXPECT_EQ(Taken(line), c.taken)
        << "stamp ends at byte " << c.pad + stamp.size();
  }
}

// A line of 10,485,760 bytes or more ends the reading: the lines before it
// decide.
TEST_F(LogContentTest, OverlongLineEndsTheReading) {
  struct Case {
    std::size_t long_len;
    bool taken;
  } cases[] = {{10485759, false}, {10485760, true}, {10485761, true}};
  for (const Case& c : cases) {
    // The long line itself carries a stamp that would make the file not taken,
    // as does the line after it.
    std::string long_line = "2024-05-01T07:00:00 ";
    // resize pads the stamped line with 'x' to exactly the length under test, so that length does
    // not include the line feed.
    long_line.resize(c.long_len, 'x');
    std::string content = "2024-05-01T09:50:00 a\n" + long_line +
                          "\n2024-05-01T07:30:00 after\nplain\n";
    EXPECT_EQ(Taken(content), c.taken) << "line of " << c.long_len << " bytes";
  }
}

TEST_F(LogContentTest, UnreadableEntriesAreLeftOutWithTheirWarnings) {
  const std::string in_window = "2024-05-01T09:50:00 a\n";
  std::string locked = dir_.Write("locked.log", in_window);
  // Mode 0 on the file makes open fail, and mode 0 on the directory makes stat of the file inside
  // it fail. Both reads happen while ScopedNoReadOverride is held.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  std::string hidden = dir_.Write("closed/inner.log", in_window);
  ASSERT_EQ(::chmod((dir_ / "closed").c_str(), 0), 0);
  std::string folder = dir_.Mkdir("folder.log");
  std::string fifo = dir_ / "pipe.log";
  // The FIFO never gets a writer, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  LogCapture log;
  {
    ScopedNoReadOverride no_override;
    EXPECT_EQ(service::ReadFIleLastLine(locked, kEvent, 15), "");
    EXPECT_EQ(service::ReadFIleLastLine(hidden, kEvent, 15), "");
  }
  EXPECT_EQ(service::ReadFIleLastLine(dir_ / "missing.log", kEvent, 15), "");
  EXPECT_EQ(service::ReadFIleLastLine(folder, kEvent, 15), "");
  // No writer: must not hang.
  EXPECT_EQ(service::ReadFIleLastLine(fifo, kEvent, 15), "");
  // Only the two permission failures are logged, as warnings in call order. The missing file, the
  // directory and the FIFO give an empty result without any log line.
  EXPECT_THAT(log.lines(),
              ElementsAre("[W] Open log file " + locked + " failed: open " +
                              locked + ": Permission denied",
                          "[W] Check log file " + hidden + " failed: stat " +
                              hidden + ": Permission denied"));
}

// A "log" that is a device (a link to /dev/urandom) never ends when read: it is
// judged without being read, as a file without stamps, and the folder's
// selection ends.
TEST_F(LogContentTest, DeviceInALogFolderIsNotRead) {
  const std::string folder = dir_.Mkdir("log");
  const std::string real =
      dir_.Write("log/vrek_control_1.log",
                 "2024-05-01T09:50:00 a\n2024-05-01T09:55:00 b\n");
  const std::string device = folder + "/vrek_control_2.log";
  ASSERT_EQ(::symlink("/dev/urandom", device.c_str()), 0);

  using Selection = std::vector<service::compressSource>;
  // The shared_ptr keeps the promise alive for the detached thread even if the test has already
  // returned.
  auto done = std::make_shared<std::promise<Selection>>();
  std::future<Selection> selection = done->get_future();
  // Detached: should the selection hang, the test fails instead of hanging.
  std::thread([done, folder] {
    done->set_value(service::GetFileList(
        folder, "vrek_control", service::SelectByLogContent, kEvent, 15));
  }).detach();
  ASSERT_EQ(selection.wait_for(std::chrono::seconds(30)),
            std::future_status::ready)
      << "the selection still reads the device";
  Selection got = selection.get();
  // The device is left out of the selection, so only the real log remains.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, real);

  LogCapture log;
  EXPECT_EQ(service::ReadFIleLastLine(device, kEvent, 15), "");
  // A file without stamps is taken only by a window wider than the zero time's
  // distance, device or not.
  const std::int64_t ages = std::int64_t{3000} * 366 * 24 * 60;
  EXPECT_EQ(service::ReadFIleLastLine(device, kEvent, ages), device);
  // Neither call logs anything for the device.
  EXPECT_THAT(log.lines(), IsEmpty());
}

// The lines of a text exactly as the reading rules define them, and the two
// stamps.
LogStamps ReferenceStamps(const std::string& content, std::size_t max_line) {
  std::vector<std::string> heads;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t lf = content.find('\n', pos);
    bool terminated = lf != std::string::npos;
    std::string line =
        content.substr(pos, (terminated ? lf : content.size()) - pos);
    // A line at or beyond max_line ends the reading without being used. A CR is dropped only from
    // lines ended by a line feed, and only the first 50 bytes of each line are kept for the stamp
    // search.
    if (line.size() >= max_line) break;
    if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
    heads.push_back(line.substr(0, 50));
    // A final line without a line feed still counts, but it ends the loop.
    if (!terminated) break;
    pos = lf + 1;
  }
  auto stamp = [](const std::string& head) -> std::optional<sys_seconds> {
    auto m = service::detail::FindLogStamp(head);
    if (!m) return std::nullopt;
    return service::DateTimeProcessingFun(*m);
  };
  // A stamp that no line provides stays at kZeroTime.
  LogStamps out{service::kZeroTime, service::kZeroTime};
  // The first stamp is sought only in lines before the last, so a one-line file never has a first
  // stamp. The last stamp is sought backward over all lines.
  for (std::size_t i = 0; i + 1 < heads.size(); ++i) {
    if (auto s = stamp(heads[i])) {
      out.first = *s;
      break;
    }
  }
  for (std::size_t i = heads.size(); i-- > 0;) {
    if (auto s = stamp(heads[i])) {
      out.last = *s;
      break;
    }
  }
  return out;
}

// Builds 0 to 11 lines. Each line may get filler, one of three stamp forms or one of two other
// date texts, and a tail that can land near, below or far past max_line. Some lines get a CR, and
// the final line feed is sometimes missing.
std::string RandomContent(std::mt19937& rng, std::size_t max_line) {
  auto pick = [&](int n) {
    return static_cast<int>(rng() % static_cast<unsigned>(n));
  };
  auto filler = [&](std::size_t n) {
    static const char kChars[] = "abc xyz:0123456789/-,T\t";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += kChars[pick(sizeof kChars - 1)];
    return s;
  };
  std::string out;
  int lines = pick(12);
  for (int i = 0; i < lines; ++i) {
    std::string line;
    if (pick(3) == 0) line += filler(pick(45));
    if (line.empty() || line.back() != ' ') line += pick(2) ? " " : "";
    char stamp[40];
    switch (pick(6)) {
      case 0:
        std::snprintf(stamp, sizeof stamp, "2024-05-01T%02d:%02d:00", pick(24),
                      pick(60));
        line += stamp;
        break;
      case 1:
        std::snprintf(stamp, sizeof stamp, "05/01/2024, %d:%02d:00", pick(24),
                      pick(60));
        line += stamp;
        break;
      case 2:
        std::snprintf(stamp, sizeof stamp, "2024/05/0%d 10:%02d:00",
                      1 + pick(9), pick(60));
        line += stamp;
        break;
      case 3:
        line += pick(2) ? "2024-13-01T10:00:00" : "5/1/24 10:00:00";
        break;
      default:
        break;
    }
    int tail = pick(4);
    // The filler is max_line-3 to max_line+2 bytes long, so with whatever came before it the line
    // length lands on either side of the limit.
    if (tail == 0) line += filler(max_line - 3 + pick(6));  // around the limit
    if (tail == 1) line += filler(pick(30));
    if (tail == 2) line += filler(pick(static_cast<int>(3 * max_line)));
    if (pick(5) == 0) line += '\r';
    out += line;
    // The final line gets a line feed two times in three.
    if (i + 1 < lines || pick(3) != 0) out += '\n';
  }
  return out;
}

// The block-wise scan (head, line ends only, tail backward) and the plain
// one-pass scan give the stamps that the reading rules define, for every way
// lines can fall across blocks.
TEST_F(LogContentTest, ScansAgreeWithTheReadingRules) {
  std::mt19937 rng(20240501);
  for (int round = 0; round < 600; ++round) {
    ScanLimits limits;
    const std::size_t max_lines[] = {20, 41, 64, 100, 257};
    limits.max_line = max_lines[rng() % 5];
    // block ranges from 1 to max_line+8 bytes and back_chunk from 1 to 90, so lines fall across
    // block edges in every way, including blocks of a single byte.
    limits.block = 1 + rng() % (limits.max_line + 8);
    limits.back_chunk = 1 + rng() % 90;
    std::string content = RandomContent(rng, limits.max_line);
    std::string path = dir_.Write("fuzz.log", content);
    LogStamps want = ReferenceStamps(content, limits.max_line);

    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    LogStamps fast = service::detail::ScanLogStamps(fd, limits);
    // The descriptor is rewound so the streaming scan reads the file from the start.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    LogStamps plain = service::detail::ScanLogStampsStreaming(fd, limits);
    ::close(fd);
    auto show = [&] {
      return "round " + std::to_string(round) + " max_line " +
             std::to_string(limits.max_line) + " block " +
             std::to_string(limits.block) + " back " +
             std::to_string(limits.back_chunk) + " content:\n" + content;
    };
    ASSERT_EQ(fast.first, want.first) << show();
    ASSERT_EQ(fast.last, want.last) << show();
    ASSERT_EQ(plain.first, want.first) << show();
    ASSERT_EQ(plain.last, want.last) << show();
  }
}

TEST(LogWindowTest, WindowSecondsSaturate) {
  // Minutes are multiplied by 60, and results past the int64 ends stay at INT64_MAX or INT64_MIN
  // instead of overflowing.
  EXPECT_EQ(service::detail::WindowSeconds(15), 900);
  EXPECT_EQ(service::detail::WindowSeconds(-1), -60);
  EXPECT_EQ(service::detail::WindowSeconds(INT64_MAX), INT64_MAX);
  EXPECT_EQ(service::detail::WindowSeconds(INT64_MIN), INT64_MIN);
  // A window beyond 2,000 years takes even a file without stamps.
  LogStamps none{service::kZeroTime, service::kZeroTime};
  sys_seconds event{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}};
  // With no stamps, both ends sit at the zero time, so a 15-minute window misses the 2024 event
  // while INT64_MAX minutes reaches it.
  EXPECT_FALSE(service::detail::LogFitsWindow(none, event, 15));
  EXPECT_TRUE(service::detail::LogFitsWindow(none, event, INT64_MAX));
}

}  // namespace
