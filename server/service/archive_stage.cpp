// Staging: every source becomes a link below the staging folder under its name
// inside the archive, so no file data is copied before the archiver runs.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "conf/log.h"
#include "platform/path.h"
#include "service/archive_detail.h"
#include "service/archive_fs.h"
#include "service/work_dirs.h"

namespace service::detail {
namespace {

// Makes sure the parent folder of a link exists, reading its state through
// links so that a name below a linked folder lands inside that folder.
platform::Error EnsureParent(const std::string& parent) {
  // stat follows links, so a link to an existing folder counts as present. Any existing entry ends
  // the check, whatever its kind.
  struct stat st;
  if (::stat(parent.c_str(), &st) == 0) return {};
  int err = errno;
  // Errors other than a missing name (such as EACCES or ENOTDIR) are returned with the errno text,
  // and no folder is created.
  if (err != ENOENT) {
    return platform::Error::Msg(
        "stat compression directory " + parent + ": " +
        platform::Error::FromErrno("stat " + parent, err).text());
  }
  // Creates the whole missing chain of folders.
  platform::Error made = MakeDirAll(parent);
  if (made) {
    return platform::Error::Msg("create compression directory " + parent +
                                ": " + made.text());
  }
  return {};
}

}  // namespace

StageResult StageSources(const std::vector<compressSource>& sources,
                         const ArchiveFolders& folders,
                         const std::string& staging_folder,
                         const std::string& eventId) {
  StageResult result;
  for (const compressSource& src : sources) {
    // An empty name leaves link_path empty and skips the parent step. The source then falls to the
    // "no name" error below and is counted as skipped.
    std::string name = NameInArchive(src.Path, folders, eventId);
    std::string link_path = name.empty()
                                ? std::string()
                                : platform::JoinPath({staging_folder, name});
    if (!name.empty()) {
      result.error = EnsureParent(platform::DirName(link_path));
      // A parent folder failure ends staging at once and returns the skip count reached so far.
      if (result.error) return result;
    }

    if (src.IsDir) {
      struct stat st;
      // stat follows links, so a folder source given as a link to a folder passes.
      if (::stat(src.Path.c_str(), &st) != 0) {
        conf::LogWarn("Skip unavailable directory source. src: %s, err: %v",
                      src.Path, platform::SysError("stat", src.Path));
        ++result.skipped;
        continue;
      }
      // The name exists but is not a folder, so the warning carries no error.
      if (!S_ISDIR(st.st_mode)) {
        conf::LogWarn("Skip unavailable directory source. src: %s, err: %v",
                      src.Path, nullptr);
        ++result.skipped;
        continue;
      }
      // A folder source is staged as a symbolic link to its original path, not as copied data. A
      // failure such as a name already taken only counts as a skip.
      platform::Error err =
          name.empty() ? platform::Error::Msg(
                             "no name inside the archive for " + src.Path)
          : ::symlink(src.Path.c_str(), link_path.c_str()) != 0
              ? platform::SysError("symlink", src.Path, link_path)
              : platform::Error();
      if (err) {
        conf::LogWarn(
            "Failed to create directory symlink. src: %s, dst: %s, err: %v",
            src.Path, link_path, err);
        ++result.skipped;
      }
      continue;
    }

    // A file source becomes a hard link that shares the file's inode. Any link failure, including
    // one across file systems, is only logged and counted.
    platform::Error err =
        name.empty()
            ? platform::Error::Msg("no name inside the archive for " + src.Path)
        : ::link(src.Path.c_str(), link_path.c_str()) != 0
            ? platform::SysError("link", src.Path, link_path)
            : platform::Error();
    if (err) {
      conf::LogWarn(
          "Failed to create file hard link. src: %s, dst: %s, err: %v",
          src.Path, link_path, err);
      ++result.skipped;
    }
  }
  // The error is set only by a parent folder failure. skipped counts every source left out.
  return result;
}

}  // namespace service::detail
