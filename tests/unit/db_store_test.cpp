/*
 * Tests the record store against a scratch SQLite file: each StoreTest opens storage.db and
 * creates the service tables, then drives inserts, reads, counts, updates, deletes and raw
 * statements through db::Query. A Query names columns by model field (Status) or by column name
 * (status). It also takes comparison suffixes such as __gt and __in, OR groups, an ordering with a
 * leading minus for descending, and a limit and offset. Reports made by AddReports get ids 1..n in
 * insertion order, so most checks compare lists of ids. Further cases cover NULL columns, time
 * bounds written as UTC text, descriptor exhaustion and SQLite's error texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/schema.h"
#include "db/store.h"
#include "platform/descriptors.h"
#include "platform/timefmt.h"
#include "support/descriptor_table.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"
#include "type_def/models.h"

namespace {

using type_def::IssueModel;
using type_def::ReportModel;

class StoreTest : public ::testing::Test {
 protected:
  // OpenDB has to come first so the store has a file; SyncSchema then creates the tables
  // ServiceTables names, and its listing is discarded.
  void SetUp() override {
    ASSERT_TRUE(db::OpenDB(dir_ / "storage.db").ok());
    auto tables = db::detail::ServiceTables();
    ASSERT_TRUE(tables.ok());
    std::ostringstream listing;
    ASSERT_TRUE(db::detail::SyncSchema(*tables, listing).ok());
  }

  // Reports with ids 1..n, event ids "report_<id>", and the given statuses
  // (cycled).
  static void AddReports(int n,
                         const std::vector<std::int64_t>& statuses = {1}) {
    for (int i = 0; i < n; ++i) {
      ReportModel r;
      r.EventId = "report_" + std::to_string(i + 1);
      // Statuses cycle through the list: with {1, 2, 3, 4} and n = 8, ids 1..8 get 1, 2, 3, 4, 1,
      // 2, 3, 4; odd ids get source 1 and even ids source 5.
      r.Status = statuses[static_cast<std::size_t>(i) % statuses.size()];
      r.Source = i % 2 == 0 ? 1 : 5;
      auto id = db::InsertRow(r);
      ASSERT_TRUE(id.ok()) << id.error().text();
      // The table starts empty, so the returned id and the id InsertRow wrote into r both equal i
      // + 1.
      ASSERT_EQ(*id, i + 1);
      ASSERT_EQ(r.Id, i + 1);
    }
  }

  // Gives the ids of the reports q returns, in returned order; a failed read is a test failure and
  // gives an empty list.
  static std::vector<std::int64_t> Ids(const db::Query& q) {
    auto rows = db::ReadRows<ReportModel>(q);
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::vector<std::int64_t> ids;
    if (rows.ok()) {
      for (const auto& r : *rows) ids.push_back(r.Id);
    }
    return ids;
  }

  testing_support::ScratchDir dir_;
};

// Each field holds a value that tests the round trip: quotes and markup characters, a negative
// code and log time, a file size past 32 bits, and paths longer than 255.
ReportModel FullReport() {
  ReportModel r;
  r.Type = "crash";
  r.Name = "axis 3 overload";
  r.EventId = "report_20240501_14_03_07";
  r.Info = "info <&>";
  r.Source = 3;
  r.Overdue = 1;
  r.Code = -42;
  r.Description = "desc 'quoted' \"double\"";
  r.FilePath = "/root/tulm_ws/report/report_20240501_14_03_07.7z";
  r.FileSize = 9'000'000'000;
  r.Status = 3;
  r.Progress = 100;
  r.AttchmentPaths =
      std::string(300, 'a') + ",/var/log/syslog";  // past varchar(255)
  r.Args = "-v";
  r.LogTime = -1;
  r.EventTime = "2024-05-01 14:03:07.125";
  r.CreatedTime = "2024-05-01 16:03:07.500";
  return r;
}

TEST_F(StoreTest, ReadOneOnEmptyTableIsNoRowAndLeavesRecord) {
  ReportModel out;
  out.Name = "untouched";
  platform::Error err =
      db::ReadOne(out, db::Query().Where("id", std::int64_t{1}));
  ASSERT_FALSE(err.ok());
  // IsNoRow sets an empty match apart from other errors; out keeps its values, with Id still 0.
  EXPECT_TRUE(db::IsNoRow(err));
  EXPECT_EQ(out.Name, "untouched");
  EXPECT_EQ(out.Id, 0);
}

TEST_F(StoreTest, InsertedRecordReadsBackWhole) {
  ReportModel in = FullReport();
  auto id = db::InsertRow(in);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(in.Id, *id);

  // The column name id and the field name Id both select by key.
  for (const char* key : {"id", "Id"}) {
    ReportModel out;
    ASSERT_TRUE(db::ReadOne(out, db::Query().Where(key, *id)).ok()) << key;
    EXPECT_EQ(out.Id, in.Id);
    EXPECT_EQ(out.Type, in.Type);
    EXPECT_EQ(out.Name, in.Name);
    EXPECT_EQ(out.EventId, in.EventId);
    EXPECT_EQ(out.Info, in.Info);
    EXPECT_EQ(out.Source, in.Source);
    EXPECT_EQ(out.Overdue, in.Overdue);
    EXPECT_EQ(out.Code, in.Code);
    EXPECT_EQ(out.Description, in.Description);
    EXPECT_EQ(out.FilePath, in.FilePath);
    EXPECT_EQ(out.FileSize, in.FileSize);
    EXPECT_EQ(out.Status, in.Status);
    EXPECT_EQ(out.Progress, in.Progress);
    EXPECT_EQ(out.AttchmentPaths, in.AttchmentPaths);
    EXPECT_EQ(out.Args, in.Args);
    EXPECT_EQ(out.LogTime, in.LogTime);
    EXPECT_EQ(out.EventTime, in.EventTime);
    EXPECT_EQ(out.CreatedTime, in.CreatedTime);
  }
}

TEST_F(StoreTest, NullColumnsReadAsZeroValues) {
  // Only event_id is given, so nullable columns such as info, code, description and file_size stay
  // NULL.
  auto n = db::RunStatement("INSERT INTO event_report (event_id) VALUES (?)",
                            {std::string("report_x")});
  ASSERT_TRUE(n.ok()) << n.error().text();
  ReportModel out;
  out.Info = "stale";
  out.Code = 7;
  // The stale values set before the read show that NULL columns overwrite them with empty text and
  // 0.
  ASSERT_TRUE(
      db::ReadOne(out, db::Query().Where("event_id", std::string("report_x")))
          .ok());
  EXPECT_EQ(out.Info, "");
  EXPECT_EQ(out.Code, 0);
  EXPECT_EQ(out.Description, "");
  EXPECT_EQ(out.FileSize, 0);
}

TEST_F(StoreTest, ReadOneTakesLowestMatchingId) {
  // Statuses 2, 1, 2, 1 go to ids 1..4, so status 1 matches ids 2 and 4, and ReadOne must pick 2.
  AddReports(4, {2, 1});
  ReportModel out;
  ASSERT_TRUE(
      db::ReadOne(out, db::Query().Where("Status", std::int64_t{1})).ok());
  EXPECT_EQ(out.Id, 2);
}

TEST(LimitClauseTest, FollowsLimitOffsetTable) {
  struct Case {
    std::int64_t limit, offset;
    std::string clause;
  } cases[] = {
      {0, 0, ""},
      {-1, -1, ""},
      {0, 5, " LIMIT 9223372036854775807 OFFSET 5"},
      {-1, 5, " LIMIT 9223372036854775807 OFFSET 5"},
      {3, 0, " LIMIT 3"},
      {3, -2, " LIMIT 3"},
      {3, 2, " LIMIT 3 OFFSET 2"},
  };
  // A limit of 0 or below means no limit, and an offset of 0 or below means no offset; SQLite
  // needs LIMIT before OFFSET, so an offset alone comes with the largest 64-bit integer as its
  // limit.
  for (const auto& c : cases) {
    EXPECT_EQ(db::detail::LimitClause(c.limit, c.offset), c.clause)
        << "limit " << c.limit << " offset " << c.offset;
  }
}

TEST_F(StoreTest, ReadRowsOrderLimitOffset) {
  AddReports(10);
  struct Case {
    std::string order;
    std::int64_t limit, offset;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"", 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"", -1, 5, {6, 7, 8, 9, 10}},
      {"-Id", 3, 0, {10, 9, 8}},
      {"-id", 3, 0, {10, 9, 8}},
      {"Id", 3, 2, {3, 4, 5}},
      {"-Id", 0, 8, {2, 1}},
      {"", 4, 12, {}},
  };
  // An empty order keeps id order, and a leading minus sorts descending whatever the case of Id;
  // ('-Id', 0, 8) skips 10 down to 3 and leaves 2, 1, while offset 12 past 10 rows gives nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(db::Query().OrderBy(c.order).Limit(c.limit).Offset(c.offset)),
              c.ids)
        << "order '" << c.order << "' limit " << c.limit << " offset "
        << c.offset;
  }
}

// Reads long enough to come in several parts give what one statement over the
// whole table would: the offset, the limit and the conditions across the
// parts' boundaries, in either order. The expected ids come from a model of
// the table, so a row lost or repeated at a boundary shows.
TEST_F(StoreTest, LongReadsAcrossPartsGiveEveryRowOnce) {
  constexpr std::int64_t kRows = 3000;  // about three parts
  // ids 1..kRows; status 1, 2, 3, 4 in turn.
  auto filled = db::RunStatement(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
      "i < " +
          std::to_string(kRows) +
          ") INSERT INTO event_report (event_id, status) SELECT 'report_' || "
          "i, (i - 1) % 4 + 1 FROM n",
      {});
  ASSERT_TRUE(filled.ok()) << filled.error().text();
  ASSERT_EQ(*filled, kRows);
  using V = std::vector<db::Value>;
  auto status = [](std::int64_t id) { return (id - 1) % 4 + 1; };
  // Each case pairs the query with a model of it: a filter on ids (null keeps all), the direction,
  // and the limit and offset it uses. The membership and id cases have no OrderBy yet expect
  // ascending ids.
  struct Case {
    std::string name;
    db::Query query;
    std::function<bool(std::int64_t)> kept;
    bool desc;
    std::int64_t limit, offset;
  } cases[] = {
      {"all", db::Query(), nullptr, false, 0, 0},
      {"all descending", db::Query().OrderBy("-Id"), nullptr, true, 0, 0},
      {"limit on a boundary", db::Query().Limit(2048), nullptr, false, 2048, 0},
      {"limit and offset across a boundary",
       db::Query().OrderBy("Id").Limit(1025).Offset(1023), nullptr, false, 1025,
       1023},
      {"descending with offset",
       db::Query().OrderBy("-Id").Limit(2048).Offset(1), nullptr, true, 2048,
       1},
      {"offset to the last row", db::Query().Offset(kRows - 1), nullptr, false,
       0, kRows - 1},
      {"offset past the end", db::Query().Offset(kRows), nullptr, false, 0,
       kRows},
      {"indexed membership comes in id order",
       db::Query().WhereIn("Status", V{std::int64_t{2}, std::int64_t{1}}),
       [&](std::int64_t id) { return status(id) <= 2; }, false, 0, 0},
      {"or group descending with offset",
       db::Query()
           .Where("Status", std::int64_t{4})
           .OrWhere("Status", std::int64_t{3})
           .OrderBy("-Id")
           .Offset(700),
       [&](std::int64_t id) { return status(id) >= 3; }, true, 0, 700},
      {"condition on the id",
       db::Query().Where("Id__gt", std::int64_t{500}).Limit(1500),
       [](std::int64_t id) { return id > 500; }, false, 1500, 0},
  };
  // The expected list walks ids in the case's direction and keeps those the filter allows. It then
  // drops offset ids, capped at the list's size, and cuts to a positive limit: limit 1025 with
  // offset 1023 gives ids 1024..2048.
  for (auto& c : cases) {
    std::vector<std::int64_t> expected;
    for (std::int64_t i = 1; i <= kRows; ++i) {
      const std::int64_t id = c.desc ? kRows + 1 - i : i;
      if (!c.kept || c.kept(id)) expected.push_back(id);
    }
    expected.erase(expected.begin(),
                   expected.begin() +
                       std::min<std::size_t>(static_cast<std::size_t>(c.offset),
                                             expected.size()));
    if (c.limit > 0 && expected.size() > static_cast<std::size_t>(c.limit))
      expected.resize(static_cast<std::size_t>(c.limit));
    EXPECT_EQ(Ids(c.query), expected) << c.name;
    // ScanRows with a callback that does nothing must return the same count of rows that ReadRows
    // gave.
    auto scanned =
        db::ScanRows<ReportModel>(c.query, [](const db::detail::RowCells&) {});
    ASSERT_TRUE(scanned.ok()) << c.name;
    EXPECT_EQ(*scanned, static_cast<std::int64_t>(expected.size())) << c.name;
  }
}

TEST_F(StoreTest, ConditionOperators) {
  // ids 1..8 with statuses 1,2,3,4,1,2,3,4; odd ids source 1, even ids
  // source 5.
  AddReports(8, {1, 2, 3, 4});
  using V = std::vector<db::Value>;
  // Ids are sorted before comparing, so these cases check which rows match, not their order.
  struct Case {
    std::string name;
    db::Query query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"equal by field", db::Query().Where("Status", std::int64_t{3}), {3, 7}},
      {"equal by column",
       db::Query().Where("event_id", std::string("report_4")),
       {4}},
      {"ne",
       db::Query().Where("Status__ne", std::int64_t{1}),
       {2, 3, 4, 6, 7, 8}},
      {"gt", db::Query().Where("status__gt", std::int64_t{2}), {3, 4, 7, 8}},
      {"gte", db::Query().Where("Status__gte", std::int64_t{3}), {3, 4, 7, 8}},
      {"lt", db::Query().Where("Id__lt", std::int64_t{3}), {1, 2}},
      {"lte", db::Query().Where("id__lte", std::int64_t{3}), {1, 2, 3}},
      {"in",
       db::Query().WhereIn("Status__in", V{std::int64_t{1}, std::int64_t{2}}),
       {1, 2, 5, 6}},
      {"in without suffix",
       db::Query().WhereIn("status", V{std::int64_t{4}}),
       {4, 8}},
      {"in empty list", db::Query().WhereIn("Status__in", V{}), {}},
      {"and",
       db::Query()
           .Where("source", std::int64_t{5})
           .WhereIn("Status", V{std::int64_t{1}, std::int64_t{2}}),
       {2, 6}},
      {"or group",
       db::Query()
           .Where("Status", std::int64_t{4})
           .OrWhere("Status", std::int64_t{3}),
       {3, 4, 7, 8}},
      // AND binds tighter: (source = 1 AND status = 1) OR id = 8.
      {"and before or",
       db::Query()
           .Where("Source", std::int64_t{1})
           .Where("Status", std::int64_t{1})
           .OrWhere("Id", std::int64_t{8}),
       {1, 5, 8}},
      {"truth value binds as 1", db::Query().Where("Id", true), {1}},
  };
  // Without an ordering, a condition on the indexed status may return rows
  // grouped by status.
  for (auto& c : cases) {
    // An empty IN list matches nothing, and true binds as 1, so Where("Id", true) picks id 1 only.
    std::vector<std::int64_t> ids = Ids(c.query);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST_F(StoreTest, CountRows) {
  AddReports(6, {1, 2, 3});
  auto all = db::CountRows<ReportModel>(db::Query());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, 6);
  auto some = db::CountRows<ReportModel>(
      db::Query()
          .Where("source", std::int64_t{5})
          .WhereIn("status__in", {std::int64_t{1}, std::int64_t{2}}));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, 2);  // ids 2 (status 2) and 4 (status 1)
  // An empty issue table counts 0 rather than failing.
  auto none = db::CountRows<IssueModel>(db::Query());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
}

// Condition keys and orderings come from code, but a name that is no column
// must never reach the SQL text: it fails the operation instead.
TEST_F(StoreTest, UnknownNamesAreErrors) {
  AddReports(2);
  struct Case {
    std::string name;
    db::Query query;
  } cases[] = {
      {"unknown field", db::Query().Where("Nope", std::int64_t{1})},
      {"unknown suffix", db::Query().Where("Status__like", std::int64_t{1})},
      {"injected key", db::Query().Where("1 = 1 OR id", std::int64_t{1})},
      {"injected or key", db::Query()
                              .Where("id", std::int64_t{1})
                              .OrWhere("1=1 --", std::int64_t{1})},
  };
  // Every read path must refuse each case; ReadOne's error must be a real error, not the no-row
  // result.
  for (auto& c : cases) {
    EXPECT_FALSE(db::ReadRows<ReportModel>(c.query).ok()) << c.name;
    EXPECT_FALSE(db::CountRows<ReportModel>(c.query).ok()) << c.name;
    ReportModel out;
    platform::Error err = db::ReadOne(out, c.query);
    EXPECT_TRUE(!err.ok() && !db::IsNoRow(err)) << c.name;
  }
  // An ordering carrying extra SQL is refused the same way, and the issue table is still there
  // afterwards.
  EXPECT_FALSE(
      db::ReadRows<ReportModel>(db::Query().OrderBy("-id; DROP TABLE issue"))
          .ok());
  EXPECT_TRUE(db::CountRows<IssueModel>(db::Query()).ok());
}

TEST_F(StoreTest, TimePointBoundComparesAsUtcText) {
  // The bound must be written in UTC whatever the local zone is.
  testing_support::ScopedTz tz("CST-8");

  // Ids 1..4 hold these event times in this order, each with milliseconds.
  for (const char* t : {"2024-05-01 14:03:06.999", "2024-05-01 14:03:07.125",
                        "2024-05-01 14:03:07.999", "2024-05-01 14:03:08.000"}) {
    ReportModel r;
    r.EventTime = t;
    ASSERT_TRUE(db::InsertRow(r).ok());
  }
  // at(sec) is the time point of that day's 14:03:sec in UTC, built from civil fields with a zero
  // fraction.
  auto at = [](int sec) {
    return platform::FromCivilUtc(
        platform::CivilTime{2024, 5, 1, 14, 3, sec, 0});
  };
  // The match is on text, so a bound at a whole second sorts before any stored time inside that
  // second: lte at(8) stops short of 08.000, and gte at(7) takes 07.125.
  EXPECT_EQ(Ids(db::Query().Where("EventTime__lte", at(8))),
            (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(Ids(db::Query()
                    .Where("EventTime__gte", at(7))
                    .Where("EventTime__lte", at(8))),
            (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(Ids(db::Query().Where("event_time__lt", at(7))),
            (std::vector<std::int64_t>{1}));
}

// A writer opens its journal, and a new connection its database file, when
// the statement runs: with the table full of client connections a report's
// row was lost. Now the relief that ends idle clients comes first.
TEST_F(StoreTest, WritesAndNewConnectionsAskForReliefWhenDescriptorsRunOut) {
  const std::string file = dir_ / "storage.db";
  struct Open {
    const char* name;
    std::function<platform::Error()> run;
  } opens[] = {
      {"insert",
       [] {
         ReportModel r = FullReport();
         auto id = db::InsertRow(r);
         return id.ok() ? platform::Error() : id.error();
       }},
      {"new connection",
       [&] {
         auto conn = db::OpenConnection(file);
         return conn.ok() ? platform::Error() : conn.error();
       }},
  };
  // Each open runs without and then with relief. Without relief it must fail with SQLite's open
  // error; with relief the callback is called once, frees one descriptor, and the open succeeds.
  for (bool relief_installed : {false, true}) {
    for (const Open& open : opens) {
      SCOPED_TRACE(std::string(open.name) +
                   (relief_installed ? " with relief" : " without relief"));
      platform::Error error;
      int calls = 0;
      bool filled = false;
      {
        // The table and the relief live only in this block, so the descriptors are back before the
        // assertions and the next case.
        testing_support::FullDescriptorTable table;
        filled = table.ok();
        std::optional<platform::ScopedDescriptorRelief> relief;
        if (relief_installed) {
          relief.emplace([&] {
            ++calls;
            // The relief reports success only when Free(1) released at least one descriptor.
            return table.Free(1) > 0;
          });
        }
        error = open.run();
      }
      ASSERT_TRUE(filled);
      if (relief_installed) {
        EXPECT_TRUE(error.ok()) << error.text();
        EXPECT_EQ(calls, 1);
      } else {
        EXPECT_EQ(error.text(), "unable to open database file");
      }
    }
  }
  // Only the insert with relief went through, so the table holds one report, id 1.
  EXPECT_EQ(Ids(db::Query()), std::vector<std::int64_t>{1});
}

TEST_F(StoreTest, UpdateRow) {
  AddReports(2);
  ReportModel r = FullReport();
  r.Id = 2;
  auto n = db::UpdateRow(r);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 1);
  // Unchanged values still count as a changed row.
  n = db::UpdateRow(r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  ReportModel out;
  ASSERT_TRUE(db::ReadOne(out, db::Query().Where("Id", std::int64_t{2})).ok());
  EXPECT_EQ(out.AttchmentPaths, r.AttchmentPaths);
  EXPECT_EQ(out.EventId, r.EventId);

  // An id that matches no row updates nothing and is no error: the count is 0.
  ReportModel missing = FullReport();
  missing.Id = 99;
  n = db::UpdateRow(missing);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 0);
}

TEST_F(StoreTest, UpdateAndDeleteRefuseIdZero) {
  AddReports(1);
  ReportModel r = FullReport();
  r.Id = 0;
  // Id 0 is refused for a full update, a column-limited update and a delete, and row 1 is left as
  // it was.
  EXPECT_FALSE(db::UpdateRow(r).ok());
  EXPECT_FALSE(db::UpdateRow(r, {"Description"}).ok());
  EXPECT_FALSE(db::DeleteRow(r).ok());
  ReportModel out;
  ASSERT_TRUE(db::ReadOne(out, db::Query().Where("id", std::int64_t{1})).ok());
  EXPECT_EQ(out.EventId, "report_1");
  EXPECT_EQ(*db::CountRows<ReportModel>(db::Query()), 1);
}

TEST_F(StoreTest, UpdateOnlyNamedColumnsKeepsOthers) {
  AddReports(1);
  // Another writer changed the description after our copy was read.
  ReportModel stale;
  ASSERT_TRUE(
      db::ReadOne(stale, db::Query().Where("id", std::int64_t{1})).ok());
  ReportModel theirs = stale;
  theirs.Description = "typed meanwhile";
  ASSERT_EQ(*db::UpdateRow(theirs, {"description"}), 1);

  stale.Status = 3;
  stale.Progress = 100;
  stale.FileSize = 12;
  // Only the named columns are written, named by field or by column, and Id may be listed;
  // Description keeps the other writer's text.
  auto n = db::UpdateRow(stale, {"Status", "progress", "FileSize", "Id"});
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 1);

  ReportModel out;
  ASSERT_TRUE(db::ReadOne(out, db::Query().Where("id", std::int64_t{1})).ok());
  EXPECT_EQ(out.Description, "typed meanwhile");
  EXPECT_EQ(out.Status, 3);
  EXPECT_EQ(out.Progress, 100);
  EXPECT_EQ(out.FileSize, 12);

  stale.Description = "lost?";
  // A list with an unknown column fails as a whole, and a list of only Id is refused; Description
  // keeps its text after both.
  EXPECT_FALSE(db::UpdateRow(stale, {"Description", "no_such_column"}).ok());
  EXPECT_FALSE(db::UpdateRow(stale, {"Id"}).ok());
  ASSERT_TRUE(db::ReadOne(out, db::Query().Where("id", std::int64_t{1})).ok());
  EXPECT_EQ(out.Description, "typed meanwhile");
}

TEST_F(StoreTest, DeleteRowRemovesOnlyThatRow) {
  AddReports(3);
  IssueModel issue;
  issue.Id = 2;
  ASSERT_TRUE(db::InsertRow(issue).ok());

  // The delete matches on Id alone: EventId does not match row 2, yet the row goes, and the issue
  // with id 2 in the other table stays.
  ReportModel r;
  r.Id = 2;
  r.EventId = "ignored";
  auto n = db::DeleteRow(r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  n = db::DeleteRow(r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Ids(db::Query()), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(
      *db::CountRows<IssueModel>(db::Query().Where("id", std::int64_t{2})), 1);
}

TEST_F(StoreTest, IssueWithExplicitIdAndUniqueness) {
  IssueModel issue;
  issue.Id = 42;
  issue.EventId = "report_x";
  issue.Status = type_def::IssueStatusCreated;
  issue.AutoUpload = true;
  auto id = db::InsertRow(issue);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, 42);

  IssueModel out;
  ASSERT_TRUE(db::ReadOne(out, db::Query().Where("Id", std::int64_t{42})).ok());
  EXPECT_TRUE(out.AutoUpload);
  EXPECT_EQ(out.EventId, "report_x");

  // Inserting the same explicit id again fails with SQLite's unique constraint text, which IsNoRow
  // does not take for no row.
  auto again = db::InsertRow(issue);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "UNIQUE constraint failed: issue.id");
  EXPECT_FALSE(db::IsNoRow(again.error()));

  // An issue without id gets the next one after the highest.
  IssueModel next;
  ASSERT_EQ(*db::InsertRow(next), 43);
}

TEST_F(StoreTest, RunStatement) {
  AddReports(3);
  const char* progress =
      "UPDATE event_report SET progress=? WHERE id=? AND progress != 100";
  // The guard progress != 100 makes the second run change nothing; the result counts changed rows,
  // 1 then 0.
  auto n = db::RunStatement(progress, {std::int64_t{100}, std::int64_t{2}});
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 1);
  n = db::RunStatement(progress, {std::int64_t{50}, std::int64_t{2}});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);

  // A DELETE without WHERE reports all 3 rows.
  n = db::RunStatement("DELETE FROM event_report", {});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);

  // The key is AUTOINCREMENT: ids of deleted reports are never handed out
  // again.
  ReportModel r;
  ASSERT_EQ(*db::InsertRow(r), 4);
}

TEST_F(StoreTest, RunStatementErrors) {
  struct Case {
    std::string sql;
    std::vector<db::Value> values;
    std::string error;  // "" to only expect a failure
  } cases[] = {
      {"UPDATE nope SET x=1", {}, "no such table: nope"},
      {"UPDATE event_report SET progress=? WHERE id=?", {std::int64_t{1}}, ""},
      {"DELETE FROM event_report; DELETE FROM issue", {}, ""},
      {"", {}, ""},
  };
  // A missing table, too few bound values, two statements and empty text all fail; only the first
  // has a fixed message to check.
  for (const auto& c : cases) {
    auto n = db::RunStatement(c.sql, c.values);
    ASSERT_FALSE(n.ok()) << c.sql;
    if (!c.error.empty()) {
      EXPECT_EQ(n.error().text(), c.error);
    }
  }
}

}  // namespace
