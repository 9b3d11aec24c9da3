#pragma once
// The handlers of the "/setting" group: the interface version, and reading and
// changing the live user settings (conf::UserSettings). The controller has no
// state of its own. Every reply is Code 1 with an empty Msg; these handlers
// have no failure reply. A failed reply write is logged at error level with
// the handler's name ("GetInterfaceVersion", "GetAll", "ChangeSetting") and
// the error. Each runs on its request's thread.

#include "type_def/dto.h"
#include "type_def/user_setting.h"
#include "web/context.h"

namespace controllers {

class SettingController {
 public:
  // Replies Code 1 with the interface version text "4.0".
  void GetInterfaceVersion(web::Context& context);

  // Replies Code 1 with the live settings (ParseUserSettingToDto).
  void GetAll(web::Context& context);

  // A partial update of the live settings from the JSON body (keys of
  // type_def::QuerySettingsDto, matched without regard to case; a value of
  // the wrong type, a fraction or an integer out of range drops that field
  // alone). A body that does not decode whole logs "parse json to
  // TypeDef.QuerySettingsDto error:" with the decoder's error. Each field is
  // taken only when valid: CompressedFileFormat exactly "7z" or "zip",
  // CompressionLevel 1 to 8, the four limits above 0, UserName not empty.
  // AutoUpload is read from a second decoding, and only under the key
  // "AutoUpload" spelt exactly so with a JSON true or false; when that
  // decoding fails it logs "parse json error:" with the error. The settings
  // are then saved (conf::SaveUserSettingToConfigFile, also when nothing
  // changed, its result ignored); a DBMaxNumber or DBMaxDay that really
  // changed restarts the database scan, then a FileMaxNumber or FileMaxDay
  // that really changed restarts the file scan (each scan runs on a thread
  // of its own). Replies Code 1 with the settings now in force.
  void ChangeSetting(web::Context& context);
};

// The live settings record as the flat reply record, field for field.
type_def::QuerySettingsDto ParseUserSettingToDto(
    const type_def::UserSetting& settings);

}  // namespace controllers
