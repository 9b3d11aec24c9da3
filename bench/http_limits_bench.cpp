// The HTTP server of the real executable under load from outside, on loopback:
//   - the peak resident memory while 32 clients post a body of 1 MiB (the body
//     limit) at the same time, three rounds;
//   - how long a health request takes while 1,100 connections that send
//     nothing sit on a server limited to 1,024 descriptors (soft and hard).
// Prints one line per figure; a figure that could not be taken says why.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_harness.h"
#include "web/idle_connections.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
constexpr std::size_t kBody = 1024 * 1024;
constexpr int kIdle = 1100;
constexpr rlim_t kDescriptors = 1024;

// A JSON object of exactly kBody bytes with blanks and line breaks in it, so
// the request log line has its cleaning to do.
std::string Body() {
  std::string body = "{\"Description\":\"";
  while (body.size() < kBody - 2) body += (body.size() % 64 == 0) ? ' ' : 'a';
  body += "\"}";
  return body;
}

void PeakMemory() {
  e2e::Harness h;
  if (!h.Start()) {
    std::printf("32 concurrent 1MiB bodies: server did not start\n");
    return;
  }
  const std::string body = Body();
  int failed = 0;
  for (int round = 0; round < 3; ++round) {
    std::barrier start(kClients);
    std::vector<int> status(kClients, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        start.arrive_and_wait();
        status[i] = h.Post("/api/report/health", body).status;
      });
    }
    for (auto& t : clients) t.join();
    for (int s : status) failed += s == 200 ? 0 : 1;
  }
  long peak_kib = h.StatusValue("VmHWM");
  std::printf("32 concurrent 1MiB bodies: peak RSS %ld MB", peak_kib / 1024);
  if (failed > 0) std::printf(" (%d requests not answered 200)", failed);
  std::printf("\n");
}

void IdleConnections() {
  // The clients' own descriptors are this process's.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < kIdle + 64) {
    std::printf(
        "health with 1100 idle connections at 1024 descriptors: not taken "
        "(this process may open only %llu files)\n",
        static_cast<unsigned long long>(own.rlim_cur));
    return;
  }

  e2e::Harness h;
  if (!h.Start()) {
    std::printf(
        "health with 1100 idle connections at 1024 descriptors: server did "
        "not start\n");
    return;
  }
  // As a service started with the usual limit of 1,024 open files, after its
  // own raise of the soft limit to the hard one.
  rlimit tight{kDescriptors, kDescriptors};
  if (::prlimit(h.pid(), RLIMIT_NOFILE, &tight, nullptr) != 0) {
    std::printf(
        "health with 1100 idle connections at 1024 descriptors: cannot lower "
        "the server's limit\n");
    return;
  }

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = h.Connect();
    if (fd >= 0) idle.push_back(fd);
  }
  // Until the server holds all the connections it lets in beside the
  // descriptors kept for its own work (or 10 s pass).
  const int connections =
      static_cast<int>(web::detail::ConnectionAllowance(kDescriptors));
  auto settle = Clock::now() + std::chrono::seconds(10);
  while (h.OpenDescriptorCount() < connections && Clock::now() < settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto begin = Clock::now();
  auto r =
      h.Request("GET", "/api/report/health", {}, {}, std::chrono::seconds(90));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                  begin)
                .count();
  std::printf("health with 1100 idle connections at 1024 descriptors: %lld ms",
              static_cast<long long>(ms));
  if (r.status != 200) std::printf(" (answered %d)", r.status);
  if (idle.size() != static_cast<std::size_t>(kIdle))
    std::printf(" (only %zu connected)", idle.size());
  std::printf("\n");
  for (int fd : idle) ::close(fd);
}

}  // namespace

int main() {
  PeakMemory();
  IdleConnections();
  return 0;
}
