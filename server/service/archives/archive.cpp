// The archive builder: staging, the archiver run through /bin/bash, and the
// publish.

#include "service/archives/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "conf/log.h"
#include "conf/user_settings.h"
#include "platform/files.h"
#include "platform/gate.h"
#include "platform/path.h"
#include "platform/process.h"
#include "service/archives/archive_detail.h"
#include "service/archives/progress.h"
#include "service/collection/snapshot.h"
#include "service/collection/work_dirs.h"

namespace service {
namespace detail {

std::int64_t EffectiveLevel(std::int64_t level) {
  return level < 1 || level > 9 ? 3 : level;
}

std::string ArchiverCommand(const std::string& archiver,
                            const std::string& format, std::int64_t level,
                            const std::string& temp_archive,
                            const std::string& staging_root) {
  // 7-Zip reads "*" and "?" in a path as wildcards: the entries would then
  // carry the staging path, and sibling folders could match. -spd turns that
  // off; it is only added where needed, so normal paths keep their command.
  auto wild = [](const std::string& path) {
    return path.find_first_of("*?") != std::string::npos;
  };
  const char* no_wildcards =
      wild(temp_archive) || wild(staging_root) ? "-spd " : "";
  return platform::ShellWord(archiver) + " a -mmt=1 -bsp2 -t" + format +
         " -mx=" + std::to_string(level) + " -bso2 -bse2 -bb1 " + no_wildcards +
         platform::ShellWord(temp_archive) + " " +
         platform::ShellWord(staging_root);
}

}  // namespace detail

namespace {

using platform::Error;

// Removes the temporary archive and the staging folder on every way out of a
// build.
class BuildCleanup {
 public:
  explicit BuildCleanup(std::string staging_folder)
      : staging_(std::move(staging_folder)) {}
  BuildCleanup(const BuildCleanup&) = delete;
  BuildCleanup& operator=(const BuildCleanup&) = delete;
  void ArrangeTempArchive(std::string path) { temp_ = std::move(path); }

  ~BuildCleanup() {
    if (!temp_.empty() && ::unlink(temp_.c_str()) != 0 && errno != ENOENT) {
      conf::LogWarn("Failed to delete temporary archive: %v",
                    platform::SysError("remove", temp_));
    }
    Error err = platform::RemoveAll(staging_);
    if (!err.ok())
      conf::LogWarn("Failed to delete the soft connection directory: %v", err);
  }

 private:
  std::string staging_;
  std::string temp_;
};

std::string JoinLines(const std::deque<std::string>& lines) {
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k) out += '\n';
    out += lines[k];
  }
  return out;
}

// Clears what an interrupted build left behind: the staging folder, made
// afresh, and the temporary archive, which `cleanup` removes from then on.
Error ClearLeftovers(const std::string& staging,
                     const std::string& temp_archive, BuildCleanup& cleanup) {
  if (Error err = platform::RemoveAll(staging); !err.ok()) {
    return Error::Msg("remove old compression staging directory: " +
                      err.text());
  }
  if (Error err = MakeDirAll(staging); !err.ok()) {
    return Error::Msg("create compression staging directory: " + err.text());
  }
  if (::unlink(temp_archive.c_str()) != 0 && errno != ENOENT) {
    return Error::Msg("remove old temporary archive: " +
                      platform::SysError("remove", temp_archive).text());
  }
  cleanup.ArrangeTempArchive(temp_archive);
  return {};
}

// How the archiver ended, and the last lines of its output.
struct ArchiverRun {
  int exit_code = 0;
  int term_signal = 0;
  std::deque<std::string> tail;
};

// Runs the archiver's `command` through /bin/bash to its end; its progress
// over `source_count` sources reaches report `id`'s row meanwhile. An error
// only when it cannot be started.
Error RunArchiver(const std::string& command, std::int64_t source_count,
                  std::int64_t id, const Context& ctx, ArchiverRun& run) {
  platform::SpawnOptions options;
  options.argv = {"/bin/bash", "-c", command};
  options.capture_stderr = true;
  auto spawned = platform::Child::Spawn(options);
  if (!spawned.ok()) {
    const std::string& text = spawned.error().text();
    if (spawned.error().code() == platform::ErrorCode::kIo) {
      conf::LogError("Failed to create StderrPipe: %s", text);
      return Error::Msg("create stderr pipe: " + text);
    }
    conf::LogError("Failed to start command: %s", text);
    return Error::Msg("start compression command: " + text);
  }
  platform::Child& child = **spawned;

  detail::StreamState state;
  state.total = source_count;
  std::function<void(std::int64_t, std::int64_t)> progress =
      [id, &ctx](std::int64_t count, std::int64_t total) {
        UpdateProgress(id, count, total, ctx);
      };
  // The whole stream must be read before the wait, which closes it.
  detail::ReadArchiverStream(child.stderr_fd(), state, progress);
  // After a read error the reader stops without draining; with the read end
  // closed the archiver cannot block on a full stream while it is waited for.
  child.CloseStderr();
  run.exit_code = child.Wait();
  run.term_signal = child.term_signal();
  run.tail = std::move(state.tail);
  return {};
}

// The verdict on an archiver that exited with other than 0: only exit code 1
// (warnings) with a non-empty archive is kept.
Error AcceptFailedExit(const ArchiverRun& run,
                       const std::string& temp_archive) {
  std::string failure =
      platform::ExitStatusText(run.exit_code, run.term_signal);
  conf::LogWarn("Command finished with error: %s", failure);
  if (!run.tail.empty()) {
    conf::LogWarn("7z output (last %d lines):\n%s",
                  static_cast<int>(run.tail.size()), JoinLines(run.tail));
  }
  if (run.exit_code != 1) {
    return Error::Msg("compression command failed (exit code " +
                      std::to_string(run.exit_code) + "): " + failure);
  }
  struct stat st;
  if (::stat(temp_archive.c_str(), &st) != 0) {
    return Error::Msg(
        "compression command failed with warnings and produced no archive: " +
        platform::SysError("stat", temp_archive).text());
  }
  if (st.st_size == 0) {
    return Error::Msg(
        "compression command failed with warnings and produced an empty "
        "archive");
  }
  conf::LogWarn(
      "7z completed with warnings, keeping generated archive: %s (%d bytes)",
      temp_archive, static_cast<std::int64_t>(st.st_size));
  return {};
}

// Moves the finished archive to its own name.
Error Publish(const std::string& temp_archive, const std::string& target) {
  struct stat st;
  if (::stat(temp_archive.c_str(), &st) != 0) {
    return Error::Msg("compression command produced no archive: " +
                      platform::SysError("stat", temp_archive).text());
  }
  if (::rename(temp_archive.c_str(), target.c_str()) != 0) {
    return Error::Msg(
        "publish compressed archive: " +
        platform::SysError("rename", temp_archive, target).text());
  }
  return {};
}

}  // namespace

Error compress7zFiles(const std::vector<compressSource>& sources,
                      const std::string& target, std::int64_t id,
                      const std::string& eventId, const Context& ctx) {
  detail::ArchiveFolders folders = detail::ReadArchiveFolders();
  std::string staging = detail::StagingFolder(folders.working, eventId);
  std::string staging_root = platform::JoinPath({staging, eventId});

  BuildCleanup cleanup(staging);
  std::string temp_archive = detail::TempArchivePath(target);
  if (Error err = ClearLeftovers(staging, temp_archive, cleanup); !err.ok())
    return err;

  detail::StageResult staged =
      detail::StageSources(sources, folders, staging, eventId);
  if (!staged.error.ok()) return staged.error;
  if (staged.skipped > 0) {
    conf::LogWarn(
        "Skipped %d source file(s) while building compression package",
        staged.skipped);
  }

  std::string format = platform::Extension(target);
  if (!format.empty()) format.erase(0, 1);
  std::string command = detail::ArchiverCommand(
      ArchiverPath(), format,
      detail::EffectiveLevel(conf::UserSettings.CompressionLevel()),
      temp_archive, staging_root);

  ArchiverRun run;
  if (Error err = RunArchiver(
          command, static_cast<std::int64_t>(sources.size()), id, ctx, run);
      !err.ok()) {
    return err;
  }
  if (run.exit_code != 0) {
    if (Error err = AcceptFailedExit(run, temp_archive); !err.ok()) return err;
  }
  return Publish(temp_archive, target);
}

}  // namespace service
