// The watch on the report folder: removals there start a file scan through the
// debounce timer.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "conf/config.h"
#include "conf/log.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/gate.h"
#include "platform/hook_slot.h"
#include "platform/path.h"
#include "task/file_task.h"
#include "task/task_test_hooks.h"

namespace task {
namespace {

constexpr auto kFolderRetry = std::chrono::seconds(5);

// How a watch learns that it is to end. Only tests end one; the watch of the
// process has no descriptor here and is never stopped.
struct WatchStop {
  platform::UniqueFd fd;  // an eventfd, readable once stopped
  platform::TimedEvent wake;
  std::atomic<bool> stopped{false};

  void Stop() {
    stopped = true;
    if (fd.valid()) {
      const std::uint64_t one = 1;
      (void)::write(fd.get(), &one, sizeof one);
    }
    wake.Notify();
  }

  // The pause of the watch on the process clock; true when it is to end.
  bool Pause() {
    wake.WaitFor(kFolderRetry);
    return stopped;
  }
};

platform::HookSlot<RemovalHook> removal_observer;

void ObserveRemoval(const inotify_event& event) {
  if (auto observer = removal_observer.Get()) {
    observer(event.len > 0 ? std::string(event.name) : std::string());
  }
}

// Only "does not exist" counts as missing; any other failure to look counts as
// a folder that is there.
bool FolderMissing(const std::string& folder) {
  struct stat st;
  return ::stat(folder.c_str(), &st) != 0 && errno == ENOENT;
}

enum class WatchEnd {
  kFolderGone,    // a removal found the folder gone
  kWatchLost,     // the kernel dropped the watch (its file system went away)
  kStopped,       // a test ended the watch
  kStreamFailed,  // the watcher's descriptor cannot be read any more
};

// Reads the events of watch `wd` on `folder` until it ends.
WatchEnd ReadEvents(int inotify_fd, int wd, const std::string& folder,
                    WatchStop& stop) {
  alignas(inotify_event) char buf[16 * 1024];
  while (true) {
    {
      platform::GateRelease idle;
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop.fd.get(), POLLIN, 0}};
      const nfds_t count = stop.fd.valid() ? 2 : 1;
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        return WatchEnd::kStreamFailed;
      }
    }
    if (stop.stopped) return WatchEnd::kStopped;
    const ssize_t len = ::read(inotify_fd, buf, sizeof buf);
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return WatchEnd::kStreamFailed;
    }
    if (len == 0) return WatchEnd::kStreamFailed;
    for (ssize_t at = 0; at < len;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        conf::LogError("Watcher errors：", "inotify event queue overflow");
        continue;
      }
      // Events of a watch removed earlier may still be queued.
      if (event->wd != wd) continue;
      if (event->mask & (IN_DELETE | IN_DELETE_SELF)) {
        ObserveRemoval(*event);
        handleDebouncedEvent();
        if (FolderMissing(folder)) {
          conf::LogInfo("The folder does not exist. Stop listening");
          return WatchEnd::kFolderGone;
        }
        continue;
      }
      if (event->mask & IN_IGNORED) return WatchEnd::kWatchLost;
    }
  }
}

void RunWatch(WatchStop& stop) {
  platform::UniqueFd inotify_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify_fd.valid()) {
    conf::LogError("Create listening failed: ",
                   platform::Error::FromErrno("", errno));
    return;
  }
  const std::string folder = conf::ReportFolder();
  // A path that stays unwatchable (a link loop, a file where the folder should
  // be) is tried every 5 s for as long as the process runs; its failure is
  // logged once, and again only when it changes.
  std::string logged_failure;
  while (!stop.stopped) {
    if (FolderMissing(folder)) {
      if (stop.Pause()) return;
      continue;
    }
    const int wd = ::inotify_add_watch(inotify_fd.get(), folder.c_str(),
                                       IN_DELETE | IN_DELETE_SELF | IN_ONLYDIR);
    if (wd < 0) {
      platform::Error failure = platform::Error::FromErrno("", errno);
      if (failure.text() != logged_failure) {
        logged_failure = failure.text();
        conf::LogError("Add folder watch failed: ", failure);
      }
      if (stop.Pause()) return;
      continue;
    }
    logged_failure.clear();
    conf::LogInfo("Watcher successful");
    switch (ReadEvents(inotify_fd.get(), wd, folder, stop)) {
      case WatchEnd::kFolderGone:
        // The kernel has usually dropped the watch with the folder already.
        (void)::inotify_rm_watch(inotify_fd.get(), wd);
        break;
      case WatchEnd::kWatchLost:
        break;
      case WatchEnd::kStopped:
      case WatchEnd::kStreamFailed:
        return;
    }
  }
}

}  // namespace

void FileTaskService::MonitorFolder() {
  WatchStop never;
  RunWatch(never);
}

struct ScopedFolderWatch::State {
  WatchStop stop;
  std::thread thread;
};

ScopedFolderWatch::ScopedFolderWatch() : state_(std::make_shared<State>()) {
  state_->stop.fd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  State* state = state_.get();
  state->thread = platform::StartThread([state] { RunWatch(state->stop); });
}

ScopedFolderWatch::~ScopedFolderWatch() {
  state_->stop.Stop();
  platform::JoinThread(state_->thread);
}

RemovalHook SetRemovalObserverForTest(RemovalHook observer) {
  return removal_observer.Exchange(std::move(observer));
}

}  // namespace task
