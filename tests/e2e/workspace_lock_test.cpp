// One service per control workspace: a second one started on the same
// workspaces stops before it touches them, and the lock it meets is the
// running service's own, not one that a child left behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/store.h"
#include "fakes/fake_gitlab.h"
#include "support/archive_fixture.h"
#include "support/e2e_harness.h"
#include "support/eventually.h"
#include "support/report_rows.h"
#include "type_def/models.h"

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing_support::Eventually;
using testing_support::ReadIssue;
using testing_support::ReadReport;
using type_def::IssueModel;
using type_def::ReportModel;

constexpr char kCreateReport[] =
    R"({"EventTime":"2024-01-02 10:00:00.000","Source":1,"Code":7,)"
    R"("Type":"error","Name":"e2e","LogTime":15})";
constexpr char kEventId[] = "report_20240102_10_00_00";

std::string LockLine(const e2e::Harness& h) {
  return "Another service holds this control workspace (db folder " +
         h.tulm_ws() + "/db); exiting";
}

// Holds the first run of the deployment's archiver at its start until
// Release(): a compression staged and handed to its 7-Zip stays in flight for
// as long as the test needs, whatever the machine's speed. Later runs go
// straight on to the real 7-Zip. The hold ends by itself after 120 s, and
// 7-Zip is killed after 120 s more (it catches SIGTERM); neither leaves the
// service's process group, so killing that group ends them.
class ArchiverHold {
  // After the lines that set $hold (the hold's folder) and $real (7-Zip).
  static constexpr char kHoldScript[] = R"(
if mkdir "$hold/taken" 2>/dev/null; then
  : >"$hold/started"
  for _ in $(seq 1200); do
    [ -e "$hold/release" ] && break
    sleep 0.1
  done
fi
exec timeout --foreground -s KILL 120 "$real" "$@"
)";

 public:
  explicit ArchiverHold(const e2e::Harness& h) : dir_(h.root() + "/hold") {
    const std::string link = h.root() + "/env/7zip/7zzs";
    const std::string real = std::filesystem::read_symlink(link).string();
    std::filesystem::create_directories(dir_);
    EXPECT_EQ(::unlink(link.c_str()), 0);
    testing_support::WriteFile(link, "#!/bin/bash\nhold='" + dir_ +
                                         "'\nreal='" + real + "'\n" +
                                         kHoldScript);
    EXPECT_EQ(::chmod(link.c_str(), 0755), 0);
  }
  ~ArchiverHold() { Release(); }

  // True once the held run has started.
  bool WaitStarted() const {
    return Eventually(
        [&] { return std::filesystem::exists(dir_ + "/started"); },
        std::chrono::seconds(120));
  }
  void Release() const { testing_support::WriteFile(dir_ + "/release", ""); }

 private:
  std::string dir_;
};

// `bytes` of data that no archiver can shrink.
void WriteIncompressible(const std::string& path, std::size_t bytes) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(20240102);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::size_t written = 0; written < bytes;) {
    for (auto& word : block) word = rng();
    const std::size_t n = std::min(bytes - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(n));
    written += n;
  }
  ASSERT_TRUE(out.good()) << path;
}

std::int64_t Count(auto record) {
  auto n = db::CountRows<decltype(record)>(db::Query{});
  EXPECT_TRUE(n.ok()) << n.error().text();
  return n.ok() ? *n : -1;
}

// A compression of some 50 MB and a submission held at the tracker are both
// in flight when a second service starts on the same workspaces (another
// port): it stops at once, and the first finishes both as if it had never
// run. Without the lock the second would compress the report again into the
// same staging folder and archive, and release the submission's claim.
TEST(WorkspaceLockTest, ASecondServiceExitsAndLeavesTheFirstsWorkAlone) {
  e2e::Harness h;
  // Declared before the tracker, whose threads wait on it.
  std::unique_ptr<fakes::HeldCall> creation;
  fakes::FakeGitlab gitlab;
  // The tracker's create call, answered only once the test lets it.
  creation = std::make_unique<fakes::HeldCall>(
      gitlab, "POST", "/api/v4/projects/602/issues",
      [&gitlab] {
        fakes::FakeReply created;
        created.status = 201;
        created.body = gitlab.IssueJson(gitlab.AddIssue("t", "d"));
        return created;
      },
      std::chrono::seconds(60));
  h.WriteAppConf(h.DefaultAppConf() + gitlab.AppConfLines());
  WriteIncompressible(h.tulm_ws() + "/config/big.bin", 50u << 20);
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  ArchiverHold hold(h);
  testing_support::OpenServiceDb(h.db_path());

  // A finished report to submit, then a report being compressed.
  testing_support::InsertIssueOf(testing_support::InsertFinishedReport(
                                     h.tulm_ws(), "2024-01-01 10:00:00.000"),
                                 type_def::IssueStatusCreated);
  ASSERT_THAT(h.Post("/api/report/create", kCreateReport).body,
              HasSubstr(R"("Code":1,)"));
  ASSERT_TRUE(hold.WaitStarted()) << h.LogText();

  std::string submitted;
  std::thread submitter([&] {
    submitted = h.Post("/api/issue/submit-issue", R"({"id":1})").body;
  });
  // Lets both go on and waits for the submission, however the test ends.
  struct Finish {
    std::thread& t;
    fakes::HeldCall& c;
    const ArchiverHold& a;
    ~Finish() {
      c.Release();
      a.Release();
      if (t.joinable()) t.join();
    }
  } finish{submitter, *creation, hold};
  ASSERT_TRUE(gitlab.WaitForRequests(1)) << h.LogText();
  ASSERT_EQ(ReadReport(2).Status, type_def::ReportStatusCompressing);
  ASSERT_EQ(ReadIssue(1).Status, type_def::IssueStatusSubmitting);
  const std::int64_t reports = Count(ReportModel{});
  const std::int64_t issues = Count(IssueModel{});

  auto second = h.SecondService();
  second->Launch();
  EXPECT_EQ(second->WaitForExit(std::chrono::seconds(60)), 1)
      << second->Stdout() << second->Stderr();
  const std::string out = second->Stdout();
  EXPECT_THAT(out, HasSubstr("]  " + LockLine(h) + "\n"));
  EXPECT_THAT(out, HasSubstr("[C]"));
  EXPECT_EQ(second->Stderr(), "");
  // It stopped right after its configuration step, before the database.
  EXPECT_THAT(out, HasSubstr("server config init over"));
  EXPECT_THAT(out, Not(HasSubstr("event_report")));
  EXPECT_THAT(testing_support::LogMessages(h.LogText()),
              Contains("[C] " + LockLine(h)).Times(1));
  EXPECT_EQ(Count(ReportModel{}), reports);
  EXPECT_EQ(Count(IssueModel{}), issues);
  EXPECT_EQ(ReadReport(2).Status, type_def::ReportStatusCompressing);
  EXPECT_EQ(ReadIssue(1).Status, type_def::IssueStatusSubmitting);

  creation->Release();
  hold.Release();
  submitter.join();
  EXPECT_EQ(submitted, R"({"Code":1,"Data":null,"Msg":""})");
  EXPECT_EQ(ReadIssue(1).Status, type_def::IssueStatusOpened);
  const auto requests = gitlab.Requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const fakes::RecordedRequest& r) {
                            return r.method == "POST" &&
                                   r.path == "/api/v4/projects/602/issues";
                          }),
            1);
  EXPECT_TRUE(gitlab.Issue(1).has_value());
  EXPECT_FALSE(gitlab.Issue(2).has_value());

  ASSERT_TRUE(Eventually(
      [] { return ReadReport(2).Status != type_def::ReportStatusCompressing; },
      std::chrono::seconds(120)))
      << h.LogText();
  const ReportModel compressed = ReadReport(2);
  EXPECT_EQ(compressed.Status, type_def::ReportStatusCompressed);
  const std::string archive =
      h.tulm_ws() + "/reports/" + std::string(kEventId) + ".7z";
  EXPECT_EQ(compressed.FilePath, archive);
  EXPECT_GE(compressed.FileSize, 50 * 1024);
  // The whole content: the fixed folders, the database folder with nothing
  // of the lock in it, and the system snapshot.
  const auto names = testing_support::ListArchive(archive);
  const std::string top = std::string(kEventId) + "/";
  for (const std::string entry : {"config/big.bin", "db/storage.db"}) {
    EXPECT_THAT(names, Contains(top + entry)) << entry;
  }
  EXPECT_THAT(names, Not(Contains(top + "db/skarvel.lock")));
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const auto& name) {
    return name.starts_with(top + "system/");
  })) << testing::PrintToString(names);
  for (const std::string& text : {h.LogText(), out}) {
    EXPECT_THAT(text, Not(HasSubstr("left in submission by the previous run")));
  }
}

// The db folder tidied while a service runs: every file but the database
// removed (an earlier version's lock file among them), then a lock file put
// back as a restore from an archive would. The next start still meets the
// running service's lock, and the first goes on serving.
TEST(WorkspaceLockTest, ASecondServiceMeetsTheLockWhateverLeftTheDbFolder) {
  e2e::Harness h;
  const std::string db = h.tulm_ws() + "/db";
  testing_support::WriteFile(db + "/skarvel.lock", "");
  testing_support::WriteFile(db + "/notes.txt", "kept by hand");
  ASSERT_EQ(::symlink("skarvel.lock", (db + "/current.lock").c_str()), 0);
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();

  // The database and whatever SQLite keeps beside it stay: removing a journal
  // under a running writer could damage the database.
  std::vector<std::string> removed;
  for (const auto& entry : std::filesystem::directory_iterator(db)) {
    const std::string name = entry.path().filename().string();
    if (name == "storage.db" || name.starts_with("storage.db-")) continue;
    std::filesystem::remove_all(entry.path());
    removed.push_back(name);
  }
  EXPECT_THAT(removed, testing::IsSupersetOf(
                           {"skarvel.lock", "notes.txt", "current.lock"}));
  testing_support::WriteFile(db + "/skarvel.lock", "");

  auto second = h.SecondService();
  second->Launch();
  EXPECT_EQ(second->WaitForExit(std::chrono::seconds(60)), 1)
      << second->Stdout() << second->Stderr();
  EXPECT_THAT(second->Stdout(), HasSubstr("]  " + LockLine(h) + "\n"));
  EXPECT_THAT(second->Stdout(), Not(HasSubstr("event_report")));
  EXPECT_EQ(second->Stderr(), "");
  EXPECT_TRUE(h.Running());
  const auto health = h.Get("/api/report/health");
  EXPECT_EQ(health.status, 200) << health.raw;
}

// A service killed while its 7-Zip runs: the 7-Zip lives on, and the next
// start must still get the lock. A descriptor inherited by the child (no
// close-on-exec) would hold it, and the start would stop with the lock line.
TEST(WorkspaceLockTest, AnArchiverLeftByAKilledServiceDoesNotKeepTheNextOut) {
  e2e::Harness h;
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  ArchiverHold hold(h);
  ASSERT_THAT(h.Post("/api/report/create", kCreateReport).body,
              HasSubstr(R"("Code":1,)"));
  ASSERT_TRUE(hold.WaitStarted()) << h.LogText();

  // The service alone, not its process group: its archiver goes on.
  const pid_t killed = h.pid();
  struct GroupKiller {
    pid_t group;
    ~GroupKiller() { ::kill(-group, SIGKILL); }
  } leftover{killed};
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_EQ(h.WaitForExit(), 128 + SIGKILL);
  ASSERT_EQ(::kill(-killed, 0), 0) << "the archiver is gone";

  // The report left in compression is compressed again at start, by a run of
  // the archiver that is not held.
  ASSERT_TRUE(h.Start(std::chrono::seconds(120))) << h.Stdout() << h.Stderr();
  EXPECT_THAT(h.Stdout(), Not(HasSubstr("Another service holds")));
  testing_support::OpenServiceDb(h.db_path());
  EXPECT_EQ(ReadReport(1).Status, type_def::ReportStatusCompressed);
}

}  // namespace
