/*
 * Tests the collection service's file-copy helpers on a real scratch filesystem: fileExists for
 * each kind of path, copyFile, copyDir over whole trees, and CopyIntoNewFile, which must never
 * write over a name. Small helpers read the umask, a path's own mode, and a sorted listing of a
 * tree, so each result can be compared with fixed strings. FIFOs are given a writer that never
 * writes, so a helper that opened or read one would hang the test rather than pass. Special
 * sources reach the caller both as the returned error and through the optional callback, and the
 * tests check both.
 */
#include "service/collection/file_copy.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/archive_fixture.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::ScopedNoReadOverride;
using testing_support::ScratchDir;

mode_t Umask() {
  // The umask can only be read by setting it, so it is set to 0 and the old value put back at
  // once.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // lstat, so for a link this is the link's own mode, not its target's.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Every entry under `root`, sorted: "d rel" for a folder, "f rel=content" for a
// regular file, "? rel" for anything else.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // The link test comes first because is_directory and is_regular_file follow links; otherwise a
    // link would be listed as its target.
    if (e.is_symlink()) {
      out.push_back("? " + rel);
    } else if (e.is_directory()) {
      out.push_back("d " + rel);
    } else if (e.is_regular_file()) {
      out.push_back("f " + rel + "=" + ReadFile(e.path()));
    } else {
      out.push_back("? " + rel);
    }
  }
  // Sorted, so the walk's order does not matter to the comparison.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  // Letters cycle with period 26 and shift by one every 4099 bytes, so a chunk written at the
  // wrong offset shows up as a difference.
  for (std::size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  return s;
}

TEST(FileExists, KindsOfPaths) {
  ScratchDir dir;
  dir.Write("file", "x");
  dir.Mkdir("folder");
  fs::create_symlink(dir / "file", dir / "link-file");
  fs::create_symlink(dir / "folder", dir / "link-folder");
  fs::create_symlink(dir / "gone", dir / "link-dangling");
  struct Case {
    const char* rel;
    bool want;
  } cases[] = {{"file", true},         {"folder", false},
               {"missing", false},     {"link-file", true},
               {"link-folder", false}, {"link-dangling", false}};
  // Only regular files count, also through a link. Folders, missing paths and dangling links give
  // false, and none of these is logged.
  LogCapture log;
  for (const Case& c : cases)
    EXPECT_EQ(service::fileExists(dir / c.rel), c.want) << c.rel;
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(FileExists, LookupFailureIsLogged) {
  ScratchDir dir;
  // A path through a regular file fails its lookup with ENOTDIR rather than plain absence. That
  // failure is logged as a warning, unlike the missing path above.
  std::string path = dir.Write("file", "x") + "/below";
  LogCapture log;
  EXPECT_FALSE(service::fileExists(path));
  EXPECT_THAT(log.lines(),
              ElementsAre(StartsWith("[W] Check file " + path + " failed: ")));
}

TEST(CopyFile, CopiesWholeContentLargerThanTheBuffer) {
  ScratchDir dir;
  // 3<<20 is 3145728, plus 12345 gives 3158073 bytes: several megabytes and not a round number.
  std::string content = Pattern((3 << 20) + 12345);
  std::string src = dir.Write("src", content);
  EXPECT_TRUE(service::copyFile(src, dir / "dst").ok());
  EXPECT_EQ(ReadFile(dir / "dst"), content);
  // A new destination gets 0666 less the umask.
  EXPECT_EQ(ModeOf(dir / "dst") & 07777, 0666 & ~Umask());
}

TEST(CopyFile, EmptiesLongerDestinationAndKeepsItsMode) {
  ScratchDir dir;
  std::string src = dir.Write("src", "short");
  // The destination is longer than the source and has mode 0600; it must end up truncated to the
  // new content with its mode untouched.
  std::string dst = dir.Write("dst", std::string(10000, 'z'));
  ASSERT_EQ(::chmod(dst.c_str(), 0600), 0);
  EXPECT_TRUE(service::copyFile(src, dst).ok());
  EXPECT_EQ(ReadFile(dst), "short");
  EXPECT_EQ(ModeOf(dst) & 07777, 0600u);
}

TEST(CopyFile, Failures) {
  ScratchDir dir;
  std::string src = dir.Write("src", "data");
  // Missing source: an error and nothing created.
  EXPECT_FALSE(service::copyFile(dir / "missing", dir / "dst1").ok());
  EXPECT_FALSE(fs::exists(dir / "dst1"));
  // Destination in a folder that does not exist.
  EXPECT_FALSE(service::copyFile(src, dir / "no/dst2").ok());
  // A missing parent folder is not created.
  EXPECT_FALSE(fs::exists(dir / "no"));
}

// A FIFO (with or without a writer), a socket or a device, also behind a
// link, is neither opened nor copied: no destination, the caller is told, and
// nothing waits.
TEST(CopyFile, SpecialSourcesAreNotCopied) {
  ScratchDir dir;
  testing_support::MakeSpecialFiles(dir.path());
  ASSERT_EQ(::mkfifo((dir / "fed").c_str(), 0644), 0);
  // A writer that never writes: a blocking read would wait forever.
  int writer_side = ::open((dir / "fed").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer_side, 0);
  fs::create_symlink("/dev/zero", dir / "to-dev-zero");
  fs::create_symlink("pipe", dir / "to-pipe");
  struct Case {
    std::string src;
    const char* kind;
  } cases[] = {
      {dir / "pipe", "FIFO"},
      {dir / "fed", "FIFO"},
      {dir / "to-pipe", "FIFO"},
      {dir / "sock", "socket"},
      {dir / "zero", "character device"},
      {dir / "to-dev-zero", "character device"},
      {"/dev/urandom", "character device"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> told;
    const std::string dst = dir / "copy";
    // The error text and the callback's reason are the same line, naming the source as given and
    // its kind.
    platform::Error err = service::copyFile(
        c.src, dst, [&](const std::string& path, const platform::Error& why) {
          told.push_back(path + " | " + why.text());
        });
    const std::string why =
        "stat " + c.src + ": not a regular file or folder (" + c.kind + ")";
    EXPECT_EQ(err.text(), why) << c.src;
    EXPECT_THAT(told, ElementsAre(c.src + " | " + why));
    EXPECT_FALSE(fs::exists(dst)) << c.src;
  }
  ::close(writer_side);
}

// A file under /proc reads its size as 0 but has content: it is read to its
// end.
TEST(CopyFile, FileWhoseSizeReadsZeroIsReadToItsEnd) {
  ScratchDir dir;
  // Content under /proc reports size 0, so a copy that trusted the size would write an empty file.
  ASSERT_TRUE(service::copyFile("/proc/self/status", dir / "status").ok());
  EXPECT_THAT(ReadFile(dir / "status"), testing::HasSubstr("Name:"));
}

// A tree with every kind of entry that matters, copied in one go.
TEST(CopyDir, CopiesTreeWithLinksAsTheirTargets) {
  ScratchDir dir;
  dir.Write("src/a.txt", "alpha");
  dir.Write("src/sub/b.txt", "beta");
  dir.Write("src/sub/deeper/c.txt", "gamma");
  dir.Mkdir("src/empty");
  dir.Write("outside/target.txt", "target");
  dir.Mkdir("outside/folder");
  dir.Write("outside/folder/inner.txt", "not followed");
  fs::create_symlink(dir / "outside/target.txt", dir / "src/link-file");
  fs::create_symlink(dir / "outside/folder", dir / "src/link-folder");
  fs::create_symlink(dir / "nowhere", dir / "src/link-dangling");
  ASSERT_EQ(::chmod((dir / "src/a.txt").c_str(), 0640), 0);
  ASSERT_EQ(::mkfifo((dir / "src/pipe").c_str(), 0644), 0);
  int writer_side = ::open((dir / "src/pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer_side, 0);

  // The expectation below shows a link to a file copied as its target's content, while a link to a
  // folder and a dangling link each become an empty regular file. The FIFO is left out, and the
  // empty folder is kept.
  service::copyDir(dir / "src", dir / "dst");
  ::close(writer_side);

  EXPECT_THAT(Tree(dir / "dst"),
              ElementsAre("d empty", "d sub", "d sub/deeper", "f a.txt=alpha",
                          "f link-dangling=", "f link-file=target",
                          "f link-folder=", "f sub/b.txt=beta",
                          "f sub/deeper/c.txt=gamma"));
  mode_t umask = Umask();
  EXPECT_EQ(ModeOf(dir / "dst/a.txt") & 0777, 0640 & ~umask);
  // The copied link is a regular file with 0777 less the umask, the bits lstat shows for a link,
  // not the target's mode.
  EXPECT_EQ(ModeOf(dir / "dst/link-file") & 0777, 0777 & ~umask);
  EXPECT_EQ(ModeOf(dir / "dst/sub") & 0777, 0777 & ~umask);
}

TEST(CopyDir, OverwritesExistingFilesWhole) {
  ScratchDir dir;
  dir.Write("src/a.txt", "new");
  dir.Write("dst/a.txt", "old and much longer");
  dir.Write("dst/stale.txt", "stays");
  // Files that exist only in the destination are left in place.
  service::copyDir(dir / "src", dir / "dst");
  EXPECT_THAT(Tree(dir / "dst"),
              ElementsAre("f a.txt=new", "f stale.txt=stays"));
}

TEST(CopyDir, SourceOddCases) {
  ScratchDir dir;
  dir.Write("real/inner.txt", "x");
  fs::create_symlink(dir / "real", dir / "link");
  // A link to a folder is not followed: only the empty destination folder.
  service::copyDir(dir / "link", dir / "from-link");
  EXPECT_TRUE(fs::is_directory(dir / "from-link"));
  EXPECT_THAT(Tree(dir / "from-link"), IsEmpty());
  // A missing source leaves the empty destination folder.
  service::copyDir(dir / "missing", dir / "from-missing");
  EXPECT_TRUE(fs::is_directory(dir / "from-missing"));
  EXPECT_THAT(Tree(dir / "from-missing"), IsEmpty());
}

TEST(CopyDir, UnreadableFileBecomesEmpty) {
  ScratchDir dir;
  dir.Write("src/a.txt", "alpha");
  std::string secret = dir.Write("src/b.secret", "hidden");
  dir.Write("src/c.txt", "gamma");
  ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
  {
    // The override is turned off inside the scope, so chmod 0 really blocks reading; the assertion
    // on the next line proves it.
    ScopedNoReadOverride no_override;
    ASSERT_LT(::open(secret.c_str(), O_RDONLY), 0) << "file still readable";
    service::copyDir(dir / "src", dir / "dst");
  }
  // The unreadable file still appears, empty, and the files around it are copied.
  EXPECT_THAT(Tree(dir / "dst"),
              ElementsAre("f a.txt=alpha", "f b.secret=", "f c.txt=gamma"));
}

TEST(CopyDir, UnreadableFolderStopsTheWalk) {
  ScratchDir dir;
  dir.Write("src/a.txt", "alpha");
  dir.Write("src/m/k.txt", "kappa");
  std::string locked = dir.Write("src/m/n/inside.txt", "nu");
  dir.Write("src/m/p.txt", "pi");
  dir.Write("src/z.txt", "zeta");
  std::string folder = dir / "src/m/n";
  ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
  {
    ScopedNoReadOverride no_override;
    ASSERT_LT(::open(locked.c_str(), O_RDONLY), 0) << "folder still readable";
    // The expectation below shows the walk stops at the unreadable folder: the entries met after
    // it in the walk, m/p.txt and z.txt, are not copied.
    service::copyDir(dir / "src", dir / "dst");
  }
  // Before the locked folder in the walk: copied; the folder itself and all
  // after it: not.
  EXPECT_THAT(Tree(dir / "dst"),
              ElementsAre("d m", "f a.txt=alpha", "f m/k.txt=kappa"));
}

TEST(CopyDir, DestinationInsideSourceIsNotCopiedIntoItself) {
  ScratchDir dir;
  dir.Write("ws/log.txt", "log");
  dir.Mkdir("ws/cache");
  // The copy holds cache as an empty folder, but not cache/copy itself, so it never copies into
  // itself.
  service::copyDir(dir / "ws", dir / "ws/cache/copy");
  EXPECT_THAT(Tree(dir / "ws/cache/copy"),
              ElementsAre("d cache", "f log.txt=log"));
}

// FIFOs, sockets and devices in the tree, also behind links, stay out; the
// caller is told of each, with the path as the walk met it.
TEST(CopyDir, SpecialFilesInTheTreeAreLeftOut) {
  ScratchDir dir;
  dir.Write("src/a.txt", "alpha");
  const std::string sub = dir.Mkdir("src/sub");
  testing_support::MakeSpecialFiles(sub);
  fs::create_symlink("sub/pipe", dir / "src/to-pipe");
  fs::create_symlink("/dev/urandom", dir / "src/to-urandom");
  std::vector<std::string> told;
  // The trailing slash on src is given on purpose. The paths told are dir/src/ joined with the
  // entry's relative path, as the walk met them, with links named by their own path.
  service::copyDir(dir / "src/", dir / "dst",
                   [&](const std::string& path, const platform::Error& why) {
                     told.push_back(path + " | " + why.text());
                   });
  EXPECT_THAT(Tree(dir / "dst"), ElementsAre("d sub", "f a.txt=alpha"));
  auto line = [&](const std::string& rel, const char* kind) {
    const std::string path = dir / ("src/" + rel);
    return path + " | stat " + path + ": not a regular file or folder (" +
           kind + ")";
  };
  EXPECT_THAT(
      told,
      ElementsAre(line("sub/pipe", "FIFO"), line("sub/sock", "socket"),
                  line("sub/zero", "character device"), line("to-pipe", "FIFO"),
                  line("to-urandom", "character device")));
}

// The copy that staging makes where a hard link cannot be: a new file with the
// source's content, permission bits and times; never over an existing name,
// never of a FIFO or device.
TEST(CopyIntoNewFile, StandsForTheFileAsAHardLinkWould) {
  ScratchDir dir;
  const std::string content = Pattern((1 << 20) + 77);
  const std::string src = dir.Write("src", content);
  ASSERT_EQ(::chmod(src.c_str(), 0604), 0);
  // Distinct access and modification times; only the modification time is checked, down to the
  // nanosecond.
  const timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  fs::create_symlink("src", dir / "link");
  // Through the link, the target's content is copied into a new regular file, not a link.
  ASSERT_TRUE(service::CopyIntoNewFile(dir / "link", dir / "copy").ok());
  EXPECT_EQ(ReadFile(dir / "copy"), content);
  struct stat st;
  ASSERT_EQ(::lstat((dir / "copy").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);

  // An existing name is never written over.
  dir.Write("taken", "keep");
  EXPECT_FALSE(service::CopyIntoNewFile(src, dir / "taken").ok());
  EXPECT_EQ(ReadFile(dir / "taken"), "keep");
  testing_support::MakeSpecialFiles(dir.path());
  for (const char* special : {"pipe", "sock", "zero"}) {
    platform::Error err =
        service::CopyIntoNewFile(dir / special, dir / "special-copy");
    EXPECT_THAT(err.text(), testing::HasSubstr("not a regular file or folder"))
        << special;
    EXPECT_FALSE(fs::exists(dir / "special-copy")) << special;
  }
  EXPECT_FALSE(service::CopyIntoNewFile(dir / "missing", dir / "c2").ok());
  EXPECT_FALSE(fs::exists(dir / "c2"));
}

}  // namespace
