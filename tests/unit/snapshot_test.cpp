/*
 * Checks the snapshot step that gathers system state for a report: the fixed list of shell
 * commands built for a report folder, how that folder's path is quoted inside them, the ordered
 * list of system files to copy, and createTempFileFrom, which ties them together. SpawnRecorder
 * hooks every child process so the tests see each argv and can swap in a harmless program, so no
 * real system tool runs. The cases expect createTempFileFrom to make the folder under
 * cacheDownload next to the workspace folder, named "system_" plus the event id, run each command
 * through bash in list order, copy the files that exist as regular files, and log one timing line
 * after any warnings.
 */
#include "service/collection/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "platform/process.h"
#include "platform/process_test_hooks.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using service::detail::SystemFile;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::ScratchDir;

// Stands in for every child process: records its argv, then runs `replacement`
// instead (an empty replacement keeps the argv).
class SpawnRecorder {
 public:
  // The hook records the argv before `replace` runs, so seen() holds the commands exactly as the
  // code under test built them, not as the test rewrote them.
  explicit SpawnRecorder(std::function<void(std::vector<std::string>&)> replace)
      : hook_([this, replace](std::vector<std::string>& argv) {
          {
            // The lock covers only the recording, so seen() can read while a hook call is still
            // running the replacement, which itself runs unlocked.
            std::lock_guard lock(mu_);
            seen_.push_back(argv);
          }
          if (replace) replace(argv);
        }) {}
  // Hands back a copy taken under the lock, so callers compare a stable list.
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> seen_;
  // Last, so it is gone before what it records into.
  platform::ScopedSpawnHook hook_;
};

// Only EventId matters to the snapshot: the cases below expect "report_1" to become the folder
// system_report_1.
type_def::ReportModel Report(std::string event_id) {
  type_def::ReportModel r;
  r.EventId = std::move(event_id);
  return r;
}

TEST(SnapshotCommands, ExactTextsForTheDeployedFolder) {
  // A path with no characters that need quoting, so it appears bare in every command.
  const std::string f = "/root/cacheDownload/system_report_20240305_14_07_09";
  // The service states start a new file and the next three append to it;
  // "%%" of the templates is a single percent sign here.
  const std::vector<std::string> want = {
      "export | sed 's/declare -x //g' > " + f + "/env 2>&1",
      "df -h > " + f + "/df 2>&1",
      "dmesg > " + f + "/dmesg 2>&1",
      "ps -eLo pid,tid,cls,rtprio,ni,pri,psr,%cpu,%mem,stat,wchan,comm,command "
      "--sort -%cpu > " +
          f + "/ps 2>&1",
      "last -Fx > " + f + "/last 2>&1",
      "systemctl status tulm.service > " + f + "/service.status 2>&1",
      "systemctl status vrek_control.service >> " + f + "/service.status 2>&1",
      "systemctl status vrek_view.service >> " + f + "/service.status 2>&1",
      "systemctl status voxpane.service >> " + f + "/service.status 2>&1",
      "journalctl -u vrek_control.service -n 50000 > " + f +
          "/vrek_control.service.log 2>&1",
      "journalctl -u vrek_view.service -n 50000 > " + f +
          "/vrek_view.service.log 2>&1",
      "journalctl -u voxpane.service -n 50000 > " + f +
          "/voxpane.service.log 2>&1",
      "systemd-analyze blame > " + f + "/blame 2>&1",
  };
  // Comparing the whole vector pins both the order and each command's exact text.
  EXPECT_EQ(service::detail::snapshotCommands(f), want);
}

// Letters, digits and the characters - + = : , @ % . / stay bare; a space or a semicolon makes the
// whole path single-quoted; a single quote inside becomes '\'' and $HOME stays literal because it
// is inside quotes.
TEST(SnapshotCommands, PathQuotedOnlyWhenNeeded) {
  struct Case {
    std::string path;
    std::string word;
  } cases[] = {
      {"/root/cacheDownload/system_report_1",
       "/root/cacheDownload/system_report_1"},
      {"/a-b/c+d=e:f,g@h%i/j.k", "/a-b/c+d=e:f,g@h%i/j.k"},
      {"/my ws/x", "'/my ws/x'"},
      {"/x;rm -rf y", "'/x;rm -rf y'"},
      {"/it's/$HOME", "'/it'\\''s/$HOME'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ShellWord(c.path), c.word) << c.path;
    // Index 1 is the df command, the shortest, so it shows the quoted word placed before /df
    // unchanged.
    EXPECT_EQ(service::detail::snapshotCommands(c.path)[1],
              "df -h > " + c.word + "/df 2>&1");
  }
}

TEST(SnapshotFiles, TheSevenSystemFilesInOrder) {
  std::vector<std::string> pairs;
  for (const SystemFile& f : service::detail::systemFiles()) {
    pairs.push_back(f.source + " -> " + f.name);
  }
  EXPECT_THAT(pairs, ElementsAre("/etc/default/tulm -> tulm.default",
                                 "/var/log/kern.log -> kern.log",
                                 "/var/log/kern.log.1 -> kern.log.1",
                                 "/var/log/syslog -> syslog",
                                 "/var/log/Xorg.0.log -> Xorg.0.log",
                                 "/var/log/tulm_system.log -> tulm_system.log",
                                 "/var/log/messages -> messages"));
}

// A fresh workspace: no working folder yet. The commands are replaced by a
// no-op.
TEST(CreateTempFile, RunsCommandsInOrderAndCopiesExistingFiles) {
  ScratchDir dir;
  std::string ws = dir.Mkdir("tulm_ws");
  dir.Write("sys/default-tulm", "TULM_WS=/x\n");
  dir.Write("sys/kern.log", "kernel\n");
  // Its source is a directory, which the copy step skips.
  dir.Mkdir("sys/syslog");  // a folder is not copied
  std::vector<SystemFile> files = {{dir / "sys/default-tulm", "tulm.default"},
                                   {dir / "sys/kern.log", "kern.log"},
                                   {dir / "sys/kern.log.1", "kern.log.1"},
                                   {dir / "sys/syslog", "syslog"}};
  // Every command becomes /bin/true, so each succeeds without touching the system while the
  // recorder still keeps the real argv.
  SpawnRecorder spawns(
      [](std::vector<std::string>& argv) { argv = {"/bin/true"}; });
  // The clock is pinned, so the elapsed time logged is 0 ms.
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  LogCapture log;

  std::vector<std::string> result = service::detail::createTempFileFrom(
      ws, Report("report_20240305_14_07_09"), files);

  const std::string folder =
      dir / "cacheDownload/system_report_20240305_14_07_09";
  EXPECT_THAT(result, ElementsAre(folder));
  EXPECT_TRUE(fs::is_directory(folder));
  std::vector<std::vector<std::string>> expected;
  for (const std::string& c : service::detail::snapshotCommands(folder)) {
    // Each command is expected to run as bash -c with the whole command text as one argument.
    expected.push_back({"/bin/bash", "-c", c});
  }
  EXPECT_EQ(spawns.seen(), expected);
  EXPECT_EQ(ReadFile(folder + "/tulm.default"), "TULM_WS=/x\n");
  EXPECT_EQ(ReadFile(folder + "/kern.log"), "kernel\n");
  // A source that does not exist is skipped without a warning: the log below holds only the timing
  // line.
  EXPECT_FALSE(fs::exists(folder + "/kern.log.1"));
  EXPECT_FALSE(fs::exists(folder + "/syslog"));
  EXPECT_THAT(
      log.lines(),
      ElementsAre("[I] Time consumption for obtaining files that need to be "
                  "compressed: 0 ms"));
}

TEST(CreateTempFile, EveryFailedCommandWarnsAndTheNextStillRuns) {
  ScratchDir dir;
  std::string ws = dir.Mkdir("tulm_ws");
  // Counts spawns so each call can be given a different way to fail.
  int n = 0;
  SpawnRecorder spawns([&n, &dir](std::vector<std::string>& argv) {
    // The first cannot even be started, the next two end by a signal, the
    // others exit with status 3.
    switch (++n) {
      case 1:
        argv = {dir / "no-such-program"};
        break;
      case 2:
        argv = {"/bin/bash", "-c", "kill -TERM $$"};
        break;
      case 3:
        argv = {"/bin/bash", "-c", "kill -KILL $$"};
        break;
      default:
        argv = {"/bin/bash", "-c", "exit 3"};
    }
  });
  LogCapture log;
  std::vector<std::string> result = service::detail::createTempFileFrom(
      ws, Report("report_20240305_14_07_09"), {});
  // The folder is still returned although every command failed.
  EXPECT_EQ(result.size(), 1u);
  // All 13 commands were started: a failure does not stop the run.
  EXPECT_EQ(spawns.seen().size(), 13u);
  std::vector<std::string> lines = log.lines();
  // One warning per command, 13, plus the timing line.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "[W] exec cmd export err: exec: \"" +
                          (dir / "no-such-program") +
                          "\": no such file or directory");
  EXPECT_EQ(lines[1], "[W] exec cmd export err: signal: terminated");
  EXPECT_EQ(lines[2], "[W] exec cmd export err: signal: killed");
  for (int i = 3; i < 13; ++i)
    EXPECT_EQ(lines[i], "[W] exec cmd export err: exit status 3");
  EXPECT_THAT(lines[13], ::testing::StartsWith(
                             "[I] Time consumption for obtaining files"));
}

// The real bash runs each command's redirections; only the program before them
// is swapped for an echo, so the output files and the quoting of an unusual
// folder path are exercised.
TEST(CreateTempFile, RedirectionsWriteEveryOutputFile) {
  ScratchDir dir;
  // The space and the apostrophe in the parent folder force the quoting of the report folder path
  // in every command.
  std::string ws = dir.Mkdir("odd ws'/tulm_ws");
  SpawnRecorder spawns([](std::vector<std::string>& argv) {
    // argv[2] is the text passed to bash -c; cutting at the first '>' keeps the redirection,
    // either > or >>, and the quoted target after it.
    std::string& command = argv[2];
    command = "echo out " + command.substr(command.find('>'));
  });
  LogCapture log;
  std::vector<std::string> result = service::detail::createTempFileFrom(
      ws, Report("report_20240305_14_07_09"), {});
  const std::string folder =
      dir / "odd ws'/cacheDownload/system_report_20240305_14_07_09";
  ASSERT_THAT(result, ElementsAre(folder));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename());
  // directory_iterator gives no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names,
              ElementsAre("blame", "df", "dmesg", "env", "last", "ps",
                          "service.status", "voxpane.service.log",
                          "vrek_control.service.log", "vrek_view.service.log"));
  EXPECT_EQ(ReadFile(folder + "/df"), "out\n");
  // Four status commands: the first > truncates the file and the other three append with >>.
  EXPECT_EQ(ReadFile(folder + "/service.status"), "out\nout\nout\nout\n");
  // Only the timing line: every redirection target could be opened.
  EXPECT_EQ(log.lines().size(), 1u);  // no warning
}

TEST(CreateTempFile, ExistingFolderIsUsedAgainAndStatusStartsAfresh) {
  ScratchDir dir;
  std::string ws = dir.Mkdir("tulm_ws");
  const std::string folder = dir / "cacheDownload/system_report_1";
  // Left from a run before: the first status command's > must overwrite it.
  dir.Write("cacheDownload/system_report_1/service.status", "old run\n");
  dir.Write("cacheDownload/system_report_1/extra", "kept");
  SpawnRecorder spawns([](std::vector<std::string>& argv) {
    std::string& command = argv[2];
    command = "echo new " + command.substr(command.find('>'));
  });
  service::detail::createTempFileFrom(ws, Report("report_1"), {});
  EXPECT_EQ(ReadFile(folder + "/service.status"), "new\nnew\nnew\nnew\n");
  // Files the commands do not write are left in place: the folder is reused, not emptied.
  EXPECT_EQ(ReadFile(folder + "/extra"), "kept");
}

}  // namespace
