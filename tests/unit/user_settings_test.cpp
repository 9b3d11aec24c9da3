/*
 * Tests the shared user-settings record and how it is loaded from and saved to the workspace's
 * config file. Each fixture test points the workspace folder at a fresh scratch directory and
 * fills the record with values no case expects. It then runs a load or a save inside a log capture
 * and checks three things: the record's %+v text, the exact log lines, and the file's bytes. A
 * load never rewrites the file, and any read or parse failure leaves every field at its default.
 * The record tests at the end drive the getters and setters from several threads.
 */
#include "conf/user_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conf/config.h"
#include "conf/config_test_hooks.h"
#include "platform/format.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using type_def::DefaultUserSetting;
using type_def::UserSetting;

// The %+v text of the default record; snapshots and the load's log line are compared against it.
constexpr char kDefaultsText[] =
    "&{Report:{CompressedFileFormat:7z CompressionLevel:3 DBMaxNumber:3000 "
    "DBMaxDay:180 "
    "FileMaxNumber:50 FileMaxDay:10} Issue:{UserName: AutoUpload:false}}";

// The exact bytes a save writes for the defaults. Tables and keys are in alphabetical order, keys
// are indented two spaces, and the text opens with an empty line. That makes twelve lines: empty,
// [Issue], two keys, empty, [Report], six keys.
constexpr char kDefaultsFile[] =
    "\n"
    "[Issue]\n"
    "  AutoUpload = false\n"
    "  UserName = \"\"\n"
    "\n"
    "[Report]\n"
    "  CompressedFileFormat = \"7z\"\n"
    "  CompressionLevel = 3\n"
    "  DBMaxDay = 180\n"
    "  DBMaxNumber = 3000\n"
    "  FileMaxDay = 10\n"
    "  FileMaxNumber = 50\n";

// A record with no field at its default, to see that a load really sets every
// field.
UserSetting Scrambled() {
  UserSetting s;
  // Every value here differs from its default and from every expected value, so a field the load
  // skipped shows up as a mismatch.
  s.Report.CompressedFileFormat = "scrambled";
  s.Report.CompressionLevel = -1;
  s.Report.DBMaxNumber = -1;
  s.Report.DBMaxDay = -1;
  s.Report.FileMaxNumber = -1;
  s.Report.FileMaxDay = -1;
  s.Issue.UserName = "scrambled";
  s.Issue.AutoUpload = true;
  return s;
}

std::string Text(const UserSetting& s) {
  // Comparing these texts compares every field at once, and a failure prints the whole record.
  return platform::FormatMessage("%+v", &s);
}

void WriteFile(const fs::path& p, const std::string& text) {
  // Truncating means a shorter text replaces the whole old file; binary mode keeps the bytes
  // exactly as given.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class UserSettingsFileTest : public ::testing::Test {
 protected:
  // ws_ is named here but never created, so a test sees no config folder until it makes one.
  // Scrambling the record keeps values from an earlier test from passing as loaded ones.
  void SetUp() override {
    root_ = scratch_.path();
    ws_ = root_ / "vandry_ws";
    folders_.emplace("", ws_.string());
    conf::UserSettings.Replace(Scrambled());
  }

  // Built from ws_, not from the current workspace folders, so it still points at the first
  // workspace after a test swaps folders_.
  fs::path ConfigFile() const { return ws_ / "config" / "skarvel.conf"; }

  void PutConfigFile(const std::string& text) {
    // Needed because SetUp does not create the workspace.
    fs::create_directories(ConfigFile().parent_path());
    WriteFile(ConfigFile(), text);
  }

  // Runs the load and returns its log lines.
  std::vector<std::string> Load() {
    // The capture is made before the call and read before it is destroyed, so it holds exactly the
    // lines this load writes.
    LogCapture capture;
    conf::LoadUserSettings();
    return capture.lines();
  }

  // Runs the save and returns its log lines; `ok` gets its result.
  std::vector<std::string> Save(bool* ok) {
    LogCapture capture;
    *ok = conf::SaveUserSettingToConfigFile();
    return capture.lines();
  }

  ScratchDir scratch_;
  fs::path root_;
  fs::path ws_;
  // Optional so a test can emplace a new scope, which ends the old one before the new one starts.
  std::optional<conf::ScopedWorkspaceFolders> folders_;
};

TEST_F(UserSettingsFileTest,
       FirstStartCreatesFolderAndEmptyFileAndLoadsDefaults) {
  // A fixed umask makes the expected modes 0755 and 0644 independent of the process's own umask;
  // the old mask is put back right after.
  mode_t old_mask = ::umask(022);
  std::vector<std::string> lines = Load();
  ::umask(old_mask);

  ASSERT_TRUE(fs::is_regular_file(ConfigFile()));
  // A missing file is created empty, and the empty file is taken as all defaults.
  EXPECT_EQ(fs::file_size(ConfigFile()), 0u);
  EXPECT_EQ(fs::status(ConfigFile().parent_path()).permissions(),
            fs::perms(0755));
  EXPECT_EQ(fs::status(ConfigFile()).permissions(), fs::perms(0644));
  ASSERT_EQ(lines.size(), 1u);
  // One line only: creating the folder and the file writes nothing to the log.
  EXPECT_EQ(lines[0], std::string("[I] skarvel.conf is: ") + kDefaultsText);
  EXPECT_EQ(Text(conf::UserSettings.Snapshot()), kDefaultsText);
}

TEST_F(UserSettingsFileTest, LoadsKeysUnderTheirAcceptedSpellings) {
  struct Case {
    const char* name;
    std::string file;
    UserSetting want;
  };
  // Starts from the defaults and applies one change, so each case names only the fields its file
  // sets.
  auto with = [](auto change) {
    UserSetting s = DefaultUserSetting();
    change(s);
    return s;
  };
  // Four key spellings are accepted: the exact one, all lower, all capitals, and the exact one
  // with its first letter lowered ("dBMaxDay"). Any other mix of case, in a key or a table, is
  // ignored rather than treated as an error. The exact spelling wins even when a lower-case copy
  // comes first in the file. Values are not range-checked.
  const Case cases[] = {
      {"empty file", "", DefaultUserSetting()},
      {"only DBMaxDay", "[Report]\nDBMaxDay = 30\n",
       with([](UserSetting& s) { s.Report.DBMaxDay = 30; })},
      {"key all lower", "[Report]\ncompressionlevel = 5\n",
       with([](UserSetting& s) { s.Report.CompressionLevel = 5; })},
      {"key all capitals", "[Report]\nCOMPRESSIONLEVEL = 6\n",
       with([](UserSetting& s) { s.Report.CompressionLevel = 6; })},
      {"key first letter lower", "[Report]\ncompressionLevel = 7\n",
       with([](UserSetting& s) { s.Report.CompressionLevel = 7; })},
      {"key in no accepted form", "[Report]\nCompressionlevel = 5\n",
       DefaultUserSetting()},
      {"first letter lower of a capital run", "[Report]\ndBMaxDay = 31\n",
       with([](UserSetting& s) { s.Report.DBMaxDay = 31; })},
      {"table all lower",
       "[report]\nFileMaxDay = 4\n[issue]\nusername = \"ann\"\n",
       with([](UserSetting& s) {
         s.Report.FileMaxDay = 4;
         s.Issue.UserName = "ann";
       })},
      {"table all capitals",
       "[REPORT]\nFILEMAXNUMBER = 9\n[ISSUE]\nAUTOUPLOAD = true\n",
       with([](UserSetting& s) {
         s.Report.FileMaxNumber = 9;
         s.Issue.AutoUpload = true;
       })},
      {"table in no accepted form", "[RePort]\nDBMaxDay = 30\n",
       DefaultUserSetting()},
      {"exact spelling wins over the others",
       "[Report]\ncompressionlevel = 5\nCompressionLevel = 2\n",
       with([](UserSetting& s) { s.Report.CompressionLevel = 2; })},
      {"value beyond the routes' range taken as it stands",
       "[Report]\nCompressionLevel = 42\n",
       with([](UserSetting& s) { s.Report.CompressionLevel = 42; })},
      {"negative limits taken as they stand",
       "[Report]\nDBMaxNumber = -5\nFileMaxDay = 0\n", with([](UserSetting& s) {
         s.Report.DBMaxNumber = -5;
         s.Report.FileMaxDay = 0;
       })},
      {"unknown keys and tables ignored",
       "Top = 1\n[Report]\nLevel = \"x\"\n[Other]\nCompressionLevel = \"x\"\n",
       DefaultUserSetting()},
      {"dotted keys and inline tables",
       "Report.DBMaxNumber = 10\nIssue = { UserName = \"bo\" }\n",
       with([](UserSetting& s) {
         s.Report.DBMaxNumber = 10;
         s.Issue.UserName = "bo";
       })},
      {"brackets, dots and quotes inside texts and comments",
       "# not a header: [a.b.c] {x.y = [\n"
       "[Issue] # Issue.UserName = 1\n"
       "Other = [ \"]]}}\", '{{[[', \"\"\"\n]\"\"\", { a.b = \"c\" } ]\n"
       "UserName = \"\"\"a \"q\" [x.y]\\\n  b\"\"\"\n",
       with([](UserSetting& s) { s.Issue.UserName = "a \"q\" [x.y]b"; })},
      {"every field",
       "[Report]\nCompressedFileFormat = \"zip\"\nCompressionLevel = "
       "8\nDBMaxNumber = 1\n"
       "DBMaxDay = 2\nFileMaxNumber = 3\nFileMaxDay = 4\n"
       "[Issue]\nUserName = \"Jörg \\\"J\\\"\"\nAutoUpload = true\n",
       with([](UserSetting& s) {
         s.Report = {"zip", 8, 1, 2, 3, 4};
         s.Issue = {"Jörg \"J\"", true};
       })},
  };
  // The file is rewritten and the record scrambled for each case, so no case can pass on the one
  // before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutConfigFile(c.file);
    conf::UserSettings.Replace(Scrambled());
    std::vector<std::string> lines = Load();
    EXPECT_EQ(Text(conf::UserSettings.Snapshot()), Text(c.want));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[I] skarvel.conf is: " + Text(c.want));
    // Loading leaves the file byte for byte as it was.
    EXPECT_EQ(ReadFile(ConfigFile()), c.file);
  }
}

TEST_F(UserSettingsFileTest, BadFileGivesErrorLineAndEveryDefault) {
  // 131 is odd and so shares no factor with 256. Each run of 256 values of k therefore hits every
  // byte value once: k=0 gives 7, k=1 gives 138. The 4096 bytes hold each value 16 times.
  std::string garbage;
  for (int k = 0; k < 4096; ++k)
    garbage += static_cast<char>((k * 131 + 7) % 256);
  // More than 5 MiB of unknown keys with one wrong-typed value at the very end; the case expects
  // the same error line and defaults as the short ones.
  std::string big = "[Report]\n";
  while (big.size() < 5 * 1024 * 1024)
    big += "Key" + std::to_string(big.size()) + " = 1\n";
  big += "CompressionLevel = \"9\"\n";
  std::string deep_tables = "x = ";
  // 100000 nested inline tables opened and then closed by 100000 braces.
  for (int k = 0; k < 100000; ++k) deep_tables += "{a=";
  deep_tables += "1" + std::string(100000, '}') + "\n";
  struct Case {
    const char* name;
    std::string file;
  };
  // Wrong types, 64-bit overflow, broken syntax and extreme nesting or key length must each reset
  // the whole record, not just the field concerned.
  const Case cases[] = {
      // DBMaxDay is set before the bad value: it must not survive the failure.
      {"level as a text",
       "[Report]\nDBMaxDay = 30\nCompressionLevel = \"5\"\n"},
      {"level as a float", "[Report]\nCompressionLevel = 5.0\n"},
      {"number for a truth value", "[Issue]\nAutoUpload = 1\n"},
      {"number for a text", "[Issue]\nUserName = 5\n"},
      {"text for a table", "Report = \"x\"\n"},
      {"array of tables for a table", "[[Report]]\nDBMaxDay = 1\n"},
      {"table where a value should be", "[Report.CompressionLevel]\nx = 1\n"},
      {"inline table where a value should be",
       "[Report]\nDBMaxDay = { a = 1 }\n"},
      {"integer beyond 64 bits",
       "[Report]\nDBMaxNumber = 99999999999999999999\n"},
      {"negative integer beyond 64 bits",
       "[Report]\nDBMaxNumber = -9223372036854775809\n"},
      {"not TOML", "[Report\nDBMaxDay = \n"},
      {"garbage bytes", garbage},
      {"invalid UTF-8 in a text", "[Issue]\nUserName = \"\xff\xfe\"\n"},
      {"several megabytes", big},
      {"deep arrays",
       "x = " + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "\n"},
      {"deep inline tables", deep_tables},
      {"long dotted key", "a" +
                              [] {
                                std::string s;
                                for (int k = 0; k < 200000; ++k) s += ".a";
                                return s;
                              }() +
                              " = 1\n"},
      {"long table header", "[a" +
                                [] {
                                  std::string s;
                                  for (int k = 0; k < 200000; ++k) s += ".a";
                                  return s;
                                }() +
                                "]\n"},
      {"long header and long dotted keys below it",
       "[" + std::string(200, 'h') +
           [] {
             std::string s;
             for (int k = 0; k < 200; ++k) s += ".h";
             s += "]\n";
             for (int k = 0; k < 200; ++k) s += "k.";
             return s;
           }() +
           "k = [[[[1]]]]\n"},
  };
  // The error's own text is not pinned down: the line must start with the prefix, which ends in
  // two spaces, and must carry something after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutConfigFile(c.file);
    conf::UserSettings.Replace(Scrambled());
    std::vector<std::string> lines = Load();
    EXPECT_EQ(Text(conf::UserSettings.Snapshot()), kDefaultsText);
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "[E] parse skarvel.conf err:  ";
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size());
    EXPECT_EQ(ReadFile(ConfigFile()), c.file);
  }
}

TEST_F(UserSettingsFileTest, UnreadableFileGivesErrorLineAndEveryDefault) {
  // Reading a directory fails with the EISDIR message, which goes into the same error line a parse
  // failure uses.
  fs::create_directories(ConfigFile());  // a folder where the file should be
  std::vector<std::string> lines = Load();
  EXPECT_EQ(Text(conf::UserSettings.Snapshot()), kDefaultsText);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[E] parse skarvel.conf err:  read " +
                          ConfigFile().string() + ": Is a directory");
}

TEST_F(UserSettingsFileTest, SaveWritesTheTwelveLineLayout) {
  struct Case {
    const char* name;
    UserSetting record;
    std::string file;
  };
  UserSetting quoted = DefaultUserSetting();
  quoted.Issue.UserName = "a\"b\\c";
  UserSetting other = DefaultUserSetting();
  other.Report = {"zip", 8, 1, 2, 3, 4};
  other.Issue.AutoUpload = true;
  const Case cases[] = {
      {"defaults", DefaultUserSetting(), kDefaultsFile},
      {"quote and backslash in the user name", quoted,
       "\n[Issue]\n  AutoUpload = false\n  UserName = "
       "\"a\\\"b\\\\c\"\n\n[Report]\n"
       "  CompressedFileFormat = \"7z\"\n  CompressionLevel = 3\n  DBMaxDay = "
       "180\n"
       "  DBMaxNumber = 3000\n  FileMaxDay = 10\n  FileMaxNumber = 50\n"},
      {"other values", other,
       "\n[Issue]\n  AutoUpload = true\n  UserName = \"\"\n\n[Report]\n"
       "  CompressedFileFormat = \"zip\"\n  CompressionLevel = 8\n  DBMaxDay = "
       "2\n"
       "  DBMaxNumber = 1\n  FileMaxDay = 4\n  FileMaxNumber = 3\n"},
  };
  fs::create_directories(ConfigFile().parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A longer file from before must not leave a tail behind.
    WriteFile(ConfigFile(), std::string(4096, '#'));
    conf::UserSettings.Replace(c.record);
    bool ok = false;
    std::vector<std::string> lines = Save(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ReadFile(ConfigFile()), c.file);
    ASSERT_EQ(lines.size(), 2u);
    // The record's text is logged before the write, and the success line comes after it.
    EXPECT_EQ(lines[0],
              "[I] try save user setting to config file " + Text(c.record));
    EXPECT_EQ(lines[1], "[I] save skarvel.conf success");
  }
}

// A user name from a request cannot forge a log line through the record's
// text in the save and load lines.
TEST_F(UserSettingsFileTest, RecordLinesEscapeControlCharacters) {
  UserSetting s = DefaultUserSetting();
  // The embedded newline would start what looks like a new log entry. The log must show it as \x0A
  // on a single line, while the stored value keeps the real newline.
  s.Issue.UserName = "op\n2026/01/01 00:00:00.000 [E] forged";
  conf::UserSettings.Replace(s);
  fs::create_directories(ConfigFile().parent_path());
  bool ok = false;
  std::vector<std::string> lines = Save(&ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(lines.size(), 2u);
  const std::string escaped =
      "UserName:op\\x0A2026/01/01 00:00:00.000 [E] forged AutoUpload:false";
  EXPECT_NE(lines[0].find(escaped), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);

  // The load logs the same escaped text, yet the record gets the name back with its raw newline.
  const std::vector<std::string> loaded = Load();
  ASSERT_FALSE(loaded.empty());
  EXPECT_NE(loaded.back().find(escaped), std::string::npos) << loaded.back();
  EXPECT_EQ(conf::UserSettings.UserName(), s.Issue.UserName);
}

TEST_F(UserSettingsFileTest, SavedTextsLoadBackUnchanged) {
  UserSetting s = DefaultUserSetting();
  s.Report.CompressedFileFormat = "zip\"\\";
  s.Issue.UserName =
      std::string("tab\tnl\ncr\rbs\bff\fnul") + '\0' + "\x01\x1f\x7f Jörg ✓";
  conf::UserSettings.Replace(s);
  fs::create_directories(ConfigFile().parent_path());
  bool ok = false;
  Save(&ok);
  ASSERT_TRUE(ok);
  const std::string file = ReadFile(ConfigFile());
  EXPECT_NE(file.find("  UserName = "
                      "\"tab\\tnl\\ncr\\rbs\\bff\\fnul\\u0000\\u0001\\u001F\\u0"
                      "07F Jörg ✓\"\n"),
            std::string::npos)
      << file;

  conf::UserSettings.Replace(Scrambled());
  Load();
  EXPECT_EQ(Text(conf::UserSettings.Snapshot()), Text(s));
}

TEST_F(UserSettingsFileTest, SaveIntoRemovedFolderFails) {
  conf::UserSettings.Replace(DefaultUserSetting());
  // SetUp never created the workspace, so the config folder is missing here.
  ASSERT_FALSE(fs::exists(ConfigFile().parent_path()));
  bool ok = true;
  std::vector<std::string> lines = Save(&ok);
  EXPECT_FALSE(ok);
  // A save does not create folders: it fails, logs the ENOENT message from the open, and leaves
  // the record untouched.
  EXPECT_FALSE(fs::exists(ConfigFile().parent_path()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string("[I] try save user setting to config file ") +
                          kDefaultsText);
  EXPECT_EQ(lines[1], "[E] save skarvel.conf err:  open " +
                          ConfigFile().string() +
                          ": No such file or directory");
  EXPECT_EQ(Text(conf::UserSettings.Snapshot()), kDefaultsText);
}

TEST_F(UserSettingsFileTest, FifoInPlaceOfTheFileIsNeverWaitedFor) {
  fs::create_directories(ConfigFile().parent_path());
  // A FIFO in place of the file must not block the load waiting for a writer. It is refused as not
  // a regular file, and the defaults are loaded.
  ASSERT_EQ(::mkfifo(ConfigFile().c_str(), 0600), 0);
  // It is refused without waiting for a writer; the defaults hold.
  std::vector<std::string> lines = Load();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[E] parse skarvel.conf err:  read " +
                          ConfigFile().string() + ": not a regular file");
  EXPECT_EQ(Text(conf::UserSettings.Snapshot()), kDefaultsText);
  // Nobody reads from it: the save fails at once.
  bool ok = true;
  lines = Save(&ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(lines.size(), 2u);
  // ENXIO is what a non-blocking write-only open of a FIFO with no reader gives, so the save
  // returns at once instead of hanging.
  EXPECT_EQ(lines[1], "[E] save skarvel.conf err:  open " +
                          ConfigFile().string() +
                          ": No such device or address");
}

TEST_F(UserSettingsFileTest, SaveReadsTheWorkspaceAtThatMoment) {
  conf::UserSettings.Replace(DefaultUserSetting());
  fs::path other = root_ / "other_ws";
  fs::create_directories(other / "config");
  // Switching the workspace after SetUp makes the save write under other_ws, so the path is worked
  // out at each save rather than kept from earlier.
  folders_.emplace("", other.string());
  bool ok = false;
  Save(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ReadFile(other / "config" / "skarvel.conf"), kDefaultsFile);
}

TEST_F(UserSettingsFileTest, ConfigurationStepEndsWithTheLoad) {
  const std::string vandry_file = (root_ / "vandry").string();
  // The workspace is given through this file's WORKSPACE line, not through ScopedWorkspaceFolders.
  WriteFile(vandry_file, "WORKSPACE=" + ws_.string() + "\n");
  PutConfigFile("[Report]\nDBMaxDay = 30\n");
  conf::SetProgramPath((root_ / "server" / "skarvel").c_str());
  conf::ScopedWorkspaceFiles files((root_ / "tulm").string(), vandry_file);
  std::vector<std::string> lines;
  {
    LogCapture capture;
    conf::InitConfig();
    lines = capture.lines();
  }
  // Six lines in all: the fifth ends the configuration step and the sixth is the load, so loading
  // runs last and sees the workspace just set up.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "[I] server config init over");
  UserSetting want = DefaultUserSetting();
  want.Report.DBMaxDay = 30;
  EXPECT_EQ(lines[5], "[I] skarvel.conf is: " + Text(want));
  EXPECT_EQ(conf::UserSettings.DBMaxDay(), 30);
}

// Saves from two request threads at once must leave one whole file behind,
// never the start of the shorter text over the tail of the longer one. Each
// round starts one short and one long save together; the file after the round
// must be one of the two texts.
TEST_F(UserSettingsFileTest, ConcurrentSavesLeaveOneWholeFile) {
  fs::create_directories(ConfigFile().parent_path());
  UserSetting short_name = DefaultUserSetting();
  short_name.Issue.UserName = "s";
  UserSetting long_name = DefaultUserSetting();
  // A 300-character name makes the long file longer than the short one, so a torn write would
  // leave the short text followed by the long one's tail.
  long_name.Issue.UserName = std::string(300, 'l');
  const std::string short_file = conf::detail::EncodeUserSetting(short_name);
  const std::string long_file = conf::detail::EncodeUserSetting(long_name);
  LogCapture capture;  // keeps the lines off the console
  // 400 rounds make an overlap of the two saves likely. The latch holds both threads until each
  // has arrived, and either record may win the race.
  for (int round = 0; round < 400; ++round) {
    std::latch start(2);
    auto save = [&](const UserSetting& s) {
      start.arrive_and_wait();
      conf::UserSettings.Replace(s);
      conf::SaveUserSettingToConfigFile();
    };
    std::thread a(save, std::cref(short_name));
    std::thread b(save, std::cref(long_name));
    a.join();
    b.join();
    const std::string file = ReadFile(ConfigFile());
    // Only one of the two exact encodings is accepted, whichever thread saved last.
    ASSERT_TRUE(file == short_file || file == long_file) << "round " << round;
  }
}

// Readers on other threads see each text whole while a writer swaps it (a torn
// std::string shows up as a sanitizer report or a value that was never
// written).
TEST(UserSettingsRecordTest, FieldsAreReadWholeWhileChanged) {
  conf::UserSettings.Replace(DefaultUserSetting());
  const std::string long_name(200, 'n');
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  // Three readers check each field on its own against the values the writer uses. They do not
  // check that fields read together match each other, since the writer sets them one at a time.
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string f = conf::UserSettings.CompressedFileFormat();
        std::string u = conf::UserSettings.UserName();
        std::int64_t l = conf::UserSettings.CompressionLevel();
        // An empty name or the 200-character name are the only values written; anything else means
        // a torn read.
        if ((f != "7z" && f != "zip") || (!u.empty() && u != long_name) ||
            (l != 3 && l != 8)) {
          ++bad;
        }
      }
    });
  }
  // Each field alternates between the default and the other value: even k writes "7z", "" and 3,
  // and odd k writes "zip", the long name and 8.
  for (int k = 0; k < 20000; ++k) {
    conf::UserSettings.SetCompressedFileFormat(k % 2 ? "zip" : "7z");
    conf::UserSettings.SetUserName(k % 2 ? long_name : "");
    conf::UserSettings.SetCompressionLevel(k % 2 ? 8 : 3);
  }
  stop = true;
  for (auto& t : readers) t.join();
  // stop is set only after the writer finishes, and the readers are joined before bad is read.
  EXPECT_EQ(bad.load(), 0);
}

// Each setter and getter reaches its own field (distinct values catch a crossed
// pair).
TEST(UserSettingsRecordTest, SettersAndGettersReachTheirOwnField) {
  // Every field gets a value different from the others' and from its default, so a setter or
  // getter wired to the wrong field changes the text or a result.
  conf::UserSettings.Replace(DefaultUserSetting());
  conf::UserSettings.SetCompressedFileFormat("zip");
  conf::UserSettings.SetCompressionLevel(8);
  conf::UserSettings.SetDBMaxNumber(1);
  conf::UserSettings.SetDBMaxDay(2);
  conf::UserSettings.SetFileMaxNumber(3);
  conf::UserSettings.SetFileMaxDay(4);
  conf::UserSettings.SetUserName("u");
  conf::UserSettings.SetAutoUpload(true);
  EXPECT_EQ(
      Text(conf::UserSettings.Snapshot()),
      "&{Report:{CompressedFileFormat:zip CompressionLevel:8 DBMaxNumber:1 "
      "DBMaxDay:2 "
      "FileMaxNumber:3 FileMaxDay:4} Issue:{UserName:u AutoUpload:true}}");
  EXPECT_EQ(conf::UserSettings.CompressedFileFormat(), "zip");
  EXPECT_EQ(conf::UserSettings.CompressionLevel(), 8);
  EXPECT_EQ(conf::UserSettings.DBMaxNumber(), 1);
  EXPECT_EQ(conf::UserSettings.DBMaxDay(), 2);
  EXPECT_EQ(conf::UserSettings.FileMaxNumber(), 3);
  EXPECT_EQ(conf::UserSettings.FileMaxDay(), 4);
  EXPECT_EQ(conf::UserSettings.UserName(), "u");
  EXPECT_TRUE(conf::UserSettings.AutoUpload());
}

}  // namespace
