#pragma once
// Helpers of the archive builder and pipeline tests, whose private temp tree is
// a ScratchDir (support/scratch.h): an executable folder of the tree's own (so
// <exe>/../env/7zip/7zzs is the test's archiver), workspaces and the entry
// names of a real archive. Log lines are captured with LogCapture
// (support/scratch.h).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_test_hooks.h"
#include "support/scratch.h"

namespace testing_support {

// Writes `content` to `path`, creating missing parent folders.
void WriteFile(const std::string& path, const std::string& content);
// Creates `path` and missing parents.
void MakeDirs(const std::string& path);
bool PathExists(const std::string& path);  // without following a final link

// Makes, in the existing folder `folder`, the FIFO "pipe", the Unix socket
// "sock" and the character device "zero" (the kernel's /dev/zero, as `mknod c 1
// 5` makes it): entries that an archiver opening them would wait on forever or
// read without end. A process without the right to make device nodes (not
// root) makes "zero" a link to /dev/zero, which a lookup that follows links
// finds the same device. ADD_FAILURE when one cannot be made.
void MakeSpecialFiles(const std::string& folder);

// An archiver script for InstallArchiver: Debian's 7-Zip with a time limit, so
// that an archiver held by what it was given (a scan that never ends, an open
// that waits for a FIFO's writer, /dev/zero) fails the build instead of
// hanging the test. Killed outright: 7-Zip catches SIGTERM, and one that waits
// in open() never sees it.
inline constexpr char kBoundedArchiver[] =
    "#!/bin/bash\nexec timeout -s KILL 60 /usr/bin/7zz \"$@\"\n";

// Points the executable folder at <root>/server (conf::SetProgramPath) and,
// unless `archiver_script` is empty, writes it as the executable
// <root>/env/7zip/7zzs. With `real_archiver` true the archiver is a link to
// /usr/bin/7zz instead.
void InstallArchiver(const std::string& root,
                     const std::string& archiver_script,
                     bool real_archiver = false);

// The entry names of an archive as `7zz l -slt` lists them, sorted; empty when
// it cannot be listed.
std::vector<std::string> ListArchive(const std::string& archive);

// The content of the entry `entry` of `archive` as Debian's 7-Zip extracts it;
// "" when it has none.
std::string ExtractEntry(const std::string& archive, const std::string& entry);

// While it lives, renames each `from` over its `to` (in order) as soon as the
// archiver "7zzs" is started to create an archive, once: between staging and
// the archiver's first read. A failed rename is a test failure.
class SwapAtArchiverStart {
 public:
  explicit SwapAtArchiverStart(
      std::vector<std::pair<std::string, std::string>> from_to);
  // True once the renames were made.
  bool done() const { return done_; }

 private:
  std::vector<std::pair<std::string, std::string>> from_to_;
  bool done_ = false;
  platform::ScopedSpawnHook hook_;
};

// Opens `file` as the shared database handle with the service's tables. False
// on failure.
bool OpenTestDb(const std::string& file);

}  // namespace testing_support
