#include "service/collection/file_copy.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Every entry under `root`, sorted: "d rel" for a folder, "f rel=content" for a
// regular file, "? rel" for anything else.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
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
  std::sort(out.begin(), out.end());
  return out;
}

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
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
  LogCapture log;
  for (const Case& c : cases)
    EXPECT_EQ(service::fileExists(dir / c.rel), c.want) << c.rel;
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(FileExists, LookupFailureIsLogged) {
  ScratchDir dir;
  std::string path = dir.Write("file", "x") + "/below";
  LogCapture log;
  EXPECT_FALSE(service::fileExists(path));
  EXPECT_THAT(log.lines(),
              ElementsAre(StartsWith("[W] Check file " + path + " failed: ")));
}

TEST(CopyFile, CopiesWholeContentLargerThanTheBuffer) {
  ScratchDir dir;
  std::string content = Pattern((3 << 20) + 12345);
  std::string src = dir.Write("src", content);
  EXPECT_TRUE(service::copyFile(src, dir / "dst").ok());
  EXPECT_EQ(ReadFile(dir / "dst"), content);
  EXPECT_EQ(ModeOf(dir / "dst") & 07777, 0666 & ~Umask());
}

TEST(CopyFile, EmptiesLongerDestinationAndKeepsItsMode) {
  ScratchDir dir;
  std::string src = dir.Write("src", "short");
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
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(CopyFile, PipeSourceDoesNotBlock) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // A writer that never writes: a blocking read would wait forever.
  int writer_side = ::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer_side, 0);
  EXPECT_FALSE(service::copyFile(dir / "fifo", dir / "dst").ok());
  EXPECT_EQ(ReadFile(dir / "dst"), "");
  ::close(writer_side);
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

  service::copyDir(dir / "src", dir / "dst");
  ::close(writer_side);

  EXPECT_THAT(Tree(dir / "dst"),
              ElementsAre("d empty", "d sub", "d sub/deeper", "f a.txt=alpha",
                          "f link-dangling=", "f link-file=target",
                          "f link-folder=", "f pipe=", "f sub/b.txt=beta",
                          "f sub/deeper/c.txt=gamma"));
  mode_t umask = Umask();
  EXPECT_EQ(ModeOf(dir / "dst/a.txt") & 0777, 0640 & ~umask);
  EXPECT_EQ(ModeOf(dir / "dst/link-file") & 0777, 0777 & ~umask);
  EXPECT_EQ(ModeOf(dir / "dst/sub") & 0777, 0777 & ~umask);
}

TEST(CopyDir, OverwritesExistingFilesWhole) {
  ScratchDir dir;
  dir.Write("src/a.txt", "new");
  dir.Write("dst/a.txt", "old and much longer");
  dir.Write("dst/stale.txt", "stays");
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
    ScopedNoReadOverride no_override;
    ASSERT_LT(::open(secret.c_str(), O_RDONLY), 0) << "file still readable";
    service::copyDir(dir / "src", dir / "dst");
  }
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
  service::copyDir(dir / "ws", dir / "ws/cache/copy");
  EXPECT_THAT(Tree(dir / "ws/cache/copy"),
              ElementsAre("d cache", "f log.txt=log"));
}

TEST(CopyDir, SocketInTreeBecomesEmptyFile) {
  ScratchDir dir;
  dir.Write("src/a.txt", "alpha");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = dir / "src/sock";
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  sock.copy(addr.sun_path, sock.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  service::copyDir(dir / "src", dir / "dst");
  ::close(s);
  EXPECT_THAT(Tree(dir / "dst"), ElementsAre("f a.txt=alpha", "f sock="));
}

}  // namespace
