// qmdpeer: the scriptable stand-in for the audit daemon. Listens on the daemon socket, answers the
// audit shell's requests as its script says and records sessions in a spool
// directory.
//
// Without --foreground it detaches once the socket is ready, so a caller that
// waited for the command to return can connect at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cproperties/cproperties.h"
#include "peer.h"
#include "qmproto/identity.h"
#include "vqm/paths.h"
#include "vqm/version.h"

namespace {

constexpr const char kUsage[] =
    "Usage: qmdpeer [--foreground] [--spool DIR] [--set KEY=VALUE]...\n"
    "Stand-in audit daemon: answers the audit shell on the daemon socket and\n"
    "records each audited session under the spool directory.\n"
    "\n"
    "  --foreground     do not detach; log errors to standard error\n"
    "  --spool DIR      record sessions under DIR (default /var/veltraneqm/spool)\n"
    "  --socket PATH    listen on PATH instead of the configured daemon socket\n"
    "                   (daemon side only, for tests)\n"
    "  --set KEY=VALUE  script the answers; repeatable. Keys:\n"
    "                     handshake=accept|close|answer2|stall  challenge=BOOL\n"
    "                     status=N  audit=BOOL  second-blob=normal|empty|absent\n"
    "                     identifier=HEX  audit-level=N  always-permitted=BOOL\n"
    "                     run-level=N  passwd-shell=PATH  passwd-shell-empty=BOOL\n"
    "                     fault=TYPE:stall|wrong-magic|close-mid-reply|close[@FROM[xTIMES]]\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "The socket is /var/veltraneqm/ followed by \"qmd.socket\" (default audit) from\n"
    "/etc/veltraneqm/veltraneqm.conf. SIGTERM, SIGINT or SIGHUP stop the daemon.\n";

int UsageError(const std::string& what) {
  std::fprintf(stderr, "qmdpeer: %s\nTry 'qmdpeer --help' for more information.\n", what.c_str());
  return 2;
}

// The path the shell connects to, from the same configuration key.
std::string ConfiguredSocket() {
  CProperties2Ptr props;
  if (newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0) != 0) props.reset();
  return qmproto::QmdSocketPath(props.get());
}

// mkdir -p with mode 0755 for the directories it creates.
bool MakeDirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Sets up and serves until a stop signal; `ready` (or -1) gets one byte once
// the socket listens, or the error text when it cannot.
int Serve(const qmd::PeerScript& script, const std::string& spool, const std::string& socket,
          int ready) {
  auto report = [&](const std::string& text) {
    if (ready >= 0)
      (void)!::write(ready, text.data(), text.size());
    else
      std::fprintf(stderr, "qmdpeer: %s\n", text.c_str());
  };
  if (!MakeDirs(spool)) {
    report("cannot create spool directory " + spool + ": " + std::strerror(errno));
    return 1;
  }
  if (!MakeDirs(Dirname(socket))) {
    report("cannot create directory " + Dirname(socket) + ": " + std::strerror(errno));
    return 1;
  }

  // Every thread inherits this mask, so the stop signals reach sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  qmd::QmdPeer peer(script, spool);
  std::string error;
  if (!peer.Listen(socket, &error)) {
    report(error);
    return 1;
  }
  if (ready >= 0) {
    (void)!::write(ready, "", 1);
    ::close(ready);
  }
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  peer.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  std::string spool = vqm::paths::kQmdSpoolDir;
  std::string socket;
  qmd::PeerScript script;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("qmdpeer (VeltraneQM) %s\n", vqm::kVersion);
      return 0;
    } else if (arg == "--foreground") {
      foreground = true;
    } else if (arg == "--spool" || arg == "--socket" || arg == "--set") {
      const char* v = value();
      if (!v) return UsageError("option '" + arg + "' needs a value");
      if (arg == "--spool") {
        spool = v;
      } else if (arg == "--socket") {
        socket = v;
      } else {
        std::string error;
        if (!script.Set(v, &error)) return UsageError(error);
      }
    } else {
      return UsageError("unknown argument '" + arg + "'");
    }
  }
  if (spool.empty() || spool[0] != '/') return UsageError("the spool directory must be absolute");
  if (socket.empty()) socket = ConfiguredSocket();
  if (socket[0] != '/') return UsageError("the socket path must be absolute");

  if (foreground) return Serve(script, spool, socket, -1);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "qmdpeer: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "qmdpeer: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::setsid();
    if (::chdir("/") != 0) _exit(1);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    _exit(Serve(script, spool, socket, pipeFds[1]));
  }
  ::close(pipeFds[1]);
  // One NUL byte means listening; anything else is the child's error text;
  // nothing at all means it died first.
  std::string reply;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    reply.append(buf, static_cast<size_t>(n));
    if (reply == std::string(1, '\0')) break;
  }
  ::close(pipeFds[0]);
  if (reply == std::string(1, '\0')) return 0;
  std::fprintf(stderr, "qmdpeer: %s\n", reply.empty() ? "failed to start" : reply.c_str());
  return 1;
}
