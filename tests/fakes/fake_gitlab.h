#pragma once
// A fake GitLab server for tests: a small HTTP/1.1 server on 127.0.0.1 (a free
// port) that records every request it receives and answers the six REST v4
// calls the service makes on project 602 like GitLab does, from an in-memory
// issue store. Any route can be given a reply of its own instead.
//
//   fakes::FakeGitlab gitlab;
//   service::ScopedTrackerAddress to(gitlab.base_url(), gitlab.token());
//   ... the code under test calls the tracker ...
//   auto requests = gitlab.Requests();
//   EXPECT_EQ(requests[0].path, "/api/v4/projects/602/issues");
//
// An end-to-end test points the real executable at it through its app.conf:
//   harness.WriteAppConf(harness.DefaultAppConf() + gitlab.AppConfLines());
//
// Built-in behaviour (under /api/v4/projects/602; any other path is 404):
//   POST /issues               201, a new issue (iid 1, 2, ...; state "opened")
//   POST /uploads              201, {"id","alt","url","full_path","markdown"}
//                              with url "/uploads/<32 hex>/<file name>"
//   GET  /issues/<iid>         200, the issue (the query is ignored, as
//                              GitLab ignores "only=title,state"), or 404
//   PUT  /issues/<iid>         200, the issue with the body's "description"
//   POST /issues/<iid>/notes   201, the note; its "body" is kept
// A request whose PRIVATE-TOKEN header is not token() gets 401.
//
// Every connection is served on a thread of its own and answered with
// "Connection: close" (unless a reply says otherwise), one request each. The
// destructor stops the server, also while a connection is held unanswered. The
// fake is an outside server, not service code: its threads never take the
// process gate. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target before "?"
  std::string query;   // after "?", "" when none
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;             // de-chunked; at most the record limit
  std::uint64_t body_size = 0;  // bytes of body received

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

struct FakeReply {
  enum class Action {
    kAnswer,       // send status, headers and body
    kNeverAnswer,  // read the request, then hold the connection silently
    kCloseAtOnce,  // read the request, then close without a reply
  };
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Action action = Action::kAnswer;
  // Content-Length to announce instead of the body's size (a reply cut off
  // after its header when larger).
  std::optional<std::size_t> content_length;
  // Leave the connection open after the reply (no "Connection: close") until
  // the client closes it.
  bool keep_alive = false;
};

// One issue of the built-in store.
struct FakeIssue {
  std::int64_t iid = 0;
  std::string title;
  std::string description;
  std::string state = "opened";
  std::vector<std::string> labels;
  std::vector<std::string> notes;  // bodies of the comments, in order
};

class FakeGitlab {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Starts listening. Aborts the test (ADD_FAILURE) when it cannot.
  FakeGitlab();
  ~FakeGitlab();
  FakeGitlab(const FakeGitlab&) = delete;
  FakeGitlab& operator=(const FakeGitlab&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/".
  std::string base_url() const;
  // The two conf/app.conf lines that point the service at this fake, for
  // end-to-end tests: "tracker_base_url = ..." and "tracker_token = ...",
  // each ending with a line feed.
  std::string AppConfLines() const;
  // "http://127.0.0.1:<port>/" of a loopback port that was free a moment
  // ago and has no listener: a tracker that refuses connections.
  static std::string ClosedBaseUrl();
  // The access token it expects: "glpat-" and 20 letters and digits.
  static std::string token() { return "glpat-Fk3e9Qw2Lm7Xz0Rt4Yu1"; }

  // Answers every request for `method` and `path` (without the query) with
  // `reply`, or with what `handler` returns, instead of the built-in
  // behaviour. The last setting for a route wins.
  void SetReply(std::string method, std::string path, FakeReply reply);
  void SetHandler(std::string method, std::string path, Handler handler);
  void ClearReplies();

  // The built-in store: adds an issue under the next iid (returned), reads
  // one, changes one's state.
  std::int64_t AddIssue(std::string title, std::string description,
                        std::string state = "opened");
  std::optional<FakeIssue> Issue(std::int64_t iid) const;
  void SetIssueState(std::int64_t iid, std::string state);
  // The JSON of an issue as the built-in calls answer it (for replies of
  // one's own that change a field).
  std::string IssueJson(std::int64_t iid) const;

  // Bodies beyond this size are counted, not kept (default 64 MiB).
  void SetBodyRecordLimit(std::size_t bytes);
  // Reads at most `bytes` from a connection every `every` (a slow tracker
  // whose transfer keeps moving); 0 bytes: as fast as it comes (default).
  // Pacing also gives the connections accepted afterwards a small receive
  // buffer, for the rest of the fake's life.
  void SetReadPace(std::size_t bytes, std::chrono::milliseconds every);

  std::vector<RecordedRequest> Requests() const;
  // Waits until at least `n` requests were received; false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout =
                                          std::chrono::seconds(30)) const;

 private:
  struct Route {
    std::optional<FakeReply> reply;
    Handler handler;
  };

  void AcceptLoop();
  void Serve(int fd);
  FakeReply Answer(const RecordedRequest& request);
  FakeReply BuiltIn(const RecordedRequest& request);
  std::string IssueJsonLocked(const FakeIssue& issue) const;

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::map<std::int64_t, FakeIssue> issues_;
  std::int64_t next_iid_ = 1;
  std::int64_t next_upload_ = 1;
  std::int64_t next_note_ = 1;
  std::size_t body_limit_ = 64u << 20;
  std::size_t pace_bytes_ = 0;
  std::chrono::milliseconds pace_every_{0};
};

// One route of a FakeGitlab held: every call to it waits until Release() (or
// `bound`, so that a flow that should not have reached it cannot hang the
// test), then is answered with what `answer` gives. Replaces the route's reply
// or handler. The fake's connection threads use it: it must outlive the fake
// (declare it first) or the last call to the route. Thread-safe.
class HeldCall {
 public:
  HeldCall(FakeGitlab& gitlab, const std::string& method,
           const std::string& path, std::function<FakeReply()> answer,
           std::chrono::milliseconds bound = std::chrono::seconds(10));
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;
  virtual ~HeldCall() = default;

  // Lets every waiting and later call go on.
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace fakes
