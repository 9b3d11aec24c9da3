#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controllers/list_query.h"
#include "db/database.h"
#include "db/schema.h"
#include "db/store.h"
#include "db/store_test_hooks.h"
#include "platform/gate.h"
#include "platform/gate_test_hooks.h"
#include "platform/text_buffer.h"
#include "support/archive_fixture.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "support/service_load.h"
#include "type_def/models.h"

namespace {

using type_def::IssueModel;
using type_def::ReportModel;

// Counts the waits that statements begin, so a test can go on once threads
// are seen queued instead of guessing when they are.
class WaitCounts {
 public:
  db::StoreWaitObserver Observer() {
    return [this](db::StoreWait wait) {
      std::lock_guard<std::mutex> lock(mu_);
      ++counts_[wait];
    };
  }
  // True once `n` waits of that kind have begun (false after 10 s).
  bool AtLeast(db::StoreWait wait, int n) {
    return testing_support::Eventually([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return counts_[wait] >= n;
    });
  }

 private:
  std::mutex mu_;
  std::map<db::StoreWait, int> counts_;
};

// Many threads writing at once: each must see its own insert id and changed-row
// counts (they belong to the connection that ran the statement), and the busy
// timeout must absorb the writers' contention instead of failing with "database
// is locked".
TEST(StoreConcurrencyTest, ThreadsGetTheirOwnIdsAndCounts) {
  testing_support::ScratchDir dir;
  ASSERT_TRUE(testing_support::OpenTestDb(dir / "storage.db"));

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
  ASSERT_TRUE(testing_support::OpenTestDb(file));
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
  WaitCounts waits;
  db::ScopedStoreWaitObserver observer(waits.Observer());
  std::vector<Outcome> writers(kWriters);
  std::latch start(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      ReportModel r;
      r.EventId = "report_queued_" + std::to_string(i);
      writers[i].issued = Steady::now();
      auto id = db::InsertRow(r);
      writers[i].took = Steady::now() - writers[i].issued;
      writers[i].error = id.ok() ? "inserted" : id.error().text();
    });
  }
  // One writer has the turn and pauses for the held lock, the others queue for
  // the turn; a reader goes past them.
  ASSERT_TRUE(waits.AtLeast(db::StoreWait::kWritersTurn, kWriters - 1));
  ASSERT_TRUE(waits.AtLeast(db::StoreWait::kBusyPause, 1));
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

// A gate that a thread waits at until another opens it.
class Door {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A list stopped part-way holds its read lock. A second list queues before
// its first step instead of taking a lock beside it, and a writer that then
// waits to commit goes before that second list: the second list reads the
// written row.
TEST(StoreLongReadTest, AListWaitsForItsTurnAndAWaitingWriterGoesFirst) {
  constexpr int kRows = 600;  // past the rows between two gate hand-overs
  testing_support::ScratchDir dir;
  ASSERT_TRUE(testing_support::OpenTestDb(dir / "storage.db"));
  ASSERT_TRUE(testing_support::FillReports(dir.path(), kRows));
  WaitCounts waits;
  db::ScopedStoreWaitObserver observer(waits.Observer());
  const db::Query listed = db::Query().Where("Overdue", std::int64_t{1});

  Door first_inside;
  Door first_goes_on;
  std::atomic<bool> first_went_on{false};
  platform::Result<std::int64_t> first_rows = std::int64_t{0};
  std::thread first([&] {
    first_rows =
        db::ScanRows<ReportModel>(listed, [&](const db::detail::RowCells&) {
          if (first_inside.IsOpen()) return;
          first_inside.Open();
          first_goes_on.Wait();
          first_went_on = true;
        });
  });
  first_inside.Wait();

  std::atomic<int> second_seen{0};
  std::string second_description;  // of the first row the second list reads
  platform::Result<std::int64_t> second_rows = std::int64_t{0};
  std::thread second([&] {
    second_rows = db::ScanRows<ReportModel>(
        listed, [&](const db::detail::RowCells& cells) {
          if (second_seen++ > 0) return;
          ReportModel row;
          db::detail::FromCells(cells, row);
          second_description = row.Description;
        });
  });
  const bool second_queued = waits.AtLeast(db::StoreWait::kLongReadTurn, 1);
  EXPECT_TRUE(second_queued);
  EXPECT_EQ(second_seen.load(), 0)
      << "the second list stepped beside the first";

  platform::Result<std::int64_t> written = std::int64_t{0};
  std::thread writer([&] {
    written = db::RunStatement(
        "UPDATE event_report SET description = ? WHERE id = ?",
        {std::string("written while listed"), std::int64_t{1}});
  });
  // The writer has its changes ready and waits for the first list's lock.
  EXPECT_TRUE(waits.AtLeast(db::StoreWait::kBusyPause, 1));
  EXPECT_FALSE(first_went_on.load());
  first_goes_on.Open();
  first.join();
  second.join();
  writer.join();

  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(*written, 1);
  ASSERT_TRUE(first_rows.ok()) << first_rows.error().text();
  EXPECT_EQ(*first_rows, kRows);
  ASSERT_TRUE(second_rows.ok()) << second_rows.error().text();
  EXPECT_EQ(*second_rows, kRows);
  if (second_queued) {
    EXPECT_EQ(second_description, "written while listed");
  }
}

// A long list gives its read lock up between parts: a writer that comes while
// the list is stopped in its first part commits before the list's last part,
// and the list shows the written row in its later part. No row shows twice
// and none is left out.
TEST(StoreLongReadTest, AWriterCommitsBetweenTwoPartsOfAList) {
  constexpr int kRows = 3000;           // several parts
  constexpr std::int64_t kLate = 2900;  // a row of the last part
  testing_support::ScratchDir dir;
  ASSERT_TRUE(testing_support::OpenTestDb(dir / "storage.db"));
  ASSERT_TRUE(testing_support::FillReports(dir.path(), kRows));
  WaitCounts waits;
  db::ScopedStoreWaitObserver observer(waits.Observer());

  Door list_inside;
  Door list_goes_on;
  std::vector<std::int64_t> ids;
  std::string late_description;
  platform::Result<std::int64_t> rows = std::int64_t{0};
  std::thread list([&] {
    rows =
        db::ScanRows<ReportModel>(db::Query().Where("Overdue", std::int64_t{1}),
                                  [&](const db::detail::RowCells& cells) {
                                    if (!list_inside.IsOpen()) {
                                      list_inside.Open();
                                      list_goes_on.Wait();
                                    }
                                    ReportModel row;
                                    db::detail::FromCells(cells, row);
                                    ids.push_back(row.Id);
                                    if (row.Id == kLate)
                                      late_description = row.Description;
                                  });
  });
  list_inside.Wait();

  platform::Result<std::int64_t> written = std::int64_t{0};
  std::thread writer([&] {
    written =
        db::RunStatement("UPDATE event_report SET description = ? WHERE id = ?",
                         {std::string("written while listed"), kLate});
  });
  // The writer has its changes ready and waits for the list's lock.
  EXPECT_TRUE(waits.AtLeast(db::StoreWait::kBusyPause, 1));
  list_goes_on.Open();
  list.join();
  writer.join();

  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(*written, 1);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(*rows, kRows);
  EXPECT_EQ(late_description, "written while listed")
      << "the writer waited for the whole list";
  std::vector<std::int64_t> in_order(kRows);
  for (int i = 0; i < kRows; ++i) in_order[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(ids, in_order);
}

// Writers and list encoders busy at once with the process-wide gate on, as
// request threads are: every write gets through within the busy timeout while
// the lists take turns, and every list is read whole.
TEST(StoreLongReadTest, WritesGetThroughWhileListsAreEncoded) {
  constexpr int kRows = 3000;
  constexpr int kWriters = 3;
  constexpr int kWritesEach = 3;
  constexpr int kEncoders = 16;
  testing_support::ScratchDir dir;
  ASSERT_TRUE(testing_support::OpenTestDb(dir / "storage.db"));
  ASSERT_TRUE(testing_support::FillReports(dir.path(), kRows));
  platform::ScopedGateForTest gate;

  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    platform::GateRelease idle;
    std::lock_guard<std::mutex> lock(mu);
    failures.push_back(std::move(what));
  };
  std::atomic<int> writers_left{kWriters};
  std::atomic<long> lists{0};
  std::vector<std::thread> threads;
  for (int e = 0; e < kEncoders; ++e) {
    threads.push_back(platform::StartThread([&] {
      const db::Query listed = db::Query().Where("Overdue", std::int64_t{1});
      while (writers_left.load() > 0) {
        platform::TextBuffer reply;
        auto rows =
            controllers::detail::EncodeListReply<ReportModel>(listed, reply);
        if (!rows.ok()) {
          fail("list: " + rows.error().text());
        } else if (*rows < kRows) {
          fail("list of " + std::to_string(*rows) + " rows");
        }
        ++lists;
      }
    }));
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.push_back(platform::StartThread([&, w] {
      for (int i = 0; i < kWritesEach; ++i) {
        ReportModel r;
        r.EventId =
            "report_written_" + std::to_string(w) + "_" + std::to_string(i);
        r.Overdue = 1;
        auto id = db::InsertRow(r);
        if (!id.ok()) {
          fail("insert: " + id.error().text());
          continue;
        }
        r.Description = "changed";
        auto changed = db::UpdateRow(r, {"Description"});
        if (!changed.ok()) fail("update: " + changed.error().text());
      }
      --writers_left;
    }));
  }
  for (auto& t : threads) platform::JoinThread(t);

  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(lists.load(), 0);
  auto changed = db::CountRows<ReportModel>(
      db::Query().Where("Description", std::string("changed")));
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, kWriters * kWritesEach);
}

}  // namespace
