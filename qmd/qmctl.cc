// qmctl: an administrator's check of the audit daemon, over the same
// interface and settings the audit shell uses, so what it reports is what a
// login would meet: the socket from "qmd.socket", the connect time-out from
// "lrpc.connect.timeout" and the operation time-out from "lrpc2.timeout".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "cproperties/cproperties.h"
#include "lrpc2iface.h"
#include "vqm/paths.h"

namespace {

constexpr const char kUsage[] =
    "Usage: qmctl COMMAND [USER]\n"
    "Ask the audit daemon qmd over its local socket.\n"
    "\n"
    "Commands:\n"
    "  ping                   check that qmd answers and show the round-trip time\n"
    "  audit-level USER       the audit level qmd reports for USER\n"
    "  always-permitted USER  whether qmd lets USER always log in (yes or no)\n"
    "\n"
    "Options:\n"
    "  --help                 show this text\n"
    "  --version              show the version\n"
    "\n"
    "The socket is /var/veltraneqm/ followed by \"qmd.socket\" (default audit) from\n"
    "/etc/veltraneqm/veltraneqm.conf; \"lrpc.connect.timeout\" and \"lrpc2.timeout\"\n"
    "bound the waits. Exit status: 0 qmd answered, 1 it did not, 2 usage error.\n";

constexpr const char* kAuditLevelNames[] = {"audit_if_possible", "no_audit", "audit_required",
                                            "use_sysrights"};

int UsageError(const std::string& what) {
  std::fprintf(stderr, "qmctl: %s\nTry 'qmctl --help' for more information.\n", what.c_str());
  return 2;
}

const char* AuditLevelName(int level) {
  return level >= 0 && level < 4 ? kAuditLevelNames[level] : "not_set";
}

std::string SocketPath() {
  CProperties2Ptr props;
  if (newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0) != 0) props.reset();
  return QmdSocketPath(props.get());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("qmctl (VeltraneQM) %s\n", VQM_VERSION_TEXT);
    return 0;
  }
  if (argc < 2) return UsageError("missing command");
  const std::string command = argv[1];
  const bool needsUser = command == "audit-level" || command == "always-permitted";
  if (command != "ping" && !needsUser) return UsageError("unknown command '" + command + "'");
  const int expected = needsUser ? 3 : 2;
  if (argc < expected) return UsageError("'" + command + "' needs a user name");
  if (argc > expected) return UsageError("unexpected argument '" + std::string(argv[expected]) + "'");

  const std::string path = SocketPath();
  LRPC2Interface iface;
  if (!iface.Connect(0)) {
    const char* text = LRPC2ErrorText(iface.lastConnectCode());
    std::fprintf(stderr, "qmctl: cannot connect to qmd at %s: %s (%d)\n", path.c_str(),
                 text ? text : "unknown error", iface.lastConnectCode());
    return 1;
  }
  try {
    if (command == "ping") {
      auto start = std::chrono::steady_clock::now();
      iface.Ping();
      std::chrono::duration<double, std::milli> rtt = std::chrono::steady_clock::now() - start;
      std::printf("qmd at %s answered in %.3f ms\n", path.c_str(), rtt.count());
    } else if (command == "audit-level") {
      std::printf("%s\n", AuditLevelName(iface.GetAuditLevel(argv[2])));
    } else {
      std::printf("%s\n", iface.IsUserAlwaysPermittedLogin(argv[2]) ? "yes" : "no");
    }
  } catch (const LRPC2Exception& e) {
    std::fprintf(stderr, "qmctl: qmd at %s did not answer: %s\n", path.c_str(), e.what());
    return 1;
  }
  return 0;
}
