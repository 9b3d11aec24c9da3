/*
 * Tests the platform file helpers against real files in a scratch directory: UniqueFd ownership
 * and close reporting, WriteAll through files and a pipe slower than the writer, ReadFile's
 * content and its three error wordings, MakeDirAll's levels, modes, failures and concurrent
 * callers, and RemoveAll's handling of links. Small helpers check descriptor liveness, folder type
 * and permission bits through fcntl and stat. ScopedUmask sets the process umask for one test and
 * restores it when the scope ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/scratch.h"

namespace {

using platform::DirMode;
using platform::FileErrorText;
using platform::UniqueFd;
using testing_support::ReadFile;
using testing_support::ScopedNoReadOverride;
using testing_support::ScratchDir;

// F_GETFD fails with EBADF on a closed number, so -1 means nothing is open there.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t PermissionsOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back; the mask is process-wide, so
  // every thread sees it while in scope.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Content with every byte value, NULs among them, longer than one read.
std::string BinaryText(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return text;
}

TEST(UniqueFdTest, OwnsExactlyOneDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    // A moved-from UniqueFd holds nothing, so only b will close fds[0].
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(fds[0])) << "a move must not close";
    c.Reset(fds[1]);
    EXPECT_FALSE(IsOpen(fds[0])) << "Reset closes what was held";
    // Release hands the number out without closing it, leaving c empty so its destructor closes
    // nothing.
    EXPECT_EQ(c.Release(), fds[1]);
    EXPECT_FALSE(c.valid());
  }
  EXPECT_TRUE(IsOpen(fds[1])) << "a released descriptor stays open";
  { UniqueFd last(fds[1]); }
  EXPECT_FALSE(IsOpen(fds[1])) << "the destructor closes";
}

TEST(UniqueFdTest, CloseReportsWhatCloseSays) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  UniqueFd open(fds[0]);
  EXPECT_TRUE(open.Close("/p").ok());
  EXPECT_FALSE(open.valid());
  EXPECT_FALSE(IsOpen(fds[0]));
  EXPECT_TRUE(open.Close("/p").ok()) << "nothing held is success";

  // 1 << 20 is 1048576; close fails with EBADF, and the text joins "close", the path and strerror.
  UniqueFd bad(1 << 20);  // a number no descriptor has
  EXPECT_EQ(bad.Close("/x/y").text(), "close /x/y: Bad file descriptor");
  // Even a failed close leaves the object empty.
  EXPECT_FALSE(bad.valid());
}

TEST(WriteAllTest, WritesEverythingOrSaysWhy) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"short", "one line\n"},
      {"several reads long, with NULs", BinaryText(300 * 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path for each case; O_TRUNC clears what the previous case wrote.
    const std::string path = dir / "out";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(platform::WriteAll(fd.get(), c.text).ok());
    EXPECT_TRUE(fd.Close(path).ok());
    EXPECT_EQ(ReadFile(path), c.text);
  }

  // Through a pipe, whose buffer is far smaller than the text: each write
  // takes only part of it while the reader drains.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Both ends are owned, so they are closed even when an assertion ends the test early.
  UniqueFd in(fds[0]), out(fds[1]);
  const std::string big = BinaryText(1 << 20);
  std::string got;
  // The reader only stops when read returns 0, which needs out to be closed; reading concurrently
  // is what lets WriteAll get through a 1 MiB text.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(in.get(), buf, sizeof buf)) > 0) got.append(buf, n);
  });
  platform::Error err = platform::WriteAll(out.get(), big);
  // Closing the write end gives the reader its end of file; joining first would hang.
  out.Reset();
  reader.join();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(got, big);

  const std::string file = dir.Write("ro", "kept");
  UniqueFd read_only(::open(file.c_str(), O_RDONLY));
  // A read-only descriptor fails write with EBADF; WriteAll's text is the bare reason with no
  // path, and the file stays unchanged.
  EXPECT_EQ(platform::WriteAll(read_only.get(), "x").text(),
            "Bad file descriptor");
  EXPECT_EQ(ReadFile(file), "kept");
}

TEST(ReadFileTest, ReadsTheWholeFileOrSaysWhy) {
  ScratchDir dir;
  const std::string empty = dir.Write("empty", "");
  const std::string big_text = BinaryText(200 * 1024 + 3);
  const std::string big = dir.Write("big", big_text);
  const std::string missing = dir / "missing";
  const std::string folder = dir.Mkdir("folder");
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    // Selects the error wording: kOpAndPath names the failing step and the path, kPath only the
    // path, kReason neither.
    FileErrorText wording;
    std::string want;  // the content, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {empty, FileErrorText::kOpAndPath, "", true},
      {big, FileErrorText::kOpAndPath, big_text, true},
      {missing, FileErrorText::kOpAndPath,
       "open " + missing + ": No such file or directory", false},
      {missing, FileErrorText::kPath, missing + ": No such file or directory",
       false},
      {folder, FileErrorText::kOpAndPath, "read " + folder + ": Is a directory",
       false},
      {folder, FileErrorText::kPath, folder + ": Is a directory", false},
      {folder, FileErrorText::kReason, "Is a directory", false},
      {missing, FileErrorText::kReason, "No such file or directory", false},
      // Refused at once, never waited for, whether a writer comes or not.
      {fifo, FileErrorText::kOpAndPath, "read " + fifo + ": not a regular file",
       false},
      {fifo, FileErrorText::kPath, fifo + ": not a regular file", false},
      {fifo, FileErrorText::kReason, "not a regular file", false},
      // /dev/zero would never end.
      {"/dev/zero", FileErrorText::kPath, "/dev/zero: not a regular file",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    platform::Result<std::string> got = platform::ReadFile(c.path, c.wording);
    // ASSERT ends the test before got is dereferenced when the outcome differs from the expected
    // one.
    ASSERT_EQ(got.ok(), c.ok) << got.error().text();
    // One comparison serves both outcomes: the content on success, the error text on failure.
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want);
  }
}

TEST(MakeDirAllTest, MakesTheMissingLevels) {
  ScratchDir dir;
  const std::string existing = dir.Mkdir("has");
  dir.Write("has/file", "x");
  // A link to an existing folder must count as a level already present.
  ASSERT_EQ(::symlink(existing.c_str(), (dir / "link").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> folders_after;
  };
  const std::vector<Case> cases = {
      {"already a folder", existing, {existing}},
      {"a link to a folder", dir / "link", {dir / "link"}},
      {"one level", dir / "one", {dir / "one"}},
      {"several levels",
       dir / "a/b/c",
       {dir / "a", dir / "a/b", dir / "a/b/c"}},
      {"under an existing folder", dir / "has/new", {dir / "has/new"}},
      {"trailing slash", dir / "s/v/", {dir / "s", dir / "s/v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error err = platform::MakeDirAll(c.path, 0777);
    EXPECT_TRUE(err.ok()) << err.text();
    for (const std::string& f : c.folders_after) EXPECT_TRUE(IsFolder(f)) << f;
  }
  EXPECT_EQ(ReadFile(dir / "has/file"), "x") << "an existing folder is kept";
}

TEST(MakeDirAllTest, NamesTheLevelThatFailed) {
  ScratchDir dir;
  const std::string file = dir.Write("file", "x");
  const std::string locked = dir.Mkdir("locked");
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  // Stays in force for the whole test, so the probe and every case below run under it.
  ScopedNoReadOverride bind_permissions;  // root too must obey 0555
  struct Case {
    const char* name;
    std::string path;
    std::string level;
    int errnum;
  };
  std::vector<Case> cases = {
      {"the path is a file", file, file, ENOTDIR},
      {"a parent is a file", file + "/a/b", file, ENOTDIR},
  };
  // Where the permission bits cannot be made to bind, there is no such case.
  const std::string probe = locked + "/probe";
  // If mkdir succeeds inside a 0555 folder, permissions do not bind here, so the EACCES case is
  // left out and the probe is removed at once.
  if (::mkdir(probe.c_str(), 0777) == 0) {
    ::rmdir(probe.c_str());
  } else {
    // The failing level is the first missing one, locked/a, not the full path.
    cases.push_back({"a parent that may not be written", locked + "/a/b",
                     locked + "/a", EACCES});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // MakeDirLevels gives back which level failed and its errno; MakeDirAll's text is built from
    // the same pair.
    auto failure = platform::MakeDirLevels(c.path, 0777);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->level, c.level);
    EXPECT_EQ(failure->errnum, c.errnum);
    EXPECT_EQ(platform::MakeDirAll(c.path, 0777).text(),
              "mkdir " + c.level + ": " + std::strerror(c.errnum));
  }
  EXPECT_EQ(ReadFile(file), "x") << "what is in the way is left alone";
}

TEST(MakeDirAllTest, ModeOfTheNewLevels) {
  ScratchDir dir;
  const std::string existing = dir.Mkdir("old");
  ASSERT_EQ(::chmod(existing.c_str(), 0700), 0);
  ScopedUmask umask(027);
  struct Case {
    const char* name;
    DirMode how;
    mode_t mode;
    mode_t want;
  };
  // With umask 027, kLessUmask turns 0777 into 0750, while kExact applies 0775 unchanged, and this
  // holds for every new level.
  const std::vector<Case> cases = {
      {"umask applies", DirMode::kLessUmask, 0777, 0750},
      {"exact mode", DirMode::kExact, 0775, 0775},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes two new levels under old, whose 0700 must survive.
    const std::string top = existing + "/" + c.name;
    ASSERT_TRUE(platform::MakeDirAll(top + "/inner", c.mode, c.how).ok());
    EXPECT_EQ(PermissionsOf(top), c.want);
    EXPECT_EQ(PermissionsOf(top + "/inner"), c.want);
    EXPECT_EQ(PermissionsOf(existing), 0700u) << "an existing level is kept";
  }
}

TEST(MakeDirAllTest, ConcurrentCreatorsAllSucceed) {
  ScratchDir dir;
  const std::string target = dir / "x/y/z/w";
  std::vector<std::thread> threads;
  // One slot per thread, each written only by its own thread, so no lock is needed.
  std::vector<std::string> errors(8);
  for (std::string& error : errors) {
    // Eight threads race to create the same four levels; a level another thread made first must
    // not count as a failure.
    threads.emplace_back(
        [&] { error = platform::MakeDirAll(target, 0777).text(); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  EXPECT_TRUE(IsFolder(target));
}

TEST(RemoveAllTest, RemovesTheTreeButNothingALinkPointsAt) {
  ScratchDir dir;
  const std::string outside = dir.Mkdir("outside");
  const std::string kept = dir.Write("outside/kept.txt", "kept");
  const std::string tree = dir.Mkdir("tree");
  dir.Write("tree/a/b/deep.txt", "x");
  // A symlink inside the tree leads outside it; removal must unlink the link without descending
  // into it.
  ASSERT_EQ(::symlink(outside.c_str(), (dir / "tree/a/to_outside").c_str()), 0);
  // A hard link shares kept.txt's content; unlinking it leaves the outside name and its content
  // intact.
  ASSERT_EQ(::link(kept.c_str(), (dir / "tree/hard.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "tree/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dir / "link_to_outside").c_str()), 0);

  platform::Error err = platform::RemoveAll(tree);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(::access(tree.c_str(), F_OK), -1);
  // A link named as the path loses only the link.
  err = platform::RemoveAll(dir / "link_to_outside");
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(ReadFile(kept), "kept");
  EXPECT_TRUE(IsFolder(outside));

  err = platform::RemoveAll(tree);
  EXPECT_TRUE(err.ok()) << "a missing path is no error: " << err.text();
  const std::string under_file = kept + "/x";
  err = platform::RemoveAll(under_file);
  // A path under a regular file fails with ENOTDIR, reported with the unlinkat step and the path.
  EXPECT_EQ(err.text(), "unlinkat " + under_file + ": Not a directory");
}

}  // namespace
