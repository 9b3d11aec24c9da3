/*
 * Checks database start-up on a scratch workspace: SetUpDatabase creates db/storage.db with the
 * event_report and issue tables and the event_report_status index, writes each step to a listing
 * stream, and leaves the store ready for InsertRow and ReadOne. A second run only reports the
 * tables as existing. An older schema gains the missing columns and the index and keeps its rows.
 * A missing folder, or a file that is no database, gives fixed error texts. Rows and Exec each
 * open a connection of their own to the file, so checks read it through SQLite rather than through
 * the store. A death test checks that InitDB ends the process with code 1 when the db folder is
 * absent.
 */
#include "db/db_init.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "conf/config.h"
#include "conf/config_test_hooks.h"
#include "db/database.h"
#include "db/store.h"
#include "support/scoped_env.h"
#include "support/scratch.h"
#include "type_def/models.h"

namespace {

using testing_support::ScratchDir;

// Every row of `sql` on a connection of its own, columns joined with "|" (NULL
// as "NULL").
std::vector<std::string> Rows(const std::string& file, const std::string& sql) {
  // A failed open is recorded as a test failure and yields no rows rather than stopping the test.
  auto conn = db::OpenConnection(file);
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return {};
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn->get(), sql.c_str(), -1, &raw, nullptr),
            SQLITE_OK)
      << sql;
  db::StatementPtr stmt(raw);
  std::vector<std::string> rows;
  // When prepare fails, raw stays null, so the loop never steps and the failure above comes with
  // an empty result.
  while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
      if (i > 0) row += "|";
      const auto* text =
          reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
      // sqlite3_column_text gives null for a NULL value, written here as the text NULL; integers
      // come back as decimal text, so a default 0 shows as 0.
      row += text ? text : "NULL";
    }
    rows.push_back(row);
  }
  return rows;
}

// Runs every semicolon-separated statement in sql on a connection of its own; an ASSERT failure
// here only returns from Exec, so the calling test goes on.
void Exec(const std::string& file, const std::string& sql) {
  auto conn = db::OpenConnection(file);
  ASSERT_TRUE(conn.ok());
  ASSERT_EQ(sqlite3_exec(conn->get(), sql.c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sql;
}

// Callers append ('table') and may add a WHERE; each row reads name|type|notnull|default|pk, and
// text defaults keep their quotes, as in type|varchar(255)|1|''|0.
const std::string kTableInfo =
    "SELECT name, lower(type), \"notnull\", dflt_value, pk FROM "
    "pragma_table_info";

TEST(DbInitTest, FreshWorkspaceGetsBothTablesAndTheIndex) {
  ScratchDir ws;
  ws.Mkdir("db");
  std::ostringstream listing;
  platform::Error err = db::detail::SetUpDatabase(ws.path(), listing);
  ASSERT_TRUE(err.ok()) << err.text();
  std::string file = ws / "db/storage.db";
  ASSERT_TRUE(std::filesystem::exists(file));

  // sqlite_sequence is left out because SQLite makes it for AUTOINCREMENT tables; rowid order
  // gives creation order, with event_report first.
  EXPECT_EQ(
      Rows(file,
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name != "
           "'sqlite_sequence' ORDER BY rowid"),
      (std::vector<std::string>{"event_report", "issue"}));
  EXPECT_EQ(Rows(file, kTableInfo + "('event_report')"),
            (std::vector<std::string>{
                "id|integer|1|NULL|1",
                "type|varchar(255)|1|''|0",
                "name|varchar(255)|1|''|0",
                "event_id|varchar(255)|1|''|0",
                "info|varchar(255)|0|NULL|0",
                "source|integer|1|0|0",
                "overdue|integer|1|0|0",
                "code|integer|0|NULL|0",
                "description|varchar(255)|0|NULL|0",
                "file_path|varchar(255)|0|NULL|0",
                "file_size|integer|0|NULL|0",
                "status|integer|1|0|0",
                "progress|integer|0|NULL|0",
                "attchment_paths|varchar(255)|0|NULL|0",
                "args|varchar(255)|0|NULL|0",
                "log_time|integer|0|NULL|0",
                "event_time|varchar(255)|1|''|0",
                "created_time|varchar(255)|1|''|0",
            }));
  EXPECT_EQ(Rows(file, kTableInfo + "('issue')"),
            (std::vector<std::string>{
                "id|integer|1|NULL|1",
                "event_id|varchar(255)|1|''|0",
                "event_time|varchar(255)|1|''|0",
                "status|integer|1|0|0",
                "iid|integer|0|NULL|0",
                "title|varchar(255)|0|NULL|0",
                "url|varchar(255)|0|NULL|0",
                "attachment_url|varchar(255)|0|NULL|0",
                "auto_upload|bool|1|FALSE|0",
            }));
  // The only index on event_report is non-unique (0) and covers status alone; issue has none.
  EXPECT_EQ(
      Rows(file,
           "SELECT name, \"unique\" FROM pragma_index_list('event_report')"),
      (std::vector<std::string>{"event_report_status|0"}));
  EXPECT_EQ(
      Rows(file, "SELECT name FROM pragma_index_info('event_report_status')"),
      (std::vector<std::string>{"status"}));
  EXPECT_EQ(Rows(file, "SELECT name FROM pragma_index_list('issue')"),
            std::vector<std::string>{});
  // Both keys are AUTOINCREMENT.
  EXPECT_EQ(Rows(file,
                 "SELECT count(*) FROM sqlite_master WHERE sql LIKE "
                 "'%AUTOINCREMENT%'"),
            (std::vector<std::string>{"2"}));

  const std::string text = listing.str();
  EXPECT_NE(text.find("create table `event_report`"), std::string::npos)
      << text;
  EXPECT_NE(text.find("create table `issue`"), std::string::npos) << text;
  // The first mention of event_report must come before the first mention of issue.
  EXPECT_LT(text.find("`event_report`"), text.find("`issue`")) << text;

  // The handle is ready for the store.
  type_def::ReportModel r;
  ASSERT_TRUE(db::InsertRow(r).ok());
}

TEST(DbInitTest, SecondStartChangesNothing) {
  ScratchDir ws;
  ws.Mkdir("db");
  std::ostringstream first;
  ASSERT_TRUE(db::detail::SetUpDatabase(ws.path(), first).ok());
  type_def::ReportModel r;
  r.EventId = "report_kept";
  ASSERT_TRUE(db::InsertRow(r).ok());

  std::ostringstream second;
  ASSERT_TRUE(db::detail::SetUpDatabase(ws.path(), second).ok());
  // A second run creates nothing: the listing is exactly one already-exists line per table, in
  // creation order, with no ALTER lines.
  EXPECT_EQ(second.str(),
            "table `event_report` already exists\n"
            "table `issue` already exists\n");
  // The row written between the runs survives and is found by the field name EventId.
  EXPECT_EQ(*db::CountRows<type_def::ReportModel>(
                db::Query().Where("EventId", "report_kept")),
            1);
}

TEST(DbInitTest, ExistingTablesGetMissingColumnsAndIndexAndKeepRows) {
  ScratchDir ws;
  ws.Mkdir("db");
  std::string file = ws / "db/storage.db";
  // Hand-made older schema: issue lacks auto_upload, and event_report has only id, status and
  // extra, a column the model does not know; each table holds one row.
  Exec(file,
       "CREATE TABLE `issue` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
       "`event_id` "
       "varchar(255) NOT NULL DEFAULT '', `event_time` varchar(255) NOT NULL "
       "DEFAULT '', `status` "
       "integer NOT NULL DEFAULT 0, `iid` integer, `title` varchar(255), `url` "
       "varchar(255), "
       "`attachment_url` varchar(255));"
       "INSERT INTO issue (id, event_id, status, iid) VALUES (7, 'report_7', "
       "4, 12);"
       "CREATE TABLE `event_report` (`id` integer NOT NULL PRIMARY KEY "
       "AUTOINCREMENT, `status` "
       "integer NOT NULL DEFAULT 0, `extra` text);"
       "INSERT INTO event_report (id, status, extra) VALUES (3, 2, 'x');");

  std::ostringstream listing;
  platform::Error err = db::detail::SetUpDatabase(ws.path(), listing);
  ASSERT_TRUE(err.ok()) << err.text();

  // Each added column is an ALTER TABLE ... ADD COLUMN with the model's type and default, echoed
  // to the listing.
  EXPECT_NE(listing.str().find("ALTER TABLE `issue` ADD COLUMN `auto_upload` "
                               "bool NOT NULL DEFAULT FALSE"),
            std::string::npos)
      << listing.str();
  EXPECT_EQ(Rows(file, kTableInfo + "('issue') WHERE name = 'auto_upload'"),
            (std::vector<std::string>{"auto_upload|bool|1|FALSE|0"}));
  // The existing issue row takes the new column's default, FALSE stored as 0, and keeps its other
  // values.
  EXPECT_EQ(
      Rows(file, "SELECT id, event_id, status, iid, auto_upload FROM issue"),
      (std::vector<std::string>{"7|report_7|4|12|0"}));

  type_def::IssueModel issue;
  ASSERT_TRUE(
      db::ReadOne(issue, db::Query().Where("id", std::int64_t{7})).ok());
  EXPECT_EQ(issue.EventId, "report_7");
  EXPECT_EQ(issue.Iid, 12);
  EXPECT_FALSE(issue.AutoUpload);

  // A column the records do not know stays; the missing ones follow it; the
  // index appears.
  std::vector<std::string> names =
      Rows(file, "SELECT name FROM pragma_table_info('event_report')");
  // 19 is the model's 18 columns plus extra; added columns are appended, so extra stays third,
  // after id and status.
  ASSERT_EQ(names.size(), 19u);
  EXPECT_EQ(names[2], "extra");
  EXPECT_EQ(Rows(file, "SELECT name FROM pragma_index_list('event_report')"),
            (std::vector<std::string>{"event_report_status"}));
  // event_id was added NOT NULL DEFAULT '', so the old row shows empty text after x.
  EXPECT_EQ(Rows(file, "SELECT id, status, extra, event_id FROM event_report"),
            (std::vector<std::string>{"3|2|x|"}));
}

TEST(DbInitTest, LongTextRoundTrips) {
  ScratchDir ws;
  ws.Mkdir("db");
  std::ostringstream listing;
  ASSERT_TRUE(db::detail::SetUpDatabase(ws.path(), listing).ok());
  std::string paths;
  // 100 copies of a 23-character path joined by 99 commas make 2399 characters; SQLite stores them
  // all despite the varchar(255) declaration.
  for (int i = 0; i < 100; ++i)
    paths += (i ? "," : "") + std::string("/var/log/robot/axis.log");
  ASSERT_GT(paths.size(), 255u);
  type_def::ReportModel r;
  r.AttchmentPaths = paths;
  ASSERT_TRUE(db::InsertRow(r).ok());
  type_def::ReportModel back;
  // InsertRow wrote the new key into r.Id, so the record reads back by it.
  ASSERT_TRUE(db::ReadOne(back, db::Query().Where("Id", r.Id)).ok());
  EXPECT_EQ(back.AttchmentPaths, paths);
}

TEST(DbInitTest, FailuresGiveTheStoppingMessage) {
  ScratchDir ws;
  std::ostringstream listing;
  testing_support::LogCapture log;

  // The db folder is the deployment's: it is never created.
  platform::Error err = db::detail::SetUpDatabase(ws.path(), listing);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "Failed to connect to database！");
  EXPECT_FALSE(std::filesystem::exists(ws / "db"));

  // A file that is no database opens, but its schema cannot be read.
  ws.Write("db/storage.db", std::string(4096, 'x'));
  err = db::detail::SetUpDatabase(ws.path(), listing);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "Database table structure synchronization failed！");
  // Neither failure writes to the captured log; the message only comes back in the returned error.
  EXPECT_TRUE(log.lines().empty());
}

TEST(DbInitDeathTest, MissingDbFolderStopsTheProcess) {
  // The threadsafe style starts the test binary again for the child, which reruns this body from
  // its start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this body again from its start and never
  // returns to remove a folder of its own: it takes the parent's, passed on in
  // the environment.
  constexpr char kInherited[] = "SKARVEL_DEATH_TEST_WORKSPACE";
  std::optional<ScratchDir> own;
  const char* inherited = std::getenv(kInherited);
  // The parent finds the variable unset and makes a scratch folder; the child finds the parent's
  // path in the variable and uses it.
  const std::string ws =
      inherited != nullptr ? std::string(inherited) : own.emplace().path();
  testing_support::ScopedEnv pass_on(kInherited, ws);
  // Points the configured workspace at ws, which has no db folder, so InitDB cannot connect.
  conf::ScopedWorkspaceFolders folders(ws, "");
  // The anchors demand that stderr holds exactly the message and one newline, and the exit code
  // must be 1.
  EXPECT_EXIT(db::InitDB(), ::testing::ExitedWithCode(1),
              "^Failed to connect to database！\n$");
}

}  // namespace
