/*
 * Serves the /setting handlers over the live settings record conf::UserSettings. GetAll and
 * ChangeSetting both reply through ReplySettings, which flattens a snapshot of the settings with
 * ParseUserSettingToDto, so ChangeSetting's reply shows what is in force after its changes.
 * ChangeSetting decodes the body twice: once into the flat record for the validated fields, then
 * as a raw object for AutoUpload alone. It then saves the settings and restarts only the scans
 * whose limits really changed.
 */
#include "controllers/setting_controller.h"

#include <cstdint>
#include <map>
#include <string>

#include "conf/log.h"
#include "conf/user_settings.h"
#include "controllers/reply.h"
#include "task/db_task.h"
#include "task/file_task.h"
#include "type_def/json_codec.h"

namespace controllers {
namespace {

// Replies Code 1 with the settings now in force; a failed write is logged
// with `label`.
void ReplySettings(web::Context& context, const char* label) {
  // The snapshot is taken at reply time, so a refused field shows its old value and an accepted
  // one its new value.
  const type_def::QuerySettingsDto dto =
      ParseUserSettingToDto(conf::UserSettings.Snapshot());
  if (auto err = ServeJson(context, type_def::CommonResWithData(1, dto));
      !err.ok()) {
    conf::LogError(label, err);
  }
}

}  // namespace

type_def::QuerySettingsDto ParseUserSettingToDto(
    const type_def::UserSetting& settings) {
  type_def::QuerySettingsDto dto;
  dto.CompressedFileFormat = settings.Report.CompressedFileFormat;
  dto.CompressionLevel = settings.Report.CompressionLevel;
  dto.DBMaxNumber = settings.Report.DBMaxNumber;
  dto.DBMaxDay = settings.Report.DBMaxDay;
  dto.FileMaxNumber = settings.Report.FileMaxNumber;
  dto.FileMaxDay = settings.Report.FileMaxDay;
  dto.UserName = settings.Issue.UserName;
  dto.AutoUpload = settings.Issue.AutoUpload;
  return dto;
}

void SettingController::GetInterfaceVersion(web::Context& context) {
  if (auto err = ServeJson(context,
                           type_def::CommonResWithData(1, std::string("4.0")));
      !err.ok()) {
    conf::LogError("GetInterfaceVersion", err);
  }
}

void SettingController::GetAll(web::Context& context) {
  ReplySettings(context, "GetAll");
}

void SettingController::ChangeSetting(web::Context& context) {
  const std::string& body = context.request.body;
  // Absent keys decode as empty or 0, which no rule below takes.
  type_def::QuerySettingsDto dto;
  if (auto err = type_def::DecodeJson(body, dto); !err.ok()) {
    conf::LogError("parse json to TypeDef.QuerySettingsDto error:", err);
  }

  conf::UserSettingsRecord& live = conf::UserSettings;
  bool db_limits_changed = false;
  bool file_limits_changed = false;
  // Takes a limit above 0; `changed` records whether it differs from the
  // value in force.
  auto take_limit = [](std::int64_t value, std::int64_t before, bool& changed,
                       auto set) {
    // Zero or below is passed over, which also covers an absent key that decoded as 0: DBMaxDay 0
    // leaves both the limit and the change flag as they were.
    if (value <= 0) return;
    // Sending the value already in force, say FileMaxNumber 100 when it is 100, sets it again
    // without marking a change, so no scan restarts for it.
    if (value != before) changed = true;
    set(value);
  };

  if (dto.CompressedFileFormat == "7z" || dto.CompressedFileFormat == "zip") {
    live.SetCompressedFileFormat(dto.CompressedFileFormat);
  }
  // Levels 0 and 9, and anything else outside 1 to 8, are refused.
  if (dto.CompressionLevel >= 1 && dto.CompressionLevel <= 8) {
    live.SetCompressionLevel(dto.CompressionLevel);
  }
  take_limit(dto.DBMaxNumber, live.DBMaxNumber(), db_limits_changed,
             [&](std::int64_t v) { live.SetDBMaxNumber(v); });
  take_limit(dto.DBMaxDay, live.DBMaxDay(), db_limits_changed,
             [&](std::int64_t v) { live.SetDBMaxDay(v); });
  take_limit(dto.FileMaxNumber, live.FileMaxNumber(), file_limits_changed,
             [&](std::int64_t v) { live.SetFileMaxNumber(v); });
  take_limit(dto.FileMaxDay, live.FileMaxDay(), file_limits_changed,
             [&](std::int64_t v) { live.SetFileMaxDay(v); });
  if (!dto.UserName.empty()) live.SetUserName(dto.UserName);

  // The flag of the first decoding is not used: it matched the key in any
  // case. Only "AutoUpload" itself, with a JSON truth value, counts.
  std::map<std::string, type_def::RawJson> members;
  if (auto err = type_def::DecodeJsonObject(body, members); !err.ok()) {
    conf::LogError("parse json error:", err);
  }
  if (auto it = members.find("AutoUpload"); it != members.end()) {
    const std::string& value = it->second.text;
    // The raw text is compared, so a quoted string such as "true" does not match and leaves
    // AutoUpload unchanged.
    if (value == "true" || value == "false")
      live.SetAutoUpload(value == "true");
  }

  (void)conf::SaveUserSettingToConfigFile();
  // The database scan restarts before the file scan, each only when one of its own two limits
  // differs from before.
  if (db_limits_changed) task::DbTaskService().RestartTask();
  if (file_limits_changed) task::FileTaskService().RestartTask();
  ReplySettings(context, "ChangeSetting");
}

}  // namespace controllers
