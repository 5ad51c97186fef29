// qmctl: an administrator's check of the audit daemon, over the same
// protocol library and settings the audit shell uses, so what it reports is what a
// login would meet: the socket from "qmd.socket", the connect time-out from
// "lrpc.connect.timeout" and the operation time-out from "lrpc2.timeout".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "cproperties/cproperties.h"
#include "qmproto/client.h"
#include "qmproto/fields.h"
#include "qmproto/message_table.h"
#include "qmctl_config.h"
#include "vqm/paths.h"
#include "vqm/version.h"

namespace {

constexpr const char kUsage[] =
    "Usage: qmctl COMMAND [ARGUMENTS]\n"
    "Ask the audit daemon qmd over its local socket, or read and change a setting.\n"
    "\n"
    "Commands:\n"
    "  ping                   check that qmd answers and show the round-trip time\n"
    "  audit-level USER       the audit level qmd reports for USER\n"
    "  always-permitted USER  whether qmd lets USER always log in (yes or no)\n";

constexpr const char kUsageTail[] =
    "\n"
    "Options:\n"
    "  --help                 show this text\n"
    "  --version              show the version\n"
    "\n"
    "The socket is /var/veltraneqm/ followed by \"qmd.socket\" (default audit) from\n"
    "/etc/veltraneqm/veltraneqm.conf; \"lrpc.connect.timeout\" and \"lrpc2.timeout\"\n"
    "bound the waits. Exit status of the daemon commands: 0 qmd answered, 1 it did\n"
    "not, 2 usage error.\n";

constexpr const char* kAuditLevelNames[] = {"audit_if_possible", "no_audit", "audit_required",
                                            "use_sysrights"};

int UsageError(const std::string& what) {
  std::fprintf(stderr, "qmctl: %s\nTry 'qmctl --help' for more information.\n", what.c_str());
  return 2;
}

const char* AuditLevelName(int level) {
  return level >= 0 && level < 4 ? kAuditLevelNames[level] : "not_set";
}

qmproto::ClientSettings Settings() {
  CProperties2Ptr props;
  if (newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0) != 0) props.reset();
  return qmproto::ReadClientSettings(props.get());
}

// Sends `request` and reads one field of the reply with `read`; 0 or the
// failure's code.
template <typename Read>
int Ask(qmproto::Client& client, const qmproto::ClientSettings& settings,
        qmproto::Builder& request, Read read) {
  LRPC2MessagePtr msg = request.Finish();
  if (!msg) return request.code();
  int code = 0;
  LRPC2MessagePtr reply = client.Transact(msg.get(), settings.opTimeout, &code);
  if (code != 0) return code;
  qmproto::Reader in(reply.get());
  read(in);
  return in.code();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    std::fputs(kConfigUsage, stdout);
    std::fputs(kUsageTail, stdout);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("qmctl (VeltraneQM) %s\n", vqm::kVersion);
    return 0;
  }
  if (argc < 2) return UsageError("missing command");
  const std::string command = argv[1];
  if (command == "config") return RunConfigCommand(argc - 1, argv + 1);
  const bool needsUser = command == "audit-level" || command == "always-permitted";
  if (command != "ping" && !needsUser) return UsageError("unknown command '" + command + "'");
  const int expected = needsUser ? 3 : 2;
  if (argc < expected) return UsageError("'" + command + "' needs a user name");
  if (argc > expected) return UsageError("unexpected argument '" + std::string(argv[expected]) + "'");

  const qmproto::ClientSettings settings = Settings();
  const std::string& path = settings.socketPath;
  qmproto::Client client;
  if (int code = client.Connect(path, settings.connectTimeout, settings.opTimeout); code != 0) {
    const char* text = LRPC2ErrorText(code);
    std::fprintf(stderr, "qmctl: cannot connect to qmd at %s: %s (%d)\n", path.c_str(),
                 text ? text : "unknown error", code);
    return 1;
  }
  int code = 0;
  if (command == "ping") {
    qmproto::Builder ping(kMsgQMPing);
    auto start = std::chrono::steady_clock::now();
    // Any reply counts.
    code = Ask(client, settings, ping, [](qmproto::Reader&) {});
    std::chrono::duration<double, std::milli> rtt = std::chrono::steady_clock::now() - start;
    if (code == 0) std::printf("qmd at %s answered in %.3f ms\n", path.c_str(), rtt.count());
  } else if (command == "audit-level") {
    int32_t level = 0;
    code = Ask(client, settings, qmproto::Builder(kMsgQMGetAuditLevel).String(argv[2]),
               [&](qmproto::Reader& in) { level = in.Int32(); });
    if (code == 0) std::printf("%s\n", AuditLevelName(level));
  } else {
    bool permitted = false;
    code = Ask(client, settings,
               qmproto::Builder(kMsgQMQueryIsUserAlwaysPermittedLogin).String(argv[2]),
               [&](qmproto::Reader& in) { permitted = in.Bool(); });
    if (code == 0) std::printf("%s\n", permitted ? "yes" : "no");
  }
  if (code != 0) {
    std::fprintf(stderr, "qmctl: qmd at %s did not answer: %s\n", path.c_str(),
                 qmproto::FailureText(code).c_str());
    return 1;
  }
  return 0;
}
