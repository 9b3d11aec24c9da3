// The settings handlers on the live settings record: which fields a change
// takes, what the file holds afterwards, which maintenance scans restart, and
// the replies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "conf/config_test_hooks.h"
#include "conf/user_settings.h"
#include "controllers/setting_controller.h"
#include "platform/clock_test_hooks.h"
#include "platform/timefmt.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "task/task_test_hooks.h"
#include "type_def/dto.h"
#include "type_def/json_codec.h"
#include "type_def/user_setting.h"

namespace {

using conf::LogLevel;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using type_def::QuerySettingsDto;

// Whole information lines that a scan restart logs; TearDown counts them and Restarts() matches
// them line by line.
constexpr char kDbRegistered[] =
    "Database scan task registered. task=tk1 spec=0 30 */2 * * *";
constexpr char kFileRegistered[] =
    "File scan task registered. task=tk2 spec=0 0 */2 * * *";
// Error prefixes only: the decoder's own text follows, so lines are compared with starts_with.
constexpr char kFirstDecodeError[] =
    "parse json to TypeDef.QuerySettingsDto error:";
constexpr char kSecondDecodeError[] = "parse json error:";

// The settings in force before each change: the defaults with a user name and
// the flag set, so that clearing either would show.
type_def::UserSetting Before() {
  type_def::UserSetting s = type_def::DefaultUserSetting();
  s.Issue.UserName = "operator";
  s.Issue.AutoUpload = true;
  return s;
}

// Shared through shared_ptr with the scan hooks, so a hook holding its copy keeps the counter
// alive; atomic so the count can be read while hooks add to it.
struct Scans {
  std::atomic<int> started{0};
};

class SettingTest : public testing::Test {
 protected:
  // The live settings are reset to Before(), and the config folder is made so that saving can
  // succeed; one test removes it to make saving fail.
  void SetUp() override {
    conf::UserSettings.Replace(Before());
    tmp_.Mkdir(".vandry_ws/config");
  }

  // Every scan a restart started has run, so none outlives the hooks.
  void TearDown() override {
    // Each registration line stands for one started scan; Eventually waits until the hooks have
    // counted as many.
    const auto restarts = log_.Count(LogLevel::kInfo, kDbRegistered) +
                          log_.Count(LogLevel::kInfo, kFileRegistered);
    EXPECT_TRUE(testing_support::Eventually(
        [&] { return static_cast<std::size_t>(scans_->started) == restarts; }));
  }

  // Posts the body to ChangeSetting and returns the reply text.
  std::string Change(std::string body) {
    web::Context context;
    context.request.method = "POST";
    context.request.body = std::move(body);
    controllers::SettingController().ChangeSetting(context);
    return Body(context);
  }

  static std::string Body(const web::Context& context) {
    std::string body;
    for (const auto& piece : context.response.body()) body += piece.bytes();
    return body;
  }

  // Wraps the encoded settings in the success envelope, e.g. {"Code":1,"Data":{...},"Msg":""}.
  static std::string Reply(const QuerySettingsDto& dto) {
    return R"({"Code":1,"Data":)" + type_def::EncodeJson(dto) + R"(,"Msg":""})";
  }

  // The information lines of the two registrations, in order.
  std::vector<std::string> Restarts() {
    // Lines other than the two registrations are skipped, so only restarts are listed, in the
    // order they were logged.
    std::vector<std::string> out;
    for (const std::string& line : log_.Messages(LogLevel::kInfo)) {
      if (line == kDbRegistered) out.push_back("database");
      if (line == kFileRegistered) out.push_back("file");
    }
    return out;
  }

  std::string SettingsFile() {
    return testing_support::ReadFile(tmp_ / ".vandry_ws/config/skarvel.conf");
  }

  testing_support::ScratchDir tmp_;
  // The second folder, .vandry_ws, is where SettingsFile() reads config/skarvel.conf.
  conf::ScopedWorkspaceFolders folders_{tmp_ / "tulm_ws", tmp_ / ".vandry_ws"};
  platform::ScopedFakeClock clock_{platform::TimePoint(
      platform::FromCivilUtcSeconds({2024, 6, 30, 12, 0, 0, 0}))};
  task::ScopedScheduler scheduler_;
  testing_support::LogCapture log_;
  // Declared before the scan hooks, which copy the pointer into their callbacks; each callback
  // adds one per scan run.
  std::shared_ptr<Scans> scans_ = std::make_shared<Scans>();
  task::ScopedDbScan db_scan_{[scans = scans_] { ++scans->started; }};
  task::ScopedFileScan file_scan_{[scans = scans_] { ++scans->started; }};
};

// One request body and what must follow from it: the changes to Before(), the restarts and the
// error lines.
struct ChangeCase {
  const char* name;
  std::string body;
  // What differs from Before() afterwards.
  void (*expect)(type_def::UserSetting&);
  std::vector<std::string> restarts;  // "database", "file", in order
  std::vector<std::string> errors;    // error messages, in order
};

// Prints just the name, so a failing case is named in the test output.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// Leaves the expected settings equal to Before().
void Unchanged(type_def::UserSetting&) {}

class SettingChange : public SettingTest,
                      public testing::WithParamInterface<ChangeCase> {};

// Cases fall into groups: the level is taken up to 8 and 9 is refused; format accepts only
// lower-case names; a limit equal to the current value restarts nothing; zero or negative limits
// are refused; CompressionLevel matches a lower-case key while AutoUpload does not; the later of
// two duplicate keys wins; a wrong-typed field is dropped while the other fields are still taken;
// null changes nothing silently, while an empty body or an array logs both errors.
const ChangeCase kChangeCases[] = {
    {"LevelNineRefused", R"({"CompressionLevel":9})", Unchanged, {}, {}},
    {"LevelEightTaken",
     R"({"CompressionLevel":8})",
     [](type_def::UserSetting& s) { s.Report.CompressionLevel = 8; },
     {},
     {}},
    {"LowerCaseKeyTaken",
     R"({"compressionlevel":5})",
     [](type_def::UserSetting& s) { s.Report.CompressionLevel = 5; },
     {},
     {}},
    {"FormatInCapitalsRefused",
     R"({"CompressedFileFormat":"ZIP"})",
     Unchanged,
     {},
     {}},
    {"SevenZInCapitalsRefused",
     R"({"CompressedFileFormat":"7Z"})",
     Unchanged,
     {},
     {}},
    {"ZipTaken",
     R"({"CompressedFileFormat":"zip"})",
     [](type_def::UserSetting& s) { s.Report.CompressedFileFormat = "zip"; },
     {},
     {}},
    {"SameDbMaxNumberRestartsNothing",
     R"({"DBMaxNumber":3000})",
     Unchanged,
     {},
     {}},
    {"DbAndFileLimitsRestartBothDatabaseFirst",
     R"({"FileMaxDay":3,"DBMaxNumber":200})",
     [](type_def::UserSetting& s) {
       // The body names FileMaxDay first, yet the database scan is expected to restart first, so
       // the order does not follow the keys.
       s.Report.DBMaxNumber = 200;
       s.Report.FileMaxDay = 3;
     },
     {"database", "file"},
     {}},
    {"DbMaxDayRestartsOnlyTheDatabaseScan",
     R"({"DBMaxDay":30})",
     [](type_def::UserSetting& s) { s.Report.DBMaxDay = 30; },
     {"database"},
     {}},
    {"FileMaxNumberRestartsOnlyTheFileScan",
     R"({"FileMaxNumber":7,"DBMaxDay":180})",
     [](type_def::UserSetting& s) { s.Report.FileMaxNumber = 7; },
     {"file"},
     {}},
    {"ZeroAndNegativeLimitsRefused",
     R"({"DBMaxNumber":0,"DBMaxDay":-1,"FileMaxNumber":-5,"FileMaxDay":0})",
     Unchanged,
     {},
     {}},
    {"EmptyUserNameIgnored", R"({"UserName":""})", Unchanged, {}, {}},
    {"UserNameTaken",
     R"({"UserName":"Zoë <ops>"})",
     [](type_def::UserSetting& s) { s.Issue.UserName = "Zoë <ops>"; },
     {},
     {}},
    {"AutoUploadFalseTaken",
     R"({"AutoUpload":false})",
     [](type_def::UserSetting& s) { s.Issue.AutoUpload = false; },
     {},
     {}},
    {"AutoUploadLaterKeyWins",
     R"({"AutoUpload":true,"AutoUpload":false})",
     [](type_def::UserSetting& s) { s.Issue.AutoUpload = false; },
     {},
     {}},
    {"AutoUploadInLowerCaseIgnored",
     R"({"autoupload":false})",
     Unchanged,
     {},
     {}},
    {"AutoUploadAsTextIgnored",
     R"({"AutoUpload":"false","UserName":"bob"})",
     [](type_def::UserSetting& s) { s.Issue.UserName = "bob"; },
     {},
     {"parse json to TypeDef.QuerySettingsDto error: json: cannot decode "
      "string into field AutoUpload of type bool"}},
    {"WrongTypedFieldDropsOnlyItself",
     R"({"CompressionLevel":2.5,"DBMaxNumber":"9","FileMaxNumber":1e2,)"
     R"("DBMaxDay":99999999999999999999,"UserName":"bob","FileMaxDay":4})",
     [](type_def::UserSetting& s) {
       // Of six fields only these two are taken; 2.5, the string "9", 1e2 and a number past int64
       // are all dropped, yet only one error line, for 2.5, is expected, and FileMaxDay restarts
       // the file scan.
       s.Issue.UserName = "bob";
       s.Report.FileMaxDay = 4;
     },
     {"file"},
     {"parse json to TypeDef.QuerySettingsDto error: json: cannot decode "
      "number 2.5 into field CompressionLevel of type int64"}},
    {"NullChangesNothingWithoutError", "null", Unchanged, {}, {}},
    {"EmptyBodyGivesBothErrors",
     "",
     Unchanged,
     {},
     {kFirstDecodeError, kSecondDecodeError}},
    {"ArrayGivesBothErrors",
     R"([{"CompressionLevel":5}])",
     Unchanged,
     {},
     {kFirstDecodeError, kSecondDecodeError}},
};

// Expected starts at Before() with the case's edits; the reply, the live snapshot and the saved
// file are all compared with it.
TEST_P(SettingChange, TakesValidFieldsSavesAndRestarts) {
  const ChangeCase& c = GetParam();
  type_def::UserSetting expected = Before();
  c.expect(expected);

  const std::string reply = Change(c.body);

  const QuerySettingsDto now = controllers::ParseUserSettingToDto(expected);
  EXPECT_EQ(reply, Reply(now));
  // Both sides are encoded, so the snapshot is compared field by field through the same JSON.
  EXPECT_EQ(type_def::EncodeJson(controllers::ParseUserSettingToDto(
                conf::UserSettings.Snapshot())),
            type_def::EncodeJson(now));
  // Saved in every case, also when nothing changed.
  EXPECT_EQ(SettingsFile(), conf::detail::EncodeUserSetting(expected));
  EXPECT_THAT(Restarts(), ElementsAreArray(c.restarts));
  // An error line is the message and the decoder's text; where the case
  // gives a message alone, only its beginning is compared.
  const std::vector<std::string> errors = log_.Messages(LogLevel::kError);
  // Equal counts come first, so a missing or extra error line fails even when the prefixes match.
  ASSERT_EQ(errors.size(), c.errors.size()) << testing::PrintToString(errors);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_TRUE(errors[i].starts_with(c.errors[i])) << errors[i];
  }
}

// Each instance is named after its case, e.g. Setting/SettingChange.LevelNineRefused.
INSTANTIATE_TEST_SUITE_P(Setting, SettingChange,
                         testing::ValuesIn(kChangeCases),
                         [](const testing::TestParamInfo<ChangeCase>& info) {
                           return info.param.name;
                         });

// Without the config folder the save fails, yet the reply still carries the new value, one save
// error is logged and the database scan restarts.
TEST_F(SettingTest, FailedSaveStillRepliesTheNewValues) {
  std::filesystem::remove_all(tmp_ / ".vandry_ws/config");
  const std::string reply = Change(R"({"DBMaxDay":30})");
  type_def::UserSetting expected = Before();
  expected.Report.DBMaxDay = 30;
  EXPECT_EQ(reply, Reply(controllers::ParseUserSettingToDto(expected)));
  EXPECT_EQ(log_.WithPrefix(LogLevel::kError, "save skarvel.conf err: ").size(),
            1u);
  EXPECT_THAT(Restarts(), ElementsAre("database"));
}

// GetAll returns the defaults together with the user name and flag from Before(); the interface
// version reply is plain text data, and neither logs an error.
TEST_F(SettingTest, GetAllAndInterfaceVersionReply) {
  web::Context all;
  all.request.method = "GET";
  controllers::SettingController().GetAll(all);
  EXPECT_EQ(Body(all),
            R"({"Code":1,"Data":{"CompressedFileFormat":"7z",)"
            R"("CompressionLevel":3,"DBMaxNumber":3000,"DBMaxDay":180,)"
            R"("FileMaxNumber":50,"FileMaxDay":10,"UserName":"operator",)"
            R"("AutoUpload":true},"Msg":""})");
  EXPECT_EQ(all.response.Header("Content-Type"),
            "application/json; charset=utf-8");

  web::Context version;
  version.request.method = "GET";
  controllers::SettingController().GetInterfaceVersion(version);
  EXPECT_EQ(Body(version), R"({"Code":1,"Data":"4.0","Msg":""})");
  EXPECT_THAT(log_.Messages(LogLevel::kError), IsEmpty());
}

}  // namespace
