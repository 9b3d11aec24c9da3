// The archive upload's memory: a 1 GiB archive goes through
// service::UploadAttachment to a stand-in tracker on the loopback, which reads
// and drops the request body and answers like GitLab's upload call. The
// stand-in runs in a child process, so only the uploader's memory counts.
// Prints: tracker upload 1GiB: <s> s, peak RSS delta <MiB> MiB
// where the delta is the process's peak resident size during the upload less
// its resident size before it (the peak is reset first).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "service/tracker/tracker.h"
#include "service/tracker/tracker_test_hooks.h"

namespace {

constexpr std::int64_t kArchiveSize = std::int64_t{1} << 30;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The stand-in tracker: one request read to the end of its Content-Length
// body, then GitLab's upload reply.
[[noreturn]] void ServeOneUpload(int listen_fd) {
  int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) _exit(1);
  std::vector<char> buf(1 << 20);
  std::string head;
  std::size_t body_start = std::string::npos;
  while (body_start == std::string::npos) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) _exit(1);
    head.append(buf.data(), static_cast<std::size_t>(n));
    body_start = head.find("\r\n\r\n");
  }
  std::size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) at = head.find("content-length: ");
  if (at == std::string::npos) _exit(1);
  long long left = std::atoll(head.c_str() + at + 16) -
                   static_cast<long long>(head.size() - body_start - 4);
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) _exit(1);
    left -= n;
  }
  std::string body =
      "{\"id\":1,\"alt\":\"a.7z\",\"url\":\"/uploads/0123/a.7z\","
      "\"full_path\":\"/-/project/602/uploads/0123/a.7z\","
      "\"markdown\":\"[a.7z](/uploads/0123/a.7z)\"}";
  std::string reply =
      "HTTP/1.1 201 Created\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  WriteAll(fd, reply.data(), reply.size());
  ::close(fd);
  _exit(0);
}

}  // namespace

int main() {
  char dir[] = "/tmp/tracker_upload_bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string archive = std::string(dir) + "/report_20240305_070809.7z";
  {
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> block(1 << 20);
    for (std::size_t k = 0; k < block.size(); ++k) {
      block[k] = static_cast<char>(k * 131 + 7);
    }
    for (std::int64_t done = 0; fd >= 0 && done < kArchiveSize;
         done += static_cast<std::int64_t>(block.size())) {
      if (!WriteAll(fd, block.data(), block.size())) {
        std::perror("write");
        return 1;
      }
    }
    if (fd < 0 || ::close(fd) != 0) {
      std::perror("archive");
      return 1;
    }
  }

  int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 1) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  pid_t child = ::fork();
  if (child == 0) ServeOneUpload(listen_fd);
  ::close(listen_fd);

  service::ScopedTrackerAddress to(
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/",
      "glpat-Bench0000000000000000");
  // Resets the peak resident size to the present one.
  std::ofstream("/proc/self/clear_refs") << "5";
  long rss_before = StatusKiB("VmRSS");
  auto start = std::chrono::steady_clock::now();
  auto markdown = service::UploadAttachment(archive);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  long peak = StatusKiB("VmHWM");

  // A failed upload may leave the stand-in waiting for its request.
  if (!markdown.ok()) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::unlink(archive.c_str());
  ::rmdir(dir);
  if (!markdown.ok()) {
    std::fprintf(stderr, "upload failed: %s\n",
                 markdown.error().text().c_str());
    return 1;
  }
  std::printf("tracker upload 1GiB: %.2f s, peak RSS delta %.1f MiB\n", seconds,
              static_cast<double>(peak - rss_before) / 1024.0);
  return 0;
}
