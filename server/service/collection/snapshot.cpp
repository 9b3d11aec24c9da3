#include "service/collection/snapshot.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>

#include "conf/log.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/process.h"
#include "service/collection/file_copy.h"
#include "service/collection/work_dirs.h"

namespace service {
namespace detail {
namespace {

// Each "%s" is the snapshot folder; "%%" stands for one "%".
constexpr std::string_view kCommandTemplates[] = {
    "export | sed 's/declare -x //g' > %s/env 2>&1",
    "df -h > %s/df 2>&1",
    "dmesg > %s/dmesg 2>&1",
    "ps -eLo pid,tid,cls,rtprio,ni,pri,psr,%%cpu,%%mem,stat,wchan,comm,command "
    "--sort -%%cpu > "
    "%s/ps 2>&1",
    "last -Fx > %s/last 2>&1",
    "systemctl status tulm.service > %s/service.status 2>&1",
    "systemctl status vrek_control.service >> %s/service.status 2>&1",
    "systemctl status vrek_view.service >> %s/service.status 2>&1",
    "systemctl status voxpane.service >> %s/service.status 2>&1",
    "journalctl -u vrek_control.service -n 50000 > %s/vrek_control.service.log "
    "2>&1",
    "journalctl -u vrek_view.service -n 50000 > %s/vrek_view.service.log 2>&1",
    "journalctl -u voxpane.service -n 50000 > %s/voxpane.service.log 2>&1",
    "systemd-analyze blame > %s/blame 2>&1",
};

std::string Expand(std::string_view tmpl, std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
      if (tmpl[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (tmpl[i + 1] == 's') {
        out += word;
        ++i;
        continue;
      }
    }
    out += tmpl[i];
  }
  return out;
}

// Runs one command text to its end; its output goes only where its redirections
// send it.
platform::Error RunCommand(const std::string& command) {
  platform::SpawnOptions options;
  options.argv = {"/bin/bash", "-c", command};
  auto child = platform::Child::Spawn(options);
  if (!child.ok()) return child.error();
  int exit_code = (*child)->Wait();
  // A signal is named as the shell names it ("terminated", "killed"), so the
  // warning tells an operator's kill from the kernel's.
  if (exit_code != 0) {
    return platform::Error::Msg(
        platform::ExitStatusText(exit_code, (*child)->term_signal()));
  }
  return {};
}

}  // namespace

const std::vector<SystemFile>& systemFiles() {
  static const std::vector<SystemFile> kFiles = {
      {"/etc/default/tulm", "tulm.default"},
      {"/var/log/kern.log", "kern.log"},
      {"/var/log/kern.log.1", "kern.log.1"},
      {"/var/log/syslog", "syslog"},
      {"/var/log/Xorg.0.log", "Xorg.0.log"},
      {"/var/log/tulm_system.log", "tulm_system.log"},
      {"/var/log/messages", "messages"},
  };
  return kFiles;
}

std::vector<std::string> snapshotCommands(std::string_view folder) {
  std::string word = platform::ShellWord(folder);
  std::vector<std::string> commands;
  for (std::string_view tmpl : kCommandTemplates)
    commands.push_back(Expand(tmpl, word));
  return commands;
}

std::vector<std::string> createTempFileFrom(
    const std::string& tulm_ws, const type_def::ReportModel& report,
    const std::vector<SystemFile>& files) {
  auto start = platform::GetClock().SteadyNow();
  std::string working = WorkingFolderOf(tulm_ws);
  std::string folder =
      platform::JoinPath({working, "system_" + report.EventId});
  // A fresh machine has no working folder yet; without it the whole snapshot
  // would be lost. A folder that still cannot be made shows up in the
  // commands' own warnings, and an existing snapshot folder is used again.
  (void)MakeDirAll(working);
  ::mkdir(folder.c_str(), 0777);

  for (const std::string& command : snapshotCommands(folder)) {
    if (platform::Error err = RunCommand(command); !err.ok())
      conf::LogWarn("exec cmd export err:", err);
  }
  for (const SystemFile& file : files) {
    // A system file that cannot be copied is simply missing from the
    // snapshot, without a line.
    if (fileExists(file.source))
      (void)copyFile(file.source, platform::JoinPath({folder, file.name}));
  }

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      platform::GetClock().SteadyNow() - start);
  conf::LogInfo(
      "Time consumption for obtaining files that need to be compressed: %v ms",
      static_cast<std::int64_t>(elapsed.count()));
  return {folder};
}

}  // namespace detail

std::vector<std::string> createTempFile(const std::string& tulm_ws,
                                        const type_def::ReportModel& report) {
  return detail::createTempFileFrom(tulm_ws, report, detail::systemFiles());
}

}  // namespace service
