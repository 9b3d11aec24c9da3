// Staging: every source is laid out below the staging folder under its name
// inside the archive. A file becomes a hard link, so the archiver reads exactly
// the file that staging looked at: a name renamed to a FIFO or to a link to
// /dev/zero afterwards changes nothing of what it reads. A folder tree becomes
// real folders holding hard links of its files. Only where a file cannot be
// hard-linked (a file source or a folder on another file system than the
// staging folder, as with a control workspace on a partition of its own) is it
// copied, and then as it was when staged. The trees are walked here because
// the archiver follows links to folders without noticing loops: two links to
// "." make it scan until killed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conf/log.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/gate.h"
#include "platform/path.h"
#include "platform/text.h"
#include "service/archives/archive_detail.h"
#include "service/collection/file_copy.h"
#include "service/collection/work_dirs.h"

namespace service::detail {
namespace {

// Makes sure the parent folder of a link exists, reading its state through
// links so that a name below a linked folder lands inside that folder.
platform::Error EnsureParent(const std::string& parent) {
  struct stat st;
  if (::stat(parent.c_str(), &st) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    return platform::Error::Msg(
        "stat compression directory " + parent + ": " +
        platform::Error::FromErrno("stat " + parent, err).text());
  }
  platform::Error made = MakeDirAll(parent);
  if (!made.ok()) {
    return platform::Error::Msg("create compression directory " + parent +
                                ": " + made.text());
  }
  return {};
}

// A path or failure as a warning shows it: names found on disk may hold
// control characters, which must not break the log line.
std::string Shown(std::string_view text) {
  return platform::EscapeControlChars(text);
}
std::string Shown(const platform::Error& err) { return Shown(err.text()); }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The resolved absolute path of `path`, or nullopt (errno set).
std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string Child(const std::string& folder, const char* name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

// Whether `src`, whose hard link failed with `link_errno`, is copied instead:
// it lies on another file system than the staging folder (EXDEV), or it is a
// regular file on one without hard links (EPERM). A folder is never copied as
// a file: its link fails with EPERM (or EXDEV across file systems), and that
// failure is what its warning shows. The copy checks what it opens again.
bool CopiedInstead(const std::string& src, bool follow, int link_errno) {
  if (link_errno != EXDEV && link_errno != EPERM) return false;
  struct stat st;
  if ((follow ? ::stat(src.c_str(), &st) : ::lstat(src.c_str(), &st)) != 0)
    return false;
  return link_errno == EXDEV ? !S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// Puts the regular file `src` (shown in warnings as `shown`) at `dst` as a hard
// link, following a final symbolic link when `follow`. Where no hard link can
// be made (see CopiedInstead) the file is copied instead, as it is at that
// moment, without waiting on the open; a FIFO, socket or device is not copied.
// What landed at `dst` is checked, not what was looked up before: the name may
// have changed in between, and a hard link keeps what it got. A FIFO, socket
// or device there is taken out again; a symbolic link there (only without
// `follow`) is replaced by what it points to.
platform::Error LinkFile(const std::string& src, const std::string& shown,
                         const std::string& dst, bool follow) {
  if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(),
               follow ? AT_SYMLINK_FOLLOW : 0) != 0) {
    const int link_errno = errno;
    platform::Error failed = platform::SysError("link", src, dst);
    if (CopiedInstead(src, follow, link_errno))
      return CopyIntoNewFile(src, dst);
    return failed;
  }
  struct stat st;
  if (::lstat(dst.c_str(), &st) != 0) {
    platform::Error err = platform::SysError("stat", dst);
    // Counted as left out, so it must not reach the archive either.
    ::unlink(dst.c_str());
    return err;
  }
  if (S_ISLNK(st.st_mode) && !follow) {
    ::unlink(dst.c_str());
    return LinkFile(src, shown, dst, /*follow=*/true);
  }
  if (const char* kind = platform::SpecialFileKind(st.st_mode)) {
    ::unlink(dst.c_str());
    return NotRegularError(shown, kind);
  }
  return {};
}

// Lays out folder trees in the staging folder: real folders, hard links of the
// regular files (or copies, across file systems), links to files replaced by
// what they point to. A link to a folder is walked into like a folder, unless
// the folder it leads to is one the walk is inside of: a folder holding the
// link (an ancestor of the link's own real place) or one the walk went through
// to get there. Such a link is left out with a warning, so every tree ends. A
// folder that cannot be listed is linked as a whole and the archiver meets it
// as it would have before; a link that leads nowhere becomes a link to a name
// in the staging folder that never exists, so the archiver still reports it
// and nothing put in its target's place later is read.
class TreeMirror {
 public:
  TreeMirror(int& skipped, std::string nowhere)
      : skipped_(skipped), nowhere_(std::move(nowhere)) {}

  // Lays out the folder `src` (already known to be one, links followed) as
  // `dst`, which must not exist. An error when `dst` could not be made; then
  // nothing of the tree is staged.
  platform::Error Mirror(const std::string& src, const std::string& dst) {
    std::optional<std::string> real = RealPath(src);
    if (!real) return platform::SysError("realpath", src);
    DirPtr dir(platform::OpenDir(real->c_str()));
    if (!dir) return LinkFolder(*real, src, dst);
    if (::mkdir(dst.c_str(), 0777) != 0)
      return platform::SysError("mkdir", dst);
    Enter(std::move(dir), *real, src, dst);
    return {};
  }

  // Stages the file source `src`, a symbolic link, as what it points to.
  platform::Error StageLinkedFile(const std::string& src,
                                  const std::string& dst) {
    struct stat st;
    if (::stat(src.c_str(), &st) != 0)
      return platform::SysError("link", src, dst);
    if (S_ISDIR(st.st_mode)) return Mirror(src, dst);
    if (const char* kind = platform::SpecialFileKind(st.st_mode))
      return NotRegularError(src, kind);
    return LinkFile(src, src, dst, /*follow=*/true);
  }

 private:
  struct FolderId {
    dev_t dev;
    ino_t ino;
  };

  // A folder that cannot be listed here: the archiver is given a link to it
  // and lists it itself, as long as it still is a folder.
  platform::Error LinkFolder(const std::string& real, const std::string& shown,
                             const std::string& dst) {
    const int listed_errno = errno;
    struct stat st;
    if (::stat(real.c_str(), &st) == 0) {
      if (const char* kind = platform::SpecialFileKind(st.st_mode))
        return NotRegularError(shown, kind);
      if (S_ISDIR(st.st_mode)) {
        if (::symlink(real.c_str(), dst.c_str()) != 0)
          return platform::SysError("symlink", real, dst);
        return {};
      }
    }
    return platform::Error::FromErrno("open " + real, listed_errno);
  }

  // Walks the open folder `dir` (resolved path `real`, shown in warnings as
  // `shown`) into the existing staging folder `dst`.
  void Enter(DirPtr dir, const std::string& real, const std::string& shown,
             const std::string& dst) {
    struct stat st;
    if (::fstat(::dirfd(dir.get()), &st) != 0) st = {};
    walk_.push_back({st.st_dev, st.st_ino});
    Walk(dir.get(), real, shown, dst);
    walk_.pop_back();
    // The folder shows in the archive with the original's time, as it did when
    // the archiver read the original.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (st.st_ino != 0) ::utimensat(AT_FDCWD, dst.c_str(), times, 0);
  }

  void Walk(DIR* dir, const std::string& real, const std::string& shown,
            const std::string& dst) {
    platform::GateYield();
    const int fd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      const char* name = e->d_name;
      if (name[0] == '.' &&
          (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
        continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
          type = IFTODT(st.st_mode);
      }
      const std::string entry_real = Child(real, name);
      const std::string entry_shown = shown + "/" + name;
      const std::string entry_dst = dst + "/" + name;
      if (type == DT_DIR) {
        Descend(entry_real, entry_shown, entry_dst);
      } else if (type == DT_LNK) {
        FollowLink(entry_real, entry_shown, entry_dst, real);
      } else if (const char* kind = platform::SpecialFileKind(DTTOIF(type))) {
        Skip(entry_shown, entry_dst, NotRegularError(entry_shown, kind));
      } else {
        StageEntryFile(entry_real, entry_shown, entry_dst, /*follow=*/false);
      }
    }
  }

  void FollowLink(const std::string& link, const std::string& shown,
                  const std::string& dst, const std::string& holder) {
    struct stat st;
    if (::stat(link.c_str(), &st) != 0) {
      // Dangling, or a loop of links: the archiver reports it, as it always
      // did, but from a name nothing can appear at.
      if (::symlink(nowhere_.c_str(), dst.c_str()) != 0)
        Skip(shown, dst, platform::SysError("symlink", nowhere_, dst));
      return;
    }
    if (const char* kind = platform::SpecialFileKind(st.st_mode)) {
      Skip(shown, dst, NotRegularError(shown, kind));
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      StageEntryFile(link, shown, dst, /*follow=*/true);
      return;
    }
    std::optional<std::string> target = RealPath(link);
    if (!target) {
      Skip(shown, dst, platform::SysError("realpath", link));
      return;
    }
    if (platform::IsWithin(holder, *target) || OnWalk(st)) {
      conf::LogWarn(
          "Skip directory link that leads back into its own path. link: %s, "
          "target: %s",
          Shown(shown), Shown(*target));
      return;
    }
    Descend(*target, shown, dst);
  }

  bool OnWalk(const struct stat& st) const {
    for (const FolderId& id : walk_) {
      if (id.dev == st.st_dev && id.ino == st.st_ino) return true;
    }
    return false;
  }

  void Descend(const std::string& real, const std::string& shown,
               const std::string& dst) {
    DirPtr dir(platform::OpenDir(real.c_str()));
    if (!dir) {
      if (platform::Error err = LinkFolder(real, shown, dst); !err.ok())
        Skip(shown, dst, err);
      return;
    }
    if (::mkdir(dst.c_str(), 0777) != 0) {
      const platform::Error err = platform::SysError("mkdir", dst);
      conf::LogWarn(
          "Failed to create directory symlink. src: %s, dst: %s, err: %v",
          Shown(shown), Shown(dst), Shown(err));
      ++skipped_;
      return;
    }
    Enter(std::move(dir), real, shown, dst);
  }

  void StageEntryFile(const std::string& real, const std::string& shown,
                      const std::string& dst, bool follow) {
    if (platform::Error err = LinkFile(real, shown, dst, follow); !err.ok())
      Skip(shown, dst, err);
  }

  // An entry left out of the archive, warned like a file source that could
  // not be linked.
  void Skip(const std::string& shown, const std::string& dst,
            const platform::Error& err) {
    conf::LogWarn("Failed to create file hard link. src: %s, dst: %s, err: %v",
                  Shown(shown), Shown(dst), Shown(err));
    ++skipped_;
  }

  int& skipped_;
  std::string nowhere_;         // a name in the staging folder never made
  std::vector<FolderId> walk_;  // the folders the walk is inside of
};

// A file source: a hard link to the file, so the archive holds it as it was at
// staging; a copy of it when it lies on another file system than the staging
// folder, as the files of folder sources get. Any other failed link (a missing
// file, a folder passed as a file, a name already taken) leaves it out. A
// symbolic link is followed: the archive holds what it points to under the
// link's own name (a hard link of the link itself would point nowhere when
// relative), and a link to a folder brings that folder's tree. A FIFO, socket
// or device, also behind a link, is not staged.
platform::Error StageFile(const std::string& src, const std::string& dst,
                          TreeMirror& mirror) {
  struct stat st;
  if (::lstat(src.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return mirror.StageLinkedFile(src, dst);
  return LinkFile(src, src, dst, /*follow=*/false);
}

}  // namespace

StageResult StageSources(const std::vector<compressSource>& sources,
                         const ArchiveFolders& folders,
                         const std::string& staging_folder,
                         const std::string& eventId) {
  StageResult result;
  TreeMirror mirror(result.skipped,
                    platform::JoinPath({staging_folder, ".nowhere"}));
  for (const compressSource& src : sources) {
    // A long list of sources is a long computation: waiting threads run
    // between two of them.
    platform::GateYield();
    std::string name = NameInArchive(src.Path, folders, eventId);
    std::string link_path = name.empty()
                                ? std::string()
                                : platform::JoinPath({staging_folder, name});
    if (!name.empty()) {
      result.error = EnsureParent(platform::DirName(link_path));
      if (!result.error.ok()) return result;
    }

    if (src.IsDir) {
      struct stat st;
      if (::stat(src.Path.c_str(), &st) != 0) {
        const platform::Error err = platform::SysError("stat", src.Path);
        conf::LogWarn("Skip unavailable directory source. src: %s, err: %v",
                      Shown(src.Path), Shown(err));
        ++result.skipped;
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        conf::LogWarn("Skip unavailable directory source. src: %s, err: %v",
                      Shown(src.Path), nullptr);
        ++result.skipped;
        continue;
      }
      platform::Error err =
          name.empty() ? platform::Error::Msg(
                             "no name inside the archive for " + src.Path)
                       : mirror.Mirror(src.Path, link_path);
      if (!err.ok()) {
        conf::LogWarn(
            "Failed to create directory symlink. src: %s, dst: %s, err: %v",
            Shown(src.Path), Shown(link_path), Shown(err));
        ++result.skipped;
      }
      continue;
    }

    platform::Error err =
        name.empty()
            ? platform::Error::Msg("no name inside the archive for " + src.Path)
            : StageFile(src.Path, link_path, mirror);
    if (!err.ok()) {
      conf::LogWarn(
          "Failed to create file hard link. src: %s, dst: %s, err: %v",
          Shown(src.Path), Shown(link_path), Shown(err));
      ++result.skipped;
    }
  }
  return result;
}

}  // namespace service::detail
