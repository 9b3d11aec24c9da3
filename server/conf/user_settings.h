#pragma once
// The live user settings of the process and their file "skarvel.conf" in the
// "config" folder of the operations workspace (VandryWsPath).
//
// conf::UserSettings exists from process start, all zero until LoadUserSettings
// fills it, and is never replaced, only changed field by field. Every field is
// read and written whole under a small lock, so any thread may read or change
// it at any time and never sees a torn value; a reader may see some fields of a
// change and not yet others.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "type_def/user_setting.h"

namespace conf {

class UserSettingsRecord {
 public:
  // A copy of the whole record, taken under one lock (for replies and log
  // lines).
  type_def::UserSetting Snapshot() const;
  // Sets every field at once (the load; tests).
  void Replace(const type_def::UserSetting& s);

  std::string CompressedFileFormat() const;
  std::int64_t CompressionLevel() const;
  std::int64_t DBMaxNumber() const;
  std::int64_t DBMaxDay() const;
  std::int64_t FileMaxNumber() const;
  std::int64_t FileMaxDay() const;
  std::string UserName() const;
  bool AutoUpload() const;

  void SetCompressedFileFormat(std::string v);
  void SetCompressionLevel(std::int64_t v);
  void SetDBMaxNumber(std::int64_t v);
  void SetDBMaxDay(std::int64_t v);
  void SetFileMaxNumber(std::int64_t v);
  void SetFileMaxDay(std::int64_t v);
  void SetUserName(std::string v);
  void SetAutoUpload(bool v);

 private:
  mutable std::mutex mu_;
  type_def::UserSetting s_;
};

// The one live record.
extern UserSettingsRecord UserSettings;

// The settings file's path, from VandryWsPath as it reads now.
std::string UserSettingsFilePath();

// The start-up load, the last part of the configuration step. Creates the file
// (and its folder, mode 0755) empty when missing; fills UserSettings from it,
// an absent key taking its default; logs "skarvel.conf is: %+v" with the
// record. When the file cannot be read, is not valid TOML or holds a value of
// the wrong type for its field, logs "parse skarvel.conf err: " with the error
// and sets every field to its default; the file stays as it is. Main thread.
void LoadUserSettings();

// Writes the live record to the settings file (created mode 0644 or truncated;
// its folder is not created). Logs "try save user setting to config file %+v"
// first, then "save skarvel.conf success" and returns true, or "save
// skarvel.conf err: " with the error and returns false. Any thread;
// saves run one at a time, each writing the record as it is when its turn
// comes.
bool SaveUserSettingToConfigFile();

namespace detail {

// The settings file text: tables, then keys within a table, in alphabetical
// order; key lines are two blanks, key, " = ", value; texts are TOML basic
// strings.
std::string EncodeUserSetting(const type_def::UserSetting& s);

// Reads TOML text: each table and key found under its exact name, all lower
// case, all capitals or with its first letter in lower case; absent ones take
// their defaults. An invalid text or a value of the wrong type gives an error.
platform::Result<type_def::UserSetting> DecodeUserSetting(
    std::string_view text);

}  // namespace detail

}  // namespace conf
