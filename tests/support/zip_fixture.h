#pragma once
// ZIP archives for tests, written and read with libzip.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct ZipEntry {
  std::string name;  // a name ending in "/" gives a folder entry
  std::string content;
  bool stored = false;  // written without compression
};

// Writes `entries` as a ZIP archive at `path`, in order, each with a
// modification time, unix permissions 0640, and a comment on the first
// entry. Fails the calling test when libzip refuses.
void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries);

struct ReadZipEntry {
  std::string name;
  std::string content;
  std::uint16_t method = 0;  // ZIP_CM_STORE, ZIP_CM_DEFLATE, ...
  bool operator==(const ReadZipEntry&) const = default;
};

// The entries of the archive at `path` in central-directory order, names as
// stored. Empty (and a failed expectation) when it cannot be opened.
std::vector<ReadZipEntry> ReadZip(const std::string& path);

}  // namespace testing_support
