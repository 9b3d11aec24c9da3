// The report-creation handler on a real database, with the queue workers'
// compression and the counter's file scan replaced by stand-ins: the event
// time check, the rules and their replies and log lines, the creation step's
// records and task, the counter, and requests for one event that race each
// other into the creation step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conf/config_test_hooks.h"
#include "controllers/reply_test_hooks.h"
#include "controllers/report_controller.h"
#include "controllers/report_creation.h"
#include "controllers/report_creation_test_hooks.h"
#include "db/db_init.h"
#include "db/store.h"
#include "platform/format.h"
#include "platform/gate.h"
#include "platform/gate_test_hooks.h"
#include "platform/timefmt.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "support/watchdog.h"
#include "type_def/codes.h"
#include "type_def/json_codec.h"
#include "type_def/models.h"
#include "utils/task_channels_test_hooks.h"
#include "web/context.h"

namespace {

using conf::LogLevel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::Eventually;
using testing_support::LogCapture;
using testing_support::ScratchDir;
using type_def::ReportModel;

constexpr char kBadTimeReply[] =
    R"({"Code":-1,"Data":null,"Msg":"Can not format eventTime by layout YYYY-MM-DD HH:mm:ss.SSS"})";

struct Reply {
  std::int16_t code = 0;
  std::string data;  // the compact JSON of Data
  std::string msg;
  std::string body;
  ReportModel record;  // Data read as a report record, when it is one
};

// A creation body: source, code, event time and log window; the rest empty.
std::string Body(int source, std::int64_t code, const std::string& time,
                 std::int64_t log_time = 0, bool auto_upload = false) {
  std::ostringstream out;
  out << R"({"EventTime":")" << time << R"(","Source":)" << source
      << R"(,"Code":)" << code << R"(,"LogTime":)" << log_time
      << R"(,"AutoUpload":)" << (auto_upload ? "true" : "false") << "}";
  return out.str();
}

// The event time `seconds` after 2024-02-02 12:00:00.000.
std::string At(int seconds) {
  platform::CivilTime base{2024, 2, 2, 12, 0, 0, 0};
  return platform::FormatEventTime(platform::ToCivilUtcSeconds(
      platform::FromCivilUtcSeconds(base) + std::chrono::seconds(seconds)));
}

class CreateEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string ws = dir_.Mkdir("tulm_ws");
    dir_.Mkdir("tulm_ws/db");
    folders_.emplace(ws, dir_.Mkdir("vandry_ws"));
    std::ostringstream listing;
    platform::Error err = db::detail::SetUpDatabase(ws, listing);
    ASSERT_TRUE(err.ok()) << err.text();
    controllers::InitReportController();
    controllers::lastReport.store(nullptr);
  }

  Reply Post(const std::string& body) {
    web::Context context;
    context.request.method = "POST";
    context.request.path = "/api/report/create";
    context.request.body = body;
    controllers::ReportController().CreateReport(context);
    Reply reply;
    EXPECT_EQ(context.response.status(), 200);
    for (const auto& piece : context.response.body())
      reply.body += piece.bytes();
    type_def::CommonRes res;
    EXPECT_TRUE(type_def::DecodeJson(reply.body, res).ok()) << reply.body;
    reply.code = res.Code;
    reply.data = std::string(std::string_view(res.Data));
    reply.msg = res.Msg;
    if (reply.data.starts_with("{")) {
      EXPECT_TRUE(type_def::DecodeJson(reply.data, reply.record).ok());
    }
    return reply;
  }

  std::vector<ReportModel> Reports() {
    auto rows = db::ReadRows<ReportModel>(db::Query().OrderBy("Id"));
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<ReportModel>{};
  }

  ScratchDir dir_;
  std::optional<conf::ScopedWorkspaceFolders> folders_;
  utils::detail::ScopedTaskChannels channels_;
  std::atomic<int> scans_{0};
  controllers::ScopedFileScanStart scan_{[this] { ++scans_; }};
};

TEST_F(CreateEndpointTest, EventTimeForms) {
  struct Case {
    const char* time;
    bool accepted;
  } cases[] = {
      {"2024-01-01 10:00:00.000", true},
      {"2024-01-01 9:00:00.000", true},      // one-digit hour
      {"2024-01-01 10:00:05,000", true},     // comma for the point
      {"2024-01-01    10:00:10.000", true},  // several blanks
      {"2024-01-01   7:00:00,250", true},
      {"2024-02-29 10:00:00.000", true},  // a leap day
      {"2023-02-29 10:00:00.000", false},
      {"2024-02-30 10:00:00.000", false},
      {"2024-04-31 10:00:00.000", false},
      {"2024-13-01 10:00:00.000", false},
      {"2024-01-01 24:00:00.000", false},
      {"2024-01-01 10:60:00.000", false},
      {"2024-01-01 10:00:60.000", false},
      {"2024-01-01 10:00:00", false},       // no milliseconds
      {"2024-01-01 10:00:00.00", false},    // two digits of them
      {"2024-01-01 10:00:00.0000", false},  // four
      {" 2024-01-01 10:00:00.000", false},  // something before
      {"2024-01-01 10:00:00.000 ", false},  // something after
      {"2024-01-01 10:00:00.000Z", false},
      {"2024-01-01T10:00:00.000", false},
      {"2024-1-01 10:00:00.000", false},
      {"2024-01-01 10:0:00.000", false},
      {"2024-01-01 010:00:00.000", false},
      {"2024-01-01 +1:00:00.000", false},
      {"", false},
  };
  int source = 1;
  for (const auto& c : cases) {
    LogCapture log;
    // A code of its own for every case keeps the duplicate rule out of it.
    Reply r = Post(Body(1, source++, c.time));
    if (c.accepted) {
      EXPECT_EQ(r.code, 1) << c.time << " " << r.body;
      EXPECT_GT(r.record.Id, 0) << c.time;
      // Stored as received.
      EXPECT_EQ(r.record.EventTime, c.time);
    } else {
      EXPECT_EQ(r.body, kBadTimeReply) << c.time;
      EXPECT_THAT(
          log.lines(),
          ElementsAre(std::string("[E] error in parse event time: ") + c.time))
          << c.time;
    }
  }
}

TEST_F(CreateEndpointTest, UndecodableBodies) {
  {
    // Not JSON: nothing decoded, so the empty event time is refused.
    LogCapture log;
    Reply r = Post("EventTime=2024-01-01 10:00:00.000");
    EXPECT_EQ(r.body, kBadTimeReply);
    std::vector<std::string> errors = log.Messages(LogLevel::kError);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1], "error in parse event time: ");
  }
  {
    // A field of the wrong type is logged; the request goes on with the rest.
    LogCapture log;
    Reply r = Post(
        R"({"EventTime":"2024-01-01 10:00:00.000","Source":300,"Code":7})");
    EXPECT_EQ(r.code, 1) << r.body;
    EXPECT_EQ(r.record.Source, 0);
    EXPECT_EQ(r.record.Code, 7);
    EXPECT_THAT(log.Messages(LogLevel::kError),
                ElementsAre("json: cannot decode number 300 into field Source "
                            "of type int8"));
  }
  {
    // A text from the client cannot break the log line.
    LogCapture log;
    Reply r = Post(R"({"EventTime":"2024-01-01\n[E] forged"})");
    EXPECT_EQ(r.body, kBadTimeReply);
    EXPECT_THAT(log.lines(), ElementsAre("[E] error in parse event time: "
                                         "2024-01-01\\x0A[E] forged"));
  }
}

TEST_F(CreateEndpointTest, CreationStoresTheReportItsIssueRecordAndItsTask) {
  struct Compressed {
    std::int64_t id;
    type_def::CreateReportDto request;
    bool cancellable;
    bool cancelled;
  };
  std::mutex mu;
  std::vector<Compressed> compressed;
  utils::detail::TaskWork work;
  work.compress = [&](std::int64_t id, const type_def::CreateReportDto& request,
                      const service::Context& ctx) {
    std::lock_guard lock(mu);
    compressed.push_back(
        {id, request, ctx.stop_possible(), ctx.stop_requested()});
    return false;
  };
  utils::detail::ScopedTaskWork scoped_work(work);
  utils::StartTaskWorkers();

  LogCapture log;
  Reply r = Post(Body(2, 41, "2024-03-05 14:07:09.120", 0, true));
  ASSERT_EQ(r.code, 1) << r.body;
  EXPECT_EQ(r.msg, "");
  std::vector<ReportModel> rows = Reports();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(type_def::EncodeJson(rows[0]), r.data);
  EXPECT_EQ(rows[0].EventId, "report_20240305_14_07_09");
  EXPECT_EQ(rows[0].Status, type_def::ReportStatusCreated);
  EXPECT_EQ(rows[0].LogTime, 15);

  type_def::IssueModel issue;
  ASSERT_TRUE(db::ReadOne(issue, db::Query().Where("Id", r.record.Id)).ok());
  EXPECT_EQ(issue.Status, type_def::IssueStatusCreated);
  EXPECT_TRUE(issue.AutoUpload);
  EXPECT_EQ(issue.EventTime, "2024-03-05 14:07:09.120");

  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !compressed.empty();
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(compressed.size(), 1u);
  EXPECT_EQ(compressed[0].id, r.record.Id);
  EXPECT_EQ(compressed[0].request.LogTime, 15);
  EXPECT_TRUE(compressed[0].request.AutoUpload);
  // A context of its own: cancellable, not cancelled.
  EXPECT_TRUE(compressed[0].cancellable);
  EXPECT_FALSE(compressed[0].cancelled);
  EXPECT_TRUE(log.Has(
      LogLevel::kInfo,
      "Task added to queue: " + std::to_string(r.record.Id) + ", type: 0"));
}

// One request of a sequence and its answer: the reply's code and the event
// time of the record in Data ("new" for a report created by this request, ""
// for the empty record).
struct Step {
  int source;
  std::int64_t code;
  std::string time;
  int reply;
  std::string data_time;
};

TEST_F(CreateEndpointTest, DuplicateAndAlreadyRecordedRules) {
  const std::string d = "2024-01-01 ";
  const Step steps[] = {
      {1, 100, d + "10:00:00.000", 1, "new"},
      {1, 100, d + "10:00:09.999", 3003, d + "10:00:00.000"},
      {1, 100, d + "09:59:00.000", 3003, d + "10:00:00.000"},
      // Another code within the stored event's window: already recorded.
      {1, 101, d + "10:00:01.000", 1, d + "10:00:00.000"},
      // A refusal does not move the interval.
      {1, 100, d + "10:00:07.000", 3003, d + "10:00:00.000"},
      {1, 100, d + "10:00:10.000", 1, "new"},
      {1, 100, d + "10:00:12.000", 3003, d + "10:00:10.000"},
      // Another code is judged on its own.
      {1, 101, d + "10:00:15.000", 1, "new"},
      // Any source and code in the window: already recorded, even the kind
      // that would be a duplicate.
      {3, 7, d + "10:00:15.999", 1, d + "10:00:15.000"},
      {1, 101, d + "10:00:16.500", 1, d + "10:00:15.000"},
      {2, 101, d + "10:00:17.000", 1, "new"},
      // Exactly 10 s after the last accepted event is no duplicate.
      {2, 101, d + "10:00:27.000", 1, "new"},
      // The window takes the second before and the own second only.
      {4, 1, d + "10:00:40.000", 1, "new"},
      {4, 2, d + "10:00:41.999", 1, d + "10:00:40.000"},
      // A stored event later in the next second is not in the window.
      {4, 3, d + "10:00:39.000", 1, "new"},
      {4, 4, d + "10:00:42.000", 1, "new"},
      // Across a day, a month and a year.
      {1, 5, "2024-12-31 23:59:59.500", 1, "new"},
      {1, 6, "2025-01-01 00:00:00.999", 1, "2024-12-31 23:59:59.500"},
      {1, 7, "2025-01-01 00:00:01.000", 1, "new"},
  };
  int created = 0;
  for (const Step& step : steps) {
    LogCapture log;
    Reply r = Post(Body(step.source, step.code, step.time));
    EXPECT_EQ(r.code, step.reply) << step.time << " " << r.body;
    EXPECT_EQ(r.msg, "");
    std::vector<std::string> warnings = log.Messages(LogLevel::kWarning);
    if (step.data_time == "new") {
      ++created;
      EXPECT_GT(r.record.Id, 0) << step.time;
      EXPECT_EQ(r.record.EventTime, step.time);
      EXPECT_THAT(warnings, IsEmpty()) << step.time;
      continue;
    }
    EXPECT_EQ(r.record.EventTime, step.data_time) << step.time;
    ASSERT_EQ(warnings.size(), 1u) << step.time;
    if (step.reply == 3003) {
      EXPECT_EQ(warnings[0],
                "There is a similar event in a short period of time:  " +
                    platform::FormatMessage("%v", r.record));
    } else {
      EXPECT_TRUE(warnings[0].starts_with(
          "There are similar event reports being processed:  {" + step.time +
          " "))
          << warnings[0];
    }
  }
  EXPECT_EQ(Reports().size(), static_cast<std::size_t>(created));
}

TEST_F(CreateEndpointTest, LogLinesOfTheAnswers) {
  Post(Body(1, 100, "2024-01-01 10:00:00.000"));
  {
    // The request as received: LogTime 0, not yet 15.
    LogCapture log;
    Post(R"({"EventTime":"2024-01-01 10:00:00.500","Source":2,"Code":9,)"
         R"("Type":"t","Name":"n","Info":"i","Description":"d",)"
         R"("AttchmentPaths":["/a","/b"],"Args":"x","LogTime":0,)"
         R"("AutoUpload":true})");
    EXPECT_THAT(log.lines(),
                ElementsAre("[W] There are similar event reports being "
                            "processed:  {2024-01-01 10:00:00.500 2 9 t n i d "
                            "[/a /b] x 0 true}"));
  }
  {
    LogCapture log;
    Post(Body(1, 100, "2024-01-01 10:00:05.000"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with(
        "[W] There is a similar event in a short period of time:  {1  "))
        << log.lines()[0];
  }
  {
    // Client text in a logged record cannot break the line.
    LogCapture log;
    Post(R"({"EventTime":"2024-01-01 10:00:00.001","Name":"a\nb"})");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(" a\\x0Ab "), std::string::npos)
        << log.lines()[0];
  }
}

TEST_F(CreateEndpointTest, UserReports) {
  const std::string d = "2024-05-05 ";
  const Step steps[] = {
      {1, 100, d + "09:00:00.000", 1, "new"},
      // Another kind than the last accepted event: created, and it does not
      // become the last accepted event.
      {5, 100, d + "09:00:30.000", 1, "new"},
      // In progress: 3002 for any further user report, also one whose event
      // is already recorded.
      {5, 100, d + "09:00:30.000", 3002, ""},
      {5, 1, d + "11:00:00.000", 3002, ""},
      // Still judged against the non-user event.
      {1, 100, d + "09:00:05.000", 3003, d + "09:00:00.000"},
  };
  for (const Step& step : steps) {
    LogCapture log;
    Reply r = Post(Body(step.source, step.code, step.time));
    EXPECT_EQ(r.code, step.reply) << step.time << " " << r.body;
    if (step.reply == 3002) {
      EXPECT_EQ(r.body, R"({"Code":3002,"Data":null,"Msg":""})");
      EXPECT_THAT(log.lines(), IsEmpty());
    } else if (step.data_time != "new") {
      EXPECT_EQ(r.record.EventTime, step.data_time);
    }
  }

  // Once no user report is waiting or being compressed, the next is created,
  // also within 10 s of the first and with its source and code: user reports
  // are never duplicates.
  ASSERT_TRUE(db::RunStatement("UPDATE event_report SET status=3", {}).ok());
  for (const char* time : {"09:00:33.000", "09:00:20.000"}) {
    Reply r = Post(Body(5, 100, d + time));
    EXPECT_EQ(r.code, 1) << r.body;
    EXPECT_EQ(r.record.EventTime, d + time);
    ASSERT_TRUE(db::RunStatement("UPDATE event_report SET status=4", {}).ok());
  }
}

TEST_F(CreateEndpointTest, LogWindow) {
  struct Case {
    std::int64_t sent;
    std::int64_t stored;
  } cases[] = {{0, 15}, {-1, -1}, {1, 1}, {15, 15}, {-30, -30}};
  int second = 10;
  for (const auto& c : cases) {
    Reply r = Post(Body(1, second,
                        "2024-01-01 10:00:" + std::to_string(second) + ".000",
                        c.sent));
    second += 2;
    ASSERT_EQ(r.code, 1) << r.body;
    EXPECT_EQ(r.record.LogTime, c.stored) << c.sent;
    ReportModel row;
    ASSERT_TRUE(db::ReadOne(row, db::Query().Where("Id", r.record.Id)).ok());
    EXPECT_EQ(row.LogTime, c.stored) << c.sent;
  }
  // The last accepted event keeps the adjusted window.
  EXPECT_EQ(controllers::lastReport.load()->LogTime, -30);
}

TEST_F(CreateEndpointTest, RowsGoneAfterTheLastAcceptedEvent) {
  Reply first = Post(Body(1, 100, "2024-01-01 10:00:00.000"));
  ASSERT_EQ(first.code, 1);
  // What a factory reset does to the rows; the last accepted event stays.
  ASSERT_TRUE(db::RunStatement("DELETE FROM event_report", {}).ok());
  Reply r = Post(Body(1, 100, "2024-01-01 10:00:03.000"));
  EXPECT_EQ(r.code, 3003);
  EXPECT_EQ(r.data, type_def::EncodeJson(ReportModel{}));
  EXPECT_THAT(Reports(), IsEmpty());
}

TEST_F(CreateEndpointTest, AReportRowThatCannotBeStored) {
  ASSERT_TRUE(db::RunStatement("DROP TABLE event_report", {}).ok());
  LogCapture log;
  Reply r = Post(Body(1, 100, "2024-01-01 10:00:00.000"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.record.Id, 0);
  EXPECT_EQ(r.record.EventTime, "2024-01-01 10:00:00.000");
  EXPECT_EQ(log.WithPrefix(LogLevel::kError, "Event report data save failed: ")
                .size(),
            1u);
  // Neither an issue record under a made-up id nor a compression of nothing.
  auto issues = db::ReadRows<type_def::IssueModel>(db::Query());
  ASSERT_TRUE(issues.ok());
  EXPECT_THAT(*issues, IsEmpty());
  EXPECT_THAT(log.WithPrefix(LogLevel::kInfo, "Task added to queue"),
              IsEmpty());
  EXPECT_EQ(utils::detail::WaitingTasksForTest(0), 0u);
  // The step ran, so it counted.
  {
    std::lock_guard lock(controllers::debounceMutex);
    EXPECT_EQ(controllers::reportControllerInstance->filetaskResidualTimes, 9);
  }
  // It was accepted: the next same-kind event is a duplicate, and its stored
  // record cannot be read, so the answer carries the empty record.
  Reply dup = Post(Body(1, 100, "2024-01-01 10:00:04.000"));
  EXPECT_EQ(dup.code, 3003);
  EXPECT_EQ(dup.data, type_def::EncodeJson(ReportModel{}));
}

TEST_F(CreateEndpointTest, EveryEleventhCreationStepStartsAScan) {
  int created = 0;
  // Events 2 s apart, each of a code of its own.
  auto create = [&](int source) {
    Reply r = Post(Body(source, created, At(2 * created)));
    ASSERT_EQ(r.code, 1) << r.body;
    ASSERT_GT(r.record.Id, 0);
    ++created;
    EXPECT_EQ(scans_.load(), created / 11) << "after creation " << created;
  };
  create(5);  // a user report counts too
  for (int i = 0; i < 9 && !HasFailure(); ++i) create(1);
  ASSERT_EQ(created, 10);
  EXPECT_EQ(scans_.load(), 0);
  // Refusals and already-recorded answers do not count.
  EXPECT_EQ(Post(Body(1, 99, "bad")).code, -1);
  EXPECT_EQ(Post(Body(5, 99, At(-100))).code, 3002);
  EXPECT_EQ(Post(Body(1, 99, At(1))).code, 1);
  EXPECT_EQ(Post(Body(1, 9, At(21))).code, 3003);
  EXPECT_EQ(Reports().size(), 10u);
  EXPECT_EQ(scans_.load(), 0);
  while (created < 33 && !HasFailure()) create(1);
  EXPECT_EQ(scans_.load(), 3);
  std::lock_guard lock(controllers::debounceMutex);
  EXPECT_EQ(controllers::reportControllerInstance->filetaskResidualTimes, 10);
}

// Requests for one event that both passed the checks before the creation step
// and then wait for it: the first creates the report, the second gets what it
// would have got a moment later.
TEST_F(CreateEndpointTest, RacingRequestsCreateOneReport) {
  struct Case {
    std::string first;
    std::string second;
    int second_reply;  // the answer of the one that comes second
  } cases[] = {
      // The same request twice (a double click).
      {Body(1, 100, "2024-01-01 10:00:00.000"),
       Body(1, 100, "2024-01-01 10:00:00.000"), 1},
      // The same kind 3 s apart.
      {Body(1, 200, "2024-01-01 11:00:00.000"),
       Body(1, 200, "2024-01-01 11:00:03.000"), 3003},
      // Two user reports of one event: the first is in progress when the
      // second's turn comes, which is refused before it is looked up.
      {Body(5, 1, "2024-01-01 12:00:00.000"),
       Body(5, 1, "2024-01-01 12:00:00.000"), 3002},
      // Two user reports of different events: only one may be in progress.
      {Body(5, 1, "2024-01-01 13:00:00.000"),
       Body(5, 2, "2024-01-01 13:30:00.000"), 3002},
  };
  for (const auto& c : cases) {
    const std::size_t before = Reports().size();
    std::vector<Reply> replies(2);
    std::vector<std::thread> threads;
    std::atomic<int> queued{0};
    controllers::ScopedCreationStepObserver observer{[&] { ++queued; }};
    {
      // Both requests pass the checks and queue up for the creation step.
      std::lock_guard hold(controllers::debounceMutex);
      threads.emplace_back([&] { replies[0] = Post(c.first); });
      threads.emplace_back([&] { replies[1] = Post(c.second); });
      EXPECT_TRUE(Eventually([&] { return queued == 2; }));
    }
    for (auto& t : threads) t.join();
    std::vector<ReportModel> rows = Reports();
    ASSERT_EQ(rows.size(), before + 1) << c.first;
    // Both answers carry the one report (a refusal carries nothing); one of
    // them created it.
    const std::string made = type_def::EncodeJson(rows.back());
    for (const Reply& r : replies) {
      EXPECT_EQ(r.data, r.code == 3002 ? "null" : made) << c.second;
    }
    std::multiset<int> codes{replies[0].code, replies[1].code};
    EXPECT_EQ(codes, (std::multiset<int>{1, c.second_reply})) << c.second;
    // Done with this event's user report.
    ASSERT_TRUE(db::RunStatement("UPDATE event_report SET status=3", {}).ok());
  }
}

// Starting the count afresh while a creation step runs waits for the step. With
// the process-wide gate on, that wait must not keep the gate: the step holds
// the mutex while it joins threads that need the gate (its attachment copies,
// here a thread started from the scan start the step calls).
TEST_F(CreateEndpointTest, ACountResetBesideARunningStepKeepsNoGate) {
  using namespace std::chrono_literals;
  {
    std::lock_guard lock(controllers::debounceMutex);
    controllers::reportControllerInstance->filetaskResidualTimes = 0;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool in_step = false;
  bool go = false;
  controllers::ScopedFileScanStart scan{[&] {
    {
      // The step holds the gate; a wait inside it gives the gate up.
      platform::GateRelease idle;
      std::unique_lock lock(mu);
      in_step = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    }
    std::thread helper = platform::StartThread([] {});
    platform::JoinThread(helper);
  }};

  testing_support::Watchdog dog("a count reset beside a creation step", 60s);
  platform::ScopedGateForTest gate;
  Reply reply;
  std::thread creator = platform::StartThread(
      [&] { reply = Post(Body(1, 7, "2024-01-01 08:00:00.000")); });
  {
    platform::GateRelease idle;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return in_step; });
  }
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  // The gate is still held here, so the helper can only run once this call
  // has given it up.
  controllers::InitReportController();
  platform::JoinThread(creator);
  EXPECT_EQ(reply.code, 1);
  EXPECT_EQ(Reports().size(), 1u);
}

// Only the answers after the checks log a reply that cannot be written: the
// duplicate's and the new report's.
TEST_F(CreateEndpointTest, AFailedReplyWrite) {
  ASSERT_EQ(Post(Body(5, 1, "2024-01-01 09:00:00.000")).code, 1);
  ASSERT_EQ(Post(Body(1, 100, "2024-01-01 10:00:00.000")).code, 1);
  struct Case {
    std::string body;
    bool logged;
  } cases[] = {
      {Body(1, 1, "2024-01-01 10:00"), false},           // -1
      {Body(5, 2, "2024-01-01 11:00:00.000"), false},    // 3002
      {Body(1, 101, "2024-01-01 10:00:00.500"), false},  // recorded
      {Body(1, 100, "2024-01-01 10:00:05.000"), true},   // 3003
      {Body(1, 100, "2024-01-01 10:00:20.000"), true},   // created
  };
  for (const auto& c : cases) {
    controllers::ScopedReplyFailure failing("write failed");
    LogCapture log;
    web::Context context;
    context.request.method = "POST";
    context.request.body = c.body;
    controllers::ReportController().CreateReport(context);
    EXPECT_EQ(context.response.status(), 500) << c.body;
    EXPECT_EQ(log.Has(LogLevel::kError, "CreateReport write failed"), c.logged)
        << c.body;
  }
  // The report was created all the same.
  EXPECT_EQ(Reports().size(), 3u);
}

}  // namespace
