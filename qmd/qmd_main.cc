// qmd: the audit daemon. Runs in the foreground under a service manager,
// logs to syslog (facility daemon) and ends cleanly on SIGTERM, SIGINT or
// SIGHUP. Everything it needs comes from the fixed configuration file.
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/server.h"
#include "daemon/settings.h"
#include "store/store.h"
#include "vqm/paths.h"
#include "vqm/version.h"

namespace {

constexpr const char kUsage[] =
    "Usage: qmd [--foreground]\n"
    "The audit daemon: records every audited session on this machine in its\n"
    "store and answers the audit shell's questions, on the socket\n"
    "/var/veltraneqm/ followed by \"qmd.socket\" (default audit).\n"
    "\n"
    "It always runs in the foreground (for a service manager) and logs to\n"
    "syslog. Settings are the \"qmd.\" keys of /etc/veltraneqm/veltraneqm.conf.\n"
    "SIGTERM, SIGINT or SIGHUP end it cleanly.\n"
    "\n"
    "  --foreground     accepted for compatibility; the daemon never detaches\n"
    "  --help           show this text\n"
    "  --version        show the version\n";

int UsageError(const std::string& what) {
  std::fprintf(stderr, "qmd: %s\nTry 'qmd --help' for more information.\n", what.c_str());
  return 2;
}

// Start-up failures go to standard error (the service manager's journal)
// and to syslog.
int Fail(const std::string& what) {
  std::fprintf(stderr, "qmd: %s\n", what.c_str());
  ::syslog(LOG_ERR, "%s", what.c_str());
  return 1;
}

// Tells a service manager that asked for it (Type=notify) that the socket
// is ready.
void NotifyReady() {
  const char* path = ::getenv("NOTIFY_SOCKET");
  if (!path || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  vqm::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  static const char kReady[] = "READY=1";
  if (fd)
    (void)::sendto(fd.get(), kReady, sizeof kReady - 1, MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("qmd (VeltraneQM) %s\n", vqm::kVersion);
      return 0;
    }
    if (arg != "--foreground") return UsageError("unknown argument '" + arg + "'");
  }

  ::openlog("qmd", LOG_PID, LOG_DAEMON);
  qmd::QmdSettings settings = qmd::LoadQmdSettings();
  qmd::DaemonLog log(settings.logLevel);
  // Whatever way main ends, the lines queued so far go out first.
  struct FlushLog {
    const qmd::DaemonLog& log;
    ~FlushLog() { log.Finish(std::chrono::seconds(2)); }
  } flushLog{log};
  for (const std::string& w : settings.warnings) log(LOG_WARNING, w);
  ::umask(077);

  // Room for the configured connections besides the store's own files.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // The stop signals arrive through a descriptor the loop waits on.
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, sig);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  vqm::UniqueFd signals(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return Fail(std::string("signalfd: ") + std::strerror(errno));

  qmd::store::StoreOptions options;
  options.dir = settings.storeDir;
  options.sync = settings.journalSync;
  options.retention_us = static_cast<int64_t>(settings.retentionDays) * 86400 * 1000000;
  options.log = log;
  if (!settings.reviewerGroup.empty()) {
    group gr{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrnam_r(settings.reviewerGroup.c_str(), &gr, buf.data(), buf.size(), &found) != 0 ||
        !found)
      return Fail("qmd.reviewer.group names no group: " + settings.reviewerGroup);
    options.reviewer_gid = found->gr_gid;
  }
  std::string error;
  std::unique_ptr<qmd::store::Store> store = qmd::store::Store::Open(options, &error);
  if (!store) return Fail("cannot open the store: " + error);

  qmd::QmdServer server(settings, std::move(store), qmd::MakeLocalPolicy(), log);
  if (!server.Listen(&error)) return Fail(error);
  NotifyReady();
  return server.Run(signals.get());
}
