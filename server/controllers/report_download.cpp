// The download of any file inside the two workspaces.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "conf/config.h"
#include "conf/log.h"
#include "controllers/download_path.h"
#include "controllers/download_test_hooks.h"
#include "controllers/reply.h"
#include "controllers/report_controller.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/gate.h"
#include "platform/hook_slot.h"
#include "platform/path.h"
#include "platform/text.h"
#include "type_def/codes.h"
#include "web/file_serve.h"
#include "web/mime.h"

namespace controllers {
namespace {

platform::HookSlot<FstatFn> fstat_override;

// The download writes its JSON replies without a log of a failed write.
void Reply(web::Context& context, std::int16_t code, std::string msg) {
  type_def::CommonRes res;
  res.Code = code;
  res.Msg = std::move(msg);
  (void)ServeJson(context, res);
}

// The file name for Content-Disposition's quoted string: control
// characters, which a header value cannot carry, are replaced, and a quote or
// backslash is escaped so that the name cannot end the string early and add
// parameters of its own.
std::string DispositionName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += '_';
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void ReportController::DownloadFile(web::Context& context) {
  const std::string path = context.request.QueryValue("path");
  if (path.empty()) {
    return Reply(context, type_def::CodeInvalidInput, "path is required");
  }
  if (path.front() != '/') {
    return Reply(context, type_def::CodeInvalidInput,
                 "path must be an absolute path");
  }
  // A NUL would end the name the system sees before the end of the text that
  // was tested.
  if (path.find('\0') != std::string::npos) {
    return Reply(context, type_def::CodeInvalidInput, "illegal path");
  }
  // The cleaned path is both tested and opened, so a ".." can never take the
  // open anywhere the test did not look; links inside a workspace are still
  // followed wherever they point.
  const std::string cleaned = platform::CleanPath(path);
  if (!InsideWorkspaces(cleaned, {conf::TulmWsPath(), conf::VandryWsPath()})) {
    return Reply(context, type_def::CodeInvalidInput, "illegal path");
  }

  // A FIFO, socket or device has no content to hand out (a FIFO gives
  // nothing, /dev/zero never ends), and opening a device may do something of
  // its own: it is refused like a path that cannot be opened, before any open,
  // and again on the descriptor should the name change in between.
  auto not_regular = [&] {
    std::string err = "open " + path + ": not a regular file";
    conf::LogError("DownloadFile open err:", platform::EscapeControlChars(err));
    return Reply(context, type_def::CodeNotFound, "open file error: " + err);
  };
  int fd = -1;
  int open_errno = 0;
  bool special = false;
  {
    platform::GateRelease idle;
    struct stat looked_up;
    special = ::stat(cleaned.c_str(), &looked_up) == 0 &&
              platform::SpecialFileKind(looked_up.st_mode) != nullptr;
    if (!special) {
      // Non-blocking, so a FIFO without a writer cannot hold the request; a
      // terminal device must not become the process's controlling terminal.
      fd = platform::OpenFd(cleaned.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      open_errno = errno;
    }
  }
  if (special) return not_regular();
  if (fd < 0) {
    std::string err = platform::PathErrnoText("open", path, open_errno);
    // The path came with the request: its control characters must not break
    // the log line.
    conf::LogError("DownloadFile open err:", platform::EscapeControlChars(err));
    return Reply(context, type_def::CodeNotFound, "open file error: " + err);
  }
  // Closed when the reply that streams it is gone, on every way out.
  auto file = std::make_shared<web::OpenFile>(fd);

  struct stat st {};
  const FstatFn fstat_fn = fstat_override.Get();
  if ((fstat_fn ? fstat_fn(fd, &st) : ::fstat(fd, &st)) != 0) {
    std::string err = platform::PathErrnoText("stat", path, errno);
    conf::LogError("DownloadFile stat err:", platform::EscapeControlChars(err));
    return Reply(context, type_def::CodeNotFound, "stat file error: " + err);
  }
  if (S_ISDIR(st.st_mode)) {
    return Reply(context, type_def::CodeInvalidInput, "path is a directory");
  }
  if (!S_ISREG(st.st_mode)) return not_regular();

  const std::string name = platform::BaseName(cleaned);
  std::string type = web::TypeByExtension(platform::Extension(name));
  if (type.empty()) type = "application/octet-stream";
  web::Response& response = context.response;
  response.SetHeader("Content-Type", std::move(type));
  response.SetHeader("Content-Disposition",
                     "attachment; filename=\"" + DispositionName(name) + "\"");
  // Content-Length becomes the number of bytes of the reply body when it is
  // sent: the whole file, the ranges, or nothing for a 304.
  web::ServeContent(context.request, response, std::move(file), name,
                    st.st_mtime, static_cast<std::uint64_t>(st.st_size));
}

namespace detail {

FstatFn SetDownloadFstatForTest(FstatFn fn) {
  return fstat_override.Exchange(fn);
}

}  // namespace detail

}  // namespace controllers
