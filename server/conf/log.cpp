#include "conf/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/clock.h"

namespace conf {
namespace {

std::mutex console_mu;
std::mutex sink_mu;
LogSinkForTest test_sink;

const char* Tag(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo: return "[I]";
    case LogLevel::kWarning: return "[W]";
    case LogLevel::kError: return "[E]";
    case LogLevel::kCritical: return "[C]";
  }
  return "[I]";
}

std::string BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string TimeHeader() {
  auto now = platform::GetClock().Now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) %
            1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms.count()));
  return buf;
}

}  // namespace

void SetLogSinkForTest(LogSinkForTest sink) {
  std::lock_guard lock(sink_mu);
  test_sink = std::move(sink);
}

void WriteLog(LogLevel level, std::string_view source_file, int line, std::string_view message) {
  {
    std::lock_guard lock(sink_mu);
    if (test_sink) test_sink(level, BaseName(source_file), line, message);
  }
  std::string body = std::string(Tag(level)) + " [" + BaseName(source_file) + ":" +
                     std::to_string(line) + "]  " + std::string(message) + "\n";
  std::string header = TimeHeader();
  std::lock_guard lock(console_mu);
  std::fwrite(header.data(), 1, header.size(), stdout);
  std::fputc(' ', stdout);
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fflush(stdout);
}

void SetupFileOutput(const std::string&) {}

}  // namespace conf
