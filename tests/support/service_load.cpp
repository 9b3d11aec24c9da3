/*
 * Drives load against the service for benchmarks. Connections are opened up front and split over
 * threads. Each thread sends one request on every connection and sends it again as soon as the
 * complete reply arrives, until a shared deadline. Replies are framed by the header end and
 * Content-Length. 200 replies are counted with their latency, and every other reply or broken
 * connection counts as a failure. The per-thread results are merged after all threads join.
 * Helpers also read a process's CPU time, take percentiles, fill the report table with one SQL
 * statement, and start the service.
 */
#include "support/service_load.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/store.h"
#include "support/e2e_harness.h"
#include "support/loopback.h"
#include "support/report_rows.h"

namespace testing_support {

namespace {

struct Client {
  // One connection's state. in_body tells whether the current reply's header has been taken, and
  // sent_at is the time of the last request.
  int fd = -1;
  std::string head;  // the reply's header while it comes in
  bool in_body = false;
  bool ok = false;
  std::uint64_t body_left = 0;
  double sent_at = 0;
};

bool SendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n =
        ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    // Zero or an error ends the send with no retry. MSG_NOSIGNAL turns a closed peer into an error
    // instead of SIGPIPE.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Takes `n` received bytes at `data` into the client's reply; true when it
// completed a reply (the rest of `data` is then left in `used`'s remainder).
bool Take(Client& c, const char* data, std::size_t n, std::size_t& used) {
  used = 0;
  if (!c.in_body) {
    // Header bytes one block at a time; the body that follows is counted.
    std::size_t before = c.head.size();
    c.head.append(data, n);
    std::size_t end = c.head.find("\r\n\r\n");
    if (end == std::string::npos) {
      used = n;
      return false;
    }
    // Counts only this block's header bytes. If head held 10 bytes, 50 arrive, and the blank line
    // ends at end 36, then used is 36+4-10=30 and the last 20 bytes are body.
    used = end + 4 - before;
    // Only an HTTP/1.1 status of 200 counts as a successful reply.
    c.ok = c.head.compare(0, 12, "HTTP/1.1 200") == 0;
    c.body_left = 0;
    std::string lower = c.head.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    // The leading "\r\n" makes only the start of a header line match. 17 is that needle's length,
    // and strtoull skips the blanks after the colon. A reply without the header has an empty body.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      c.body_left = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    c.head.clear();
    c.in_body = true;
    // A reply without a body is complete at the header's end.
    if (c.body_left == 0) {
      c.in_body = false;
      return true;
    }
    data += used;
    n -= used;
  }
  // Bytes beyond this reply's body stay unused for the next call.
  std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(n, c.body_left));
  used += take;
  c.body_left -= take;
  if (c.body_left > 0) return false;
  c.in_body = false;
  return true;
}

void Drive(std::vector<Client>& clients, const std::string& request, double end,
           LoadResult& out) {
  // One epoll set per thread. data.u64 holds the client's index.
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
    clients[i].sent_at = NowSeconds();
    if (!SendAll(clients[i].fd, request)) ++out.failures;
  }
  std::vector<char> buf(256 * 1024);
  std::vector<epoll_event> ready(clients.size());
  std::size_t open = clients.size();
  while (open > 0 && NowSeconds() < end) {
    // The 50 ms timeout lets the deadline be checked even when nothing arrives.
    int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 50);
    for (int k = 0; k < n; ++k) {
      Client& c = clients[ready[k].data.u64];
      // MSG_DONTWAIT makes a wakeup with no data return EAGAIN instead of blocking.
      ssize_t got = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got <= 0) {
        // A closed peer or a hard error is counted once, and the connection leaves the set.
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          ++out.failures;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          --open;
        }
        continue;
      }
      const char* p = buf.data();
      std::size_t left = static_cast<std::size_t>(got);
      // One block can hold the end of one reply and the start of the next, so Take is fed the rest
      // until the block is used up.
      while (left > 0) {
        std::size_t used = 0;
        bool done = Take(c, p, left, used);
        p += used;
        left -= used;
        if (!done) continue;
        const double now = NowSeconds();
        if (c.ok) {
          ++out.replies;
          out.latencies_ms.push_back((now - c.sent_at) * 1000);
        } else {
          ++out.failures;
        }
        // Resetting sent_at makes each latency cover one request. No request is sent after the
        // deadline.
        c.sent_at = now;
        if (now < end && !SendAll(c.fd, request)) ++out.failures;
      }
    }
  }
  ::close(ep);
}

}  // namespace

double NowSeconds() {
  // steady_clock never jumps, so differences of these values are durations.
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string GetRequest(const std::string& target) {
  // No Connection: close header is sent, so each connection is reused for the next request.
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// threads must be at least 1. Client i goes to group i % threads, so 10 clients on 4 threads give
// groups of 3, 3, 2 and 2. A failed connect counts as a failure.
LoadResult DriveLoad(int port, const std::string& request, int clients,
                     int threads, double seconds) {
  LoadResult total;
  std::vector<std::vector<Client>> groups(static_cast<std::size_t>(threads));
  for (int i = 0; i < clients; ++i) {
    int fd = ConnectLoopback(port);
    if (fd < 0) {
      ++total.failures;
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Client c;
    c.fd = fd;
    groups[static_cast<std::size_t>(i % threads)].push_back(std::move(c));
  }
  std::vector<LoadResult> parts(groups.size());
  const double start = NowSeconds();
  const double end = start + seconds;
  std::vector<std::thread> running;
  for (std::size_t t = 0; t < groups.size(); ++t) {
    // Each thread touches only its own group and result, so no locking is needed.
    running.emplace_back([&, t] { Drive(groups[t], request, end, parts[t]); });
  }
  for (auto& t : running) t.join();
  // Measured after the join, so this can exceed `seconds` by the last wait.
  total.seconds = NowSeconds() - start;
  for (auto& part : parts) {
    total.replies += part.replies;
    total.failures += part.failures;
    total.latencies_ms.insert(total.latencies_ms.end(),
                              part.latencies_ms.begin(),
                              part.latencies_ms.end());
  }
  for (auto& group : groups) {
    // Sockets are closed only after every thread has finished.
    for (auto& c : group) ::close(c.fd);
  }
  return total;
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after it are counted from
  // its closing parenthesis: state is field 3, utime 14, stime 15.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " starts the stream at the state, which is field 3.
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  // Fields 3 to 13 are read and dropped, which leaves utime and stime next.
  for (int field = 3; field < 14; ++field) fields >> skip;
  long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  // Clock ticks over ticks per second, so 250 ticks at 100 per second give 2.5. A missing or
  // unreadable stat gives -1.
  return static_cast<double>(utime + stime) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// values is taken by value, so sorting leaves the caller's vector alone. The index is rounded: 5
// values at 0.9 give 0.9*4+0.5=4.1, which is index 4, the largest. An empty vector gives 0.
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t at = static_cast<std::size_t>(
      fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

bool FillReports(const std::string& tulm_ws, int rows) {
  const std::string stamp =
      "printf('report_20240101_%02d_%02d_%02d', i / 3600 % 24, i / 60 % 60, "
      "i % 60)";
  // The recursive CTE yields i from 1 to rows, and all rows are inserted by one statement. The
  // times and the event id take hours, minutes and seconds from i, so i=3725 gives 01:02:05. They
  // repeat every 86400 rows.
  std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
      "< " +
      std::to_string(rows) +
      ") INSERT INTO event_report (type, name, event_id, info, source, "
      "overdue, code, description, file_path, file_size, status, progress, "
      "attchment_paths, args, log_time, event_time, created_time) SELECT "
      "'error', 'Axis 3 following error exceeded', " +
      stamp +
      ", 'joint torque above limit while moving to P' || i, 1, 1, 31000 + "
      "i % 7, 'operator note <checked> & resumed', '" +
      tulm_ws + "/reports/' || " + stamp +
      " || '.7z', 2048 + i, 3, 100, "
      "'/root/tulm_ws/log/robot.log,/root/tulm_ws/log/servo.log', "
      "'--verbose', 15, printf('2024-01-01 %02d:%02d:%02d.123', i / 3600 % "
      "24, i / 60 % 60, i % 60), printf('2024-01-01 %02d:%02d:%02d.456', i / "
      "3600 % 24, i / 60 % 60, i % 60) FROM n";
  auto done = db::RunStatement(sql, {});
  // The statement's result must equal `rows`, or the fill counts as failed.
  if (!done.ok() || *done != rows) {
    std::fprintf(stderr, "filling the table failed: %s\n",
                 done.ok() ? "row count" : done.error().text().c_str());
    return false;
  }
  return true;
}

bool StartServiceForBench(e2e::Harness& h) {
  if (!h.Start()) {
    // Prints the service's output to explain why it did not start.
    std::fprintf(stderr, "the service did not start:\n%s%s\n",
                 h.Stdout().c_str(), h.Stderr().c_str());
    return false;
  }
  // Opens the service's database in this process, so FillReports and the report-row helpers work
  // on it.
  OpenServiceDb(h.db_path());
  return true;
}

}  // namespace testing_support
