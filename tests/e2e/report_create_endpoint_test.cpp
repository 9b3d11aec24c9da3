// POST /api/report/create on the real executable: the event time check, the
// user-report, already-recorded and duplicate rules with their replies, the
// stored log window, the archive scan at every 11th creation, and a load of
// concurrent creations in which requests for one event race each other.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/store.h"
#include "platform/timefmt.h"
#include "support/e2e_harness.h"
#include "support/report_rows.h"
#include "type_def/dto.h"
#include "type_def/json_codec.h"
#include "type_def/models.h"

namespace {

using e2e::CountOf;
using type_def::ReportModel;

constexpr char kBadTimeReply[] =
    R"({"Code":-1,"Data":null,"Msg":"Can not format eventTime by layout YYYY-MM-DD HH:mm:ss.SSS"})";

struct Reply {
  int status = 0;
  std::int16_t code = 0;
  std::string data;  // the compact JSON of Data
  std::string body;
  ReportModel record;  // Data read as a report record, when it is one
};

Reply ReadReply(const e2e::HttpResponse& http) {
  Reply reply;
  reply.status = http.status;
  reply.body = http.body;
  type_def::CommonRes res;
  if (type_def::DecodeJson(http.body, res).ok()) {
    reply.code = res.Code;
    reply.data = std::string(std::string_view(res.Data));
    if (reply.data.starts_with("{")) {
      (void)type_def::DecodeJson(reply.data, reply.record);
    }
  }
  return reply;
}

std::string Body(int source, std::int64_t code, const std::string& time,
                 std::int64_t log_time = 15) {
  std::ostringstream out;
  out << R"({"EventTime":")" << time << R"(","Source":)" << source
      << R"(,"Code":)" << code << R"(,"Type":"error","Name":"e2e",)"
      << R"("LogTime":)" << log_time << "}";
  return out.str();
}

// The event time `seconds` after `base` ("YYYY-MM-DD HH:mm:ss.SSS").
std::string At(const std::string& base, int seconds) {
  auto t = platform::ParseEventTime(base);
  EXPECT_TRUE(t.has_value()) << base;
  platform::CivilTime c = platform::ToCivilUtcSeconds(
      platform::FromCivilUtcSeconds(t.value_or(platform::CivilTime{})) +
      std::chrono::seconds(seconds));
  c.nanos = t ? t->nanos : 0;
  return platform::FormatEventTime(c);
}

// Polls `done` every 20 ms (each poll reads the service's log or database)
// until it holds or `limit` has passed.
template <class F>
bool WaitUntil(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One request of a sequence and its answer: the reply's code and the event
// time of the record in Data ("new" for a report this request created, "" for
// the empty record, "null" for no record).
struct Step {
  int source;
  std::int64_t code;
  std::string time;
  int reply;
  std::string data_time;
};

class ReportCreateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.Start()) << h_.Stdout() << h_.Stderr();
    testing_support::OpenServiceDb(h_.db_path());
  }

  Reply Create(const std::string& body) {
    return ReadReply(h_.Post("/api/report/create", body));
  }

  std::vector<ReportModel> Reports() {
    auto rows = db::ReadRows<ReportModel>(db::Query().OrderBy("Id"));
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    return rows.ok() ? *rows : std::vector<ReportModel>{};
  }

  // The stored row of that id.
  ReportModel Stored(std::int64_t id) {
    return testing_support::ReadReport(id);
  }

  // Posts the steps in order and checks each answer; a record in Data must be
  // a stored one.
  void RunSteps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      Reply r = Create(Body(step.source, step.code, step.time));
      SCOPED_TRACE(step.time + " source " + std::to_string(step.source) +
                   " code " + std::to_string(step.code));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.code, step.reply) << r.body;
      if (step.data_time == "null") {
        EXPECT_EQ(r.data, "null");
      } else if (step.data_time.empty()) {
        EXPECT_EQ(r.data, type_def::EncodeJson(ReportModel{}));
      } else {
        EXPECT_GT(r.record.Id, 0) << r.body;
        EXPECT_EQ(r.record.EventTime,
                  step.data_time == "new" ? step.time : step.data_time);
        // The compression may have moved its status on since.
        ReportModel row = Stored(r.record.Id);
        EXPECT_EQ(row.EventTime, r.record.EventTime);
        EXPECT_EQ(row.CreatedTime, r.record.CreatedTime);
        EXPECT_EQ(row.Code, r.record.Code);
      }
    }
  }

  e2e::Harness h_;
};

TEST_F(ReportCreateE2eTest, DuplicateRuleAgainstTheLastAcceptedEvent) {
  const std::string d = "2024-01-01 ";
  RunSteps({
      // The first non-user request after start-up is created.
      {1, 100, d + "10:00:00.000", 1, "new"},
      {1, 100, d + "10:00:09.999", 3003, d + "10:00:00.000"},
      {1, 100, d + "09:59:00.000", 3003, d + "10:00:00.000"},
      // Another code 1 s later: already recorded, with the record of
      // 10:00:00.000.
      {1, 101, d + "10:00:01.000", 1, d + "10:00:00.000"},
      {1, 100, d + "10:00:10.000", 1, "new"},
      // Another code 5 s later is created.
      {1, 101, d + "10:00:15.000", 1, "new"},
  });
  EXPECT_EQ(Reports().size(), 3u);
  std::string log = h_.LogText();
  EXPECT_EQ(
      CountOf(log, "There is a similar event in a short period of time:  "),
      2u);
  EXPECT_EQ(
      CountOf(log, "There are similar event reports being processed:  {" + d +
                       "10:00:01.000 1 101 error e2e   []  15 false}"),
      1u);
}

TEST_F(ReportCreateE2eTest, ARefusedEventDoesNotMoveTheInterval) {
  const std::string d = "2024-02-02 ";
  RunSteps({
      {2, 7, d + "10:00:00.000", 1, "new"},
      {2, 7, d + "10:00:07.000", 3003, d + "10:00:00.000"},
      {2, 7, d + "10:00:12.000", 1, "new"},
  });
}

TEST_F(ReportCreateE2eTest, UserReports) {
  const std::string d = "2024-03-03 ";
  RunSteps({
      {1, 100, d + "09:00:00.000", 1, "new"},
      {5, 100, d + "09:00:30.000", 1, "new"},
      // While it waits or is compressed: 3002, also for its own
      // event, which is already recorded.
      {5, 100, d + "09:00:30.000", 3002, "null"},
      {5, 3, d + "11:00:00.000", 3002, "null"},
      // The user report did not become the last accepted event.
      {1, 100, d + "09:00:05.000", 3003, d + "09:00:00.000"},
  });

  // Once it is compressed (or failed), the next user report of the same
  // source and code 3 s later is created: user reports are never duplicates.
  std::vector<ReportModel> rows = Reports();
  ASSERT_EQ(rows.size(), 2u);
  const std::int64_t user_id = rows[1].Id;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::int64_t s = Stored(user_id).Status;
        return s != type_def::ReportStatusCreated &&
               s != type_def::ReportStatusCompressing;
      },
      std::chrono::seconds(240)))
      << "status " << Stored(user_id).Status;
  RunSteps({{5, 100, d + "09:00:33.000", 1, "new"}});
}

TEST_F(ReportCreateE2eTest, AlreadyRecordedWindowAndAResentRequest) {
  const std::string d = "2024-04-04 ";
  RunSteps({
      {1, 1, d + "10:00:04.000", 1, "new"},
      {3, 2, d + "10:00:05.999", 1, d + "10:00:04.000"},
      {4, 3, d + "10:00:06.000", 1, "new"},
  });
  ASSERT_EQ(Reports().size(), 2u);

  // The same request again once the first has been answered: the record the
  // first created, and still one report.
  const std::string body = Body(2, 50, d + "12:00:00.000");
  Reply first = Create(body);
  ASSERT_EQ(first.code, 1);
  Reply again = Create(body);
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.record.Id, first.record.Id);
  EXPECT_EQ(again.record.CreatedTime, first.record.CreatedTime);
  EXPECT_EQ(Reports().size(), 3u);
}

TEST_F(ReportCreateE2eTest, AfterAFactoryResetADuplicateCarriesAnEmptyRecord) {
  Reply first = Create(Body(1, 100, "2024-05-05 10:00:00.000"));
  ASSERT_EQ(first.code, 1);
  // The reset deletes the rows but keeps the last accepted event.
  ASSERT_EQ(ReadReply(h_.Post("/api/report/reset", "")).code, 1);
  ASSERT_TRUE(Reports().empty());
  Reply r = Create(Body(1, 100, "2024-05-05 10:00:04.000"));
  EXPECT_EQ(r.code, 3003);
  EXPECT_EQ(r.data, type_def::EncodeJson(ReportModel{}));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ReportCreateE2eTest, LogWindowAsStored) {
  struct Case {
    std::int64_t sent;
    std::int64_t stored;
  } cases[] = {{0, 15}, {-1, -1}, {30, 30}};
  int n = 0;
  for (const auto& c : cases) {
    Reply r =
        Create(Body(1, 10 + n, At("2024-06-06 10:00:00.000", 5 * n), c.sent));
    ++n;
    ASSERT_EQ(r.code, 1) << r.body;
    EXPECT_EQ(r.record.LogTime, c.stored) << c.sent;
    EXPECT_EQ(Stored(r.record.Id).LogTime, c.stored) << c.sent;
  }
}

TEST_F(ReportCreateE2eTest, UnreadableEventTimes) {
  struct Case {
    std::string body;
    std::string logged;  // the event time text in the error line
  } cases[] = {
      {"not json at all", ""},
      {Body(1, 1, "2024-02-30 10:00:00.000"), "2024-02-30 10:00:00.000"},
      {Body(1, 1, "2024-01-01 10:00:00"), "2024-01-01 10:00:00"},
  };
  for (const auto& c : cases) {
    auto http = h_.Post("/api/report/create", c.body);
    EXPECT_EQ(http.status, 200);
    EXPECT_EQ(http.body, kBadTimeReply) << c.body;
    EXPECT_EQ(http.Header("Content-Type"), "application/json; charset=utf-8");
  }
  std::vector<std::string> lines = testing_support::LogMessages(h_.LogText());
  std::vector<std::string> time_errors;
  for (const std::string& line : lines) {
    if (line.starts_with("[E] error in parse event time: ")) {
      time_errors.push_back(line);
    }
  }
  ASSERT_EQ(time_errors.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(time_errors[i],
              "[E] error in parse event time: " + cases[i].logged);
  }
  EXPECT_TRUE(Reports().empty());
  // The accepted looser forms are stored as received.
  for (const std::string& time : {std::string("2024-07-07 9:00:00.000"),
                                  std::string("2024-07-07 10:00:00,500"),
                                  std::string("2024-07-07   11:00:00.000")}) {
    Reply r = Create(Body(1, 1, time));
    EXPECT_EQ(r.code, 1) << time << " " << r.body;
    EXPECT_EQ(Stored(r.record.Id).EventTime, time);
  }
}

// No scheduled scan falls due while the service runs (the harness chooses its
// local time), so every scan is the start-up's, the folder watch's or the
// counter's.
TEST_F(ReportCreateE2eTest, EveryEleventhCreationStartsOneScan) {
  // The scan of the start-up has begun.
  ASSERT_TRUE(WaitUntil(
      [&] { return CountOf(h_.LogText(), "File scan task started.") >= 1; }));
  // Scans the counter started: all scans but the start-up's and those the
  // folder watch started.
  auto counter_scans = [&] {
    std::string log = h_.LogText();
    return static_cast<int>(CountOf(log, "File scan task started.")) - 1 -
           static_cast<int>(
               CountOf(log, "Start executing file scanning task."));
  };
  ASSERT_EQ(counter_scans(), 0);
  for (int n = 1; n <= 33; ++n) {
    // Events 2 s apart, each of a code of its own.
    ASSERT_EQ(counter_scans(), (n - 1) / 11) << "before creation " << n;
    Reply r = Create(Body(1, n, At("2024-08-08 10:00:00.000", 2 * n)));
    ASSERT_EQ(r.code, 1) << r.body;
    if (n % 11 == 0) {
      EXPECT_TRUE(WaitUntil([&] { return counter_scans() == n / 11; }))
          << "after creation " << n << ": " << counter_scans();
    }
  }
  // Every creation has been answered, and a creation starts its scan before
  // it answers: the count is read once the scans that began have finished.
  auto log_count = [&](const char* line) {
    return static_cast<int>(CountOf(h_.LogText(), line));
  };
  EXPECT_TRUE(WaitUntil([&] {
    return log_count("File scan task finished.") ==
           log_count("File scan task started.");
  }));
  EXPECT_EQ(counter_scans(), 3);
}

// 200 requests at once: 40 events of the robot's software sent four times
// each, 10 user reports sent twice each and 20 unreadable ones. Every event
// that is let through gets exactly one report, whatever the order in which
// the copies race each other into the creation step.
TEST_F(ReportCreateE2eTest, ConcurrentCreations) {
  struct Sent {
    std::string event;  // the event time, or "" for an unreadable one
    int source;
    std::string body;
  };
  std::vector<Sent> sent;
  for (int k = 0; k < 40; ++k) {
    std::string t = At("2024-09-09 10:00:00.250", 3 * k);
    int source = 1 + k % 4;
    for (int copy = 0; copy < 4; ++copy) {
      sent.push_back({t, source, Body(source, 1000 + k, t)});
    }
  }
  for (int k = 0; k < 10; ++k) {
    std::string t = At("2024-09-09 12:00:00.500", 3 * k);
    for (int copy = 0; copy < 2; ++copy) {
      sent.push_back({t, 5, Body(5, 1, t)});
    }
  }
  for (int k = 0; k < 20; ++k) {
    sent.push_back(
        {"", 1, Body(1, 1, "2024-09-09 10:00:" + std::to_string(k))});
  }
  ASSERT_EQ(sent.size(), 200u);

  std::vector<Reply> replies(sent.size());
  std::latch go(static_cast<std::ptrdiff_t>(sent.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      replies[i] =
          ReadReply(h_.Request("POST", "/api/report/create", sent[i].body, {},
                               std::chrono::seconds(120)));
    });
  }
  for (auto& t : threads) t.join();

  // The replies: per event, the ids its copies were answered with.
  std::map<std::string, std::set<std::int64_t>> ids;
  std::map<std::string, int> user_refusals;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Reply& r = replies[i];
    ASSERT_EQ(r.status, 200) << i;
    if (sent[i].event.empty()) {
      EXPECT_EQ(r.body, kBadTimeReply);
      continue;
    }
    if (sent[i].source == 5 && r.code == 3002) {
      ++user_refusals[sent[i].event];
      continue;
    }
    // Every copy is answered with its event's one report: the one that
    // created it, the others as already recorded.
    EXPECT_EQ(r.code, 1) << sent[i].body << " " << r.body;
    EXPECT_GT(r.record.Id, 0) << r.body;
    EXPECT_EQ(r.record.EventTime, sent[i].event);
    ids[sent[i].event].insert(r.record.Id);
  }
  for (int k = 0; k < 40; ++k) {
    EXPECT_EQ(ids[At("2024-09-09 10:00:00.250", 3 * k)].size(), 1u) << k;
  }

  // The store: one report per event that got one, and nothing else.
  std::map<std::string, int> stored;
  for (const ReportModel& row : Reports()) ++stored[row.EventTime];
  std::size_t accepted = 0;
  for (const auto& [event, event_ids] : ids) {
    EXPECT_EQ(event_ids.size(), 1u) << event;
    EXPECT_EQ(stored[event], 1) << event;
    ++accepted;
  }
  EXPECT_EQ(Reports().size(), accepted);
  // At least one user report got through.
  EXPECT_GE(accepted, 41u);

  std::string log = h_.LogText();
  EXPECT_EQ(CountOf(log, "database is locked"), 0u);
  EXPECT_EQ(CountOf(log, "Event report data save failed"), 0u);
  EXPECT_EQ(CountOf(log, "Event report data create failed"), 0u);
  EXPECT_TRUE(h_.Running());
}

}  // namespace
