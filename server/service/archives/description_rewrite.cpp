#include "service/archives/description_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <type_traits>

#include "conf/config.h"
#include "conf/log.h"
#include "platform/clock.h"
#include "platform/descriptors.h"
#include "platform/error.h"
#include "platform/fields.h"
#include "platform/files.h"
#include "platform/gate.h"
#include "platform/path.h"
#include "platform/timefmt.h"
#include "service/archives/zip_output.h"

namespace service {
namespace {

// "yyyyMMddHHmmss.SSS.zip" of the local time now.
std::string NewArchiveName() {
  const platform::CivilTime c =
      platform::ToCivilLocal(platform::GetClock().Now());
  char text[32];
  std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d.%03d.zip", c.year,
                c.month, c.day, c.hour, c.minute, c.second, c.nanos / 1000000);
  return text;
}

// The fresh description: "<field>: <value>\n" for every field of the record,
// in field order.
std::string DescriptionText(const type_def::ReportModel& record) {
  std::string text;
  platform::ForEachField<type_def::ReportModel>([&](const auto& field) {
    text += field.name;
    text += ": ";
    const auto& value = field.Get(record);
    if constexpr (std::is_integral_v<std::decay_t<decltype(value)>>) {
      text += std::to_string(value);
    } else {
      text += value;
    }
    text += '\n';
  });
  return text;
}

// One of the three per-entry lines that go to standard output, not the log.
void PrintFailure(std::string_view label, std::string_view failure) {
  std::string line(label);
  line += ' ';
  line += failure;
  line += '\n';
  // Nothing useful can be done when standard output itself fails.
  (void)platform::WriteAll(STDOUT_FILENO, line);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Opens the old archive read-only. The file is opened without blocking and
// must be a regular file, so that a FIFO or a device under the archive's name
// cannot stall the worker.
platform::Result<zip_t*> OpenOldArchive(const std::string& path) {
  platform::UniqueFd fd(
      platform::OpenFd(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    return platform::Error::FromErrno("open " + path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return platform::Error::FromErrno("stat " + path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    return platform::Error::Msg("open " + path + ": not a regular file");
  }
  int code = 0;
  zip_t* archive = zip_fdopen(fd.get(), 0, &code);
  if (archive == nullptr) return platform::Error::Msg(ZipErrorText(code));
  fd.Release();  // the archive owns it now
  return archive;
}

// Streams one entry of the old archive into the new one while libzip writes
// the new archive. A read failure is printed as "Copy file failed: " and ends
// the entry's data there, so the entry keeps what was copied before it.
struct CopiedEntry {
  zip_t* from = nullptr;
  zip_uint64_t index = 0;
  zip_uint64_t size = 0;  // as the old directory states it
  zip_file_t* file = nullptr;
  bool done = false;
  zip_error_t error;
};

void CloseEntry(CopiedEntry& e) {
  if (e.file != nullptr) {
    // A checksum failure was reported by the read that met it.
    (void)zip_fclose(e.file);
    e.file = nullptr;
  }
}

zip_int64_t CopiedEntryCallback(void* state, void* data, zip_uint64_t len,
                                zip_source_cmd_t cmd) {
  CopiedEntry& e = *static_cast<CopiedEntry*>(state);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    case ZIP_SOURCE_OPEN:
      CloseEntry(e);
      e.done = false;
      e.file = zip_fopen_index(e.from, e.index, 0);
      if (e.file == nullptr) {
        PrintFailure("Copy file failed:", zip_strerror(e.from));
        e.done = true;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      if (e.done) return 0;
      zip_int64_t n = zip_fread(e.file, data, len);
      if (n < 0) {
        PrintFailure("Copy file failed:", zip_file_strerror(e.file));
        e.done = true;
        return 0;
      }
      if (n == 0) e.done = true;
      // Inflating and deflating a large entry is long work: let the rest of
      // the service run in between blocks.
      platform::GateYield();
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      CloseEntry(e);
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &e.error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      // The size lets libzip leave out a ZIP64 extra for ordinary entries;
      // what is written records the bytes actually copied.
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      st->size = e.size;
      st->mtime = 0;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&e.error, data, len);
    case ZIP_SOURCE_FREE:
      CloseEntry(e);
      zip_error_fini(&e.error);
      delete &e;
      return 0;
    default:
      zip_error_set(&e.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zip_source_t* NewCopiedEntry(zip_t* to, zip_t* from, zip_uint64_t index,
                             zip_uint64_t size) {
  auto* entry = new CopiedEntry;
  entry->from = from;
  entry->index = index;
  entry->size = size;
  zip_error_init(&entry->error);
  zip_source_t* src = zip_source_function(to, CopiedEntryCallback, entry);
  if (src == nullptr) {
    zip_error_fini(&entry->error);
    delete entry;
  }
  return src;
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// The new archive being assembled. Entries are added under their own name,
// or under a stand-in of the same length when the name is already taken
// (libzip refuses duplicates); the stand-ins are put back by
// PatchZipEntryHeaders once libzip has written the file.
class NewArchive {
 public:
  explicit NewArchive(zip_t* archive) : archive_(archive) {}

  zip_t* get() const { return archive_.get(); }
  zip_t* release() { return archive_.release(); }

  // Adds `source` as the entry `name` (a folder entry, without content, when
  // it ends in "/"). Takes `source` in every case; on failure gives the
  // failure text.
  platform::Error Add(const std::string& name, zip_source_t* source) {
    std::string stored = name;
    if (taken_.contains(name)) {
      auto stand_in = detail::StandInName(name, taken_);
      if (!stand_in) {
        zip_source_free(source);
        return platform::Error::Msg(ZipErrorText(ZIP_ER_EXISTS));
      }
      stored = *stand_in;
    }
    zip_t* za = archive_.get();
    const bool folder = stored.ends_with('/');
    zip_int64_t index;
    if (folder) {
      zip_source_free(source);
      index = zip_dir_add(za, stored.c_str(), ZIP_FL_ENC_GUESS);
    } else {
      index = zip_file_add(za, stored.c_str(), source, ZIP_FL_ENC_GUESS);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) return platform::Error::Msg(zip_strerror(za));
    const auto idx = static_cast<zip_uint64_t>(index);
    // Stored folders, deflated files, and nothing of a host system: no
    // permissions, as a plain DOS entry.
    if (zip_set_file_compression(
            za, idx, folder ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_DOS, 0) != 0) {
      platform::Error error = platform::Error::Msg(zip_strerror(za));
      (void)zip_delete(za, idx);  // frees the entry's source
      return error;
    }
    taken_.insert(stored);
    if (stored != name) real_names_[stored] = name;
    return {};
  }

  // Keeps `text` alive until the archive is written and returns a source of
  // it.
  zip_source_t* TextSource(std::string text) {
    const std::string& kept = texts_.emplace_back(std::move(text));
    return zip_source_buffer(archive_.get(), kept.data(), kept.size(), 0);
  }

  const std::map<std::string, std::string>& real_names() const {
    return real_names_;
  }

 private:
  ZipPtr archive_;
  std::set<std::string> taken_;
  std::map<std::string, std::string> real_names_;
  std::deque<std::string> texts_;
};

}  // namespace

std::string UpdateDescription(const type_def::ReportModel& record) {
  const std::string entry_name = "description_" + record.EventId + ".txt";
  const std::string fresh_name = record.EventId + "/" + entry_name;
  const std::string new_path =
      platform::JoinPath({conf::ReportFolder(), NewArchiveName()});

  if (record.Status != type_def::ReportStatusCompressed ||
      !FileExists(record.FilePath)) {
    return new_path;
  }

  auto opened = OpenOldArchive(record.FilePath);
  if (!opened.ok()) {
    conf::LogError("Failed to open compressed file: ", opened.error());
    return "";
  }
  // Read lazily while the new archive is written, so it stays open until
  // then.
  ZipPtr old_archive(*opened);

  platform::UniqueFd out(platform::OpenFd(
      new_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) {
    const int err = errno;
    conf::LogError("Unable to create a new ZIP file:",
                   platform::Error::FromErrno("open " + new_path, err));
    return "";
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = detail::NewFdZipTarget(out.get(), &error);
  zip_t* za = target == nullptr
                  ? nullptr
                  : zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (za == nullptr) {
    if (target != nullptr) zip_source_free(target);
    conf::LogError("Unable to create a new ZIP file:",
                   platform::Error::Msg(zip_error_strerror(&error)));
    zip_error_fini(&error);
    return "";
  }
  zip_error_fini(&error);
  NewArchive archive(za);

  zip_t* from = old_archive.get();
  const zip_int64_t count = zip_get_num_entries(from, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(from, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) {
      PrintFailure("fail to open file:", zip_strerror(from));
      continue;
    }
    const std::string name(raw);
    if (name.find(entry_name) != std::string::npos) {
      zip_source_t* text = archive.TextSource(DescriptionText(record));
      platform::Error added = text == nullptr
                                  ? platform::Error::Msg(zip_strerror(za))
                                  : archive.Add(fresh_name, text);
      if (!added.ok()) {
        conf::LogError("Failed to modify file content:", added);
      }
      continue;
    }
    // Opened here to find an entry that cannot be read at all; its data is
    // read again while the archive is written.
    zip_file_t* probe = zip_fopen_index(from, index, 0);
    if (probe == nullptr) {
      PrintFailure("fail to open file:", zip_strerror(from));
      continue;
    }
    (void)zip_fclose(probe);
    zip_stat_t st;
    zip_stat_init(&st);
    zip_uint64_t size = 0;
    if (zip_stat_index(from, index, 0, &st) == 0 &&
        (st.valid & ZIP_STAT_SIZE)) {
      size = st.size;
    }
    zip_source_t* data = NewCopiedEntry(za, from, index, size);
    platform::Error added = data == nullptr
                                ? platform::Error::Msg(zip_strerror(za))
                                : archive.Add(name, data);
    if (!added.ok()) {
      PrintFailure("fail to write to file:", added.text());
    }
  }

  // Writes the whole archive: the copied entries are read from the old
  // archive here.
  if (zip_close(archive.get()) != 0) {
    return "";
  }
  archive.release();
  if (!detail::PatchZipEntryHeaders(out.get(), archive.real_names()).ok()) {
    return "";
  }
  if (!out.Close(new_path).ok()) return "";
  return new_path;
}

}  // namespace service
