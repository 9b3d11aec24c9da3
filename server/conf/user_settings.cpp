#include "conf/user_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "conf/config.h"
#include "conf/log.h"
#include "platform/files.h"
#include "platform/gate.h"
#include "platform/path.h"
#include "platform/text.h"

namespace conf {

UserSettingsRecord UserSettings;

type_def::UserSetting UserSettingsRecord::Snapshot() const {
  std::lock_guard lock(mu_);
  return s_;
}

void UserSettingsRecord::Replace(const type_def::UserSetting& s) {
  std::lock_guard lock(mu_);
  s_ = s;
}

#define SKARVEL_SETTING(Type, Table, Name)     \
  Type UserSettingsRecord::Name() const {      \
    std::lock_guard lock(mu_);                 \
    return s_.Table.Name;                      \
  }                                            \
  void UserSettingsRecord::Set##Name(Type v) { \
    std::lock_guard lock(mu_);                 \
    s_.Table.Name = std::move(v);              \
  }

SKARVEL_SETTING(std::string, Report, CompressedFileFormat)
SKARVEL_SETTING(std::int64_t, Report, CompressionLevel)
SKARVEL_SETTING(std::int64_t, Report, DBMaxNumber)
SKARVEL_SETTING(std::int64_t, Report, DBMaxDay)
SKARVEL_SETTING(std::int64_t, Report, FileMaxNumber)
SKARVEL_SETTING(std::int64_t, Report, FileMaxDay)
SKARVEL_SETTING(std::string, Issue, UserName)
SKARVEL_SETTING(bool, Issue, AutoUpload)

#undef SKARVEL_SETTING

namespace {

using platform::Error;

Error WriteWholeFile(const std::string& path, const std::string& text) {
  // Non-blocking, so a FIFO in the file's place fails (ENXIO without a
  // reader) instead of holding the save, and every later one, for ever.
  platform::UniqueFd fd(::open(
      path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK,
      0644));
  if (!fd.valid()) return Error::FromErrno("open " + path, errno);
  if (Error err = platform::WriteAll(fd.get(), text); !err.ok())
    return Error::Msg("write " + path + ": " + err.text());
  return fd.Close(path);
}

// The record's text form for a log line. The user name comes from a request
// or the file: a line break in it must not end the line and forge another.
std::string RecordText(const type_def::UserSetting& s) {
  return platform::EscapeControlChars(platform::FormatMessage("%+v", &s));
}

}  // namespace

std::string UserSettingsFilePath() {
  return platform::JoinPath({VandryWsPath(), "/config", "skarvel.conf"});
}

void LoadUserSettings() {
  const std::string path = UserSettingsFilePath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // A folder that cannot be made shows up at the next file step.
    (void)platform::MakeDirAll(platform::DirName(path), 0755);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }

  platform::Result<std::string> text = platform::ReadFile(path);
  platform::Result<type_def::UserSetting> loaded =
      text.ok() ? detail::DecodeUserSetting(*text)
                : platform::Result<type_def::UserSetting>(text.error());
  if (!loaded.ok()) {
    LogError("parse skarvel.conf err: ", loaded.error());
    UserSettings.Replace(type_def::DefaultUserSetting());
    return;
  }
  UserSettings.Replace(*loaded);
  const type_def::UserSetting now = UserSettings.Snapshot();
  LogInfo("skarvel.conf is: %s", RecordText(now));
}

bool SaveUserSettingToConfigFile() {
  // Two request threads saving at once would both truncate the file and then
  // write over each other, leaving the start of one text over the tail of a
  // longer one, which the next start cannot read. One save at a time, each
  // writing the record as it is when its turn comes.
  static std::mutex save_mu;
  // The save logs and writes the file with save_mu held, both of which give
  // the process-wide gate up: the lock may only be taken with the gate given
  // up already (platform/gate.h), and the gate is taken back inside it for the
  // save's own work (nobody waits for save_mu while holding the gate).
  platform::GateRelease idle;
  std::lock_guard lock(save_mu);
  platform::GateHold busy;
  const type_def::UserSetting s = UserSettings.Snapshot();
  LogInfo("try save user setting to config file %s", RecordText(s));
  const std::string path = UserSettingsFilePath();
  if (Error err = WriteWholeFile(path, detail::EncodeUserSetting(s));
      !err.ok()) {
    LogError("save skarvel.conf err: ", err);
    return false;
  }
  LogInfo("save skarvel.conf success");
  return true;
}

}  // namespace conf
