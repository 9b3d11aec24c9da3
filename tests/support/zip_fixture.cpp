/*
 * Writes test ZIP archives with libzip, setting attributes, times and a comment on every entry so
 * that output is repeatable. It also reads an archive back as name, content and compression
 * method, for tests to compare.
 */
#include "support/zip_fixture.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <deque>

namespace testing_support {

void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // As in any gtest ASSERT, a failure returns from MakeZip only; the calling test keeps running
  // unless it checks for fatal failures.
  ASSERT_NE(za, nullptr) << code;
  // A deque keeps earlier strings in place as it grows, so each buffer pointer handed to libzip
  // stays valid until zip_close.
  std::deque<std::string> keep;  // libzip reads the buffers at zip_close
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with('/')) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      const std::string& data = keep.emplace_back(e.content);
      zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    }
    ASSERT_GE(idx, 0) << zip_strerror(za);
    auto i = static_cast<zip_uint64_t>(idx);
    zip_set_file_compression(za, i, e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                             0);
    // For ZIP_OPSYS_UNIX the upper 16 bits of the external attributes hold the unix mode: a
    // regular file with permissions 0640.
    zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 0100640u << 16);
    zip_file_set_mtime(za, i, 1709647629, 0);
    // Only the entry at index 0 gets the comment.
    if (i == 0) zip_file_set_comment(za, i, "old comment", 11, 0);
  }
  // zip_close is the point where the archive is written and the kept buffers are read.
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

std::vector<ReadZipEntry> ReadZip(const std::string& path) {
  std::vector<ReadZipEntry> out;
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(za, nullptr) << path << " code " << code;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(za, idx, ZIP_FL_ENC_RAW, &st);
    ReadZipEntry e{zip_get_name(za, idx, ZIP_FL_ENC_RAW), "", st.comp_method};
    zip_file_t* f = zip_fopen_index(za, idx, 0);
    EXPECT_NE(f, nullptr) << e.name;
    char buf[4096];
    zip_int64_t n;
    // When the entry cannot be opened, the loop does not run and the entry is still listed, with
    // empty content.
    while (f != nullptr && (n = zip_fread(f, buf, sizeof(buf))) > 0) {
      e.content.append(buf, static_cast<std::size_t>(n));
    }
    if (f != nullptr) zip_fclose(f);
    out.push_back(e);
  }
  // The archive was opened read-only, so it is closed without writing anything.
  zip_discard(za);
  return out;
}

}  // namespace testing_support
