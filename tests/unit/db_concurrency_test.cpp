#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/schema.h"
#include "db/store.h"
#include "support/scratch.h"
#include "type_def/models.h"

namespace {

using type_def::IssueModel;
using type_def::ReportModel;

// Many threads writing at once: each must see its own insert id and changed-row
// counts (they belong to the connection that ran the statement), and the busy
// timeout must absorb the writers' contention instead of failing with "database
// is locked".
TEST(StoreConcurrencyTest, ThreadsGetTheirOwnIdsAndCounts) {
  testing_support::ScratchDir dir;
  ASSERT_TRUE(db::OpenDB(dir / "storage.db").ok());
  auto tables = db::detail::ServiceTables();
  ASSERT_TRUE(tables.ok());
  std::ostringstream listing;
  ASSERT_TRUE(db::detail::SyncSchema(*tables, listing).ok());

  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::mutex mu;
  std::vector<std::string> failures;
  std::set<std::int64_t> ids;
  auto fail = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    failures.push_back(std::move(what));
  };

  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        std::string event_id =
            "report_" + std::to_string(t) + "_" + std::to_string(i);
        ReportModel r;
        r.EventId = event_id;
        r.Status = type_def::ReportStatusCreated;
        auto id = db::InsertRow(r);
        if (!id.ok()) {
          fail("insert: " + id.error().text());
          continue;
        }
        if (*id != r.Id) fail("insert id not set into the record");
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!ids.insert(*id).second)
            failures.push_back("id handed out twice");
        }

        ReportModel back;
        if (auto err = db::ReadOne(back, db::Query().Where("id", *id));
            !err.ok()) {
          fail("read: " + err.text());
        } else if (back.EventId != event_id) {
          fail("id " + std::to_string(*id) + " belongs to " + back.EventId +
               ", not " + event_id);
        }

        IssueModel issue;
        issue.Id = *id;
        issue.EventId = event_id;
        auto issue_id = db::InsertRow(issue);
        if (!issue_id.ok() || *issue_id != *id)
          fail("issue insert under the report's id");

        r.Status = type_def::ReportStatusCompressing;
        auto n = db::UpdateRow(r);
        if (!n.ok()) {
          fail("update: " + n.error().text());
        } else if (*n != 1) {
          fail("update changed " + std::to_string(*n));
        }

        n = db::RunStatement(
            "UPDATE event_report SET progress=? WHERE id=? AND progress != 100",
            {std::int64_t{100}, *id});
        if (!n.ok()) {
          fail("statement: " + n.error().text());
        } else if (*n != 1) {
          fail("statement changed " + std::to_string(*n));
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kRounds));
  auto done = db::CountRows<ReportModel>(
      db::Query()
          .Where("Status", type_def::ReportStatusCompressing)
          .Where("progress", std::int64_t{100}));
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, kThreads * kRounds);
  auto issues = db::CountRows<IssueModel>(db::Query());
  ASSERT_TRUE(issues.ok());
  EXPECT_EQ(*issues, kThreads * kRounds);
}

// Another connection (as another process would) holds the write lock while
// three writers of this process queue for their turn: each fails with "database
// is locked" about 5 s after it was issued, not one timeout after the writer
// ahead of it, and a reader issued meanwhile is not held up by the waiting
// writers.
TEST(StoreLockTest, StatementsFailWithinTheBusyTimeoutWhileTheDatabaseIsHeld) {
  using Steady = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  testing_support::ScratchDir dir;
  const std::string file = dir / "storage.db";
  ASSERT_TRUE(db::OpenDB(file).ok());
  auto tables = db::detail::ServiceTables();
  ASSERT_TRUE(tables.ok());
  std::ostringstream listing;
  ASSERT_TRUE(db::detail::SyncSchema(*tables, listing).ok());
  ReportModel existing;
  existing.EventId = "report_existing";
  ASSERT_TRUE(db::InsertRow(existing).ok());

  auto holder = db::OpenConnection(file);
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(
      sqlite3_exec(holder->get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
      SQLITE_OK);

  struct Outcome {
    std::string error;
    Steady::time_point issued{};
    Steady::duration took{};
  };
  constexpr int kWriters = 3;
  std::vector<Outcome> writers(kWriters);
  std::latch start(kWriters);
  std::latch issued(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      ReportModel r;
      r.EventId = "report_queued_" + std::to_string(i);
      writers[i].issued = Steady::now();
      issued.count_down();
      auto id = db::InsertRow(r);
      writers[i].took = Steady::now() - writers[i].issued;
      writers[i].error = id.ok() ? "inserted" : id.error().text();
    });
  }
  // Every writer has issued its insert, which waits from its first step (for
  // the turn, or for the held lock); a reader goes past them.
  issued.wait();
  ReportModel back;
  const auto read_issued = Steady::now();
  platform::Error read =
      db::ReadOne(back, db::Query().Where("id", existing.Id));
  const auto read_took = Steady::now() - read_issued;
  for (auto& t : threads) t.join();

  EXPECT_TRUE(read.ok()) << read.text();
  EXPECT_EQ(back.EventId, "report_existing");
  EXPECT_LT(read_took, milliseconds(2500));
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE("writer " + std::to_string(i));
    // The read began after this insert and ended before it gave up.
    EXPECT_LT(writers[i].issued, read_issued);
    EXPECT_LT(read_issued + read_took, writers[i].issued + writers[i].took);
    EXPECT_EQ(writers[i].error, "database is locked");
    // About the busy timeout of 5 s, counted from the statement's issue.
    EXPECT_GT(writers[i].took, milliseconds(4500));
    EXPECT_LT(writers[i].took, milliseconds(8000));
  }

  ASSERT_EQ(sqlite3_exec(holder->get(), "ROLLBACK", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ReportModel after;
  after.EventId = "report_after";
  EXPECT_TRUE(db::InsertRow(after).ok());
}

}  // namespace
