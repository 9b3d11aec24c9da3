/*
 * Detects whether a file is held open by running fuser, waits a bounded time for a file to be
 * released, and re-scans the trace folder for files missing from a compression list.
 * rescanTraceFiles waits on each new file through WaitForFileWriteComplete, which tests it with
 * isFileOpenByFuser once a second on the shared clock. A failed test counts as a released file.
 */
#include "service/collection/in_use.h"

#include <string>
#include <unordered_set>

#include "conf/log.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/collection/file_select.h"

namespace service {
namespace {

constexpr std::chrono::seconds kTestInterval{1};
constexpr std::chrono::seconds kWaitLimit{3};

void SleepUntil(platform::Clock& clock,
                std::chrono::steady_clock::time_point t) {
  auto now = clock.SteadyNow();
  if (now < t) clock.SleepFor(t - now);
}

}  // namespace

platform::Result<bool> isFileOpenByFuser(const std::string& path) {
  platform::SpawnOptions options;
  options.argv = {"fuser", path};
  // fuser writes the file name and permission notices on its error stream; only
  // its standard output (the process ids) tells anything.
  options.capture_stdout = true;
  auto run = platform::Run(options);
  if (!run.ok())
    return platform::Error::Msg("fuser execution failed: " +
                                run.error().text());
  // Exit 1 means no process was found; exit 0 with empty output is also read as not open.
  if (run->exit_code == 1) return false;
  if (run->exit_code == 0) return !run->out.empty();
  // A negative exit code marks a run ended by a signal.
  std::string cause = run->exit_code < 0
                          ? std::string("terminated by a signal")
                          : platform::ExitStatusText(run->exit_code, 0);
  return platform::Error::Msg("fuser execution failed: " + cause);
}

platform::Error WaitForFileWriteComplete(const std::string& filePath) {
  platform::Clock& clock = platform::GetClock();
  const auto start = clock.SteadyNow();
  const auto deadline = start + kWaitLimit;
  // Ticks fall at start+1s and start+2s; at k=3 the tick reaches the 3 s deadline, so the loop
  // sleeps out the rest and returns the timeout.
  for (int k = 1;; ++k) {
    const auto tick = start + k * kTestInterval;
    if (tick >= deadline) {
      SleepUntil(clock, deadline);
      break;
    }
    SleepUntil(clock, tick);
    // A slow test can use up the limit before the next one falls due.
    if (clock.SteadyNow() >= deadline) break;
    auto open = isFileOpenByFuser(filePath);
    if (!open.ok()) {
      conf::LogError("Failed to check file status: " + open.error().text());
      // A test that cannot run ends the wait as if the file were free.
      return platform::Error();
    }
    if (!*open) return platform::Error();
  }
  return platform::Error::Timeout(
      "File write timeout (file still in use after " +
      platform::DurationText(kWaitLimit) + ")");
}

RescanResult rescanTraceFiles(const std::string& logPath,
                              EventInstant eventTime, std::int64_t logTime,
                              const std::vector<compressSource>& base) {
  RescanResult result;
  result.sources = base;
  std::unordered_set<std::string> known;
  for (const compressSource& s : base) known.insert(s.Path);
  auto selected = GetFileList(platform::JoinPath({logPath, "/.trace"}), "",
                              SelectByNameTime, eventTime, logTime);
  for (compressSource& s : selected) {
    // The set holds base and already added paths, so a path repeated in the selection is added
    // once.
    if (!known.insert(s.Path).second) continue;
    if (platform::Error err = WaitForFileWriteComplete(s.Path); !err.ok()) {
      conf::LogWarn("Waiting for file %s to complete writing failed: %v",
                    platform::EscapeControlChars(s.Path), err);
    }
    // The file is added even when its wait timed out.
    result.added.push_back(s.Path);
    result.sources.push_back(std::move(s));
  }
  return result;
}

}  // namespace service
