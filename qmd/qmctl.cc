// qmctl: an administrator's check of the audit daemon, over the same
// protocol library and settings the audit shell uses, so what it reports is what a
// login would meet: the socket from "qmd.socket", the connect time-out from
// "lrpc.connect.timeout" and the operation time-out from "lrpc2.timeout".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cproperties/cproperties.h"
#include "qmctl_config.h"
#include "qmproto/client.h"
#include "qmproto/fields.h"
#include "qmproto/message_table.h"
#include "vqm/paths.h"
#include "vqm/version.h"

namespace {

// --help prints three pieces in order: this command list, kConfigUsage for the config command,
// then kUsageTail.
constexpr const char kUsage[] =
    "Usage: qmctl COMMAND [ARGUMENTS]\n"
    "Ask the audit daemon qmd over its local socket, or read and change a setting.\n"
    "\n"
    "Commands:\n"
    "  ping                   check that qmd answers and show the round-trip time\n"
    "  status                 whether qmd is up, its store, free space, limits and\n"
    "                         open sessions (the details need root)\n"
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

// Indexed by the level number qmd reports; AuditLevelName guards the index.
constexpr const char* kAuditLevelNames[] = {"audit_if_possible", "no_audit", "audit_required",
                                            "use_sysrights"};

int UsageError(const std::string& what) {
  std::fprintf(stderr, "qmctl: %s\nTry 'qmctl --help' for more information.\n", what.c_str());
  return 2;
}

// For example, 2 gives "audit_required", while -1 or 4 gives "not_set".
const char* AuditLevelName(int level) {
  return level >= 0 && level < 4 ? kAuditLevelNames[level] : "not_set";
}

// A configuration file that cannot be read is treated as absent, and ReadClientSettings receives a
// null pointer.
qmproto::ClientSettings Settings() {
  CProperties2Ptr props;
  if (newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0) != 0) props.reset();
  return qmproto::ReadClientSettings(props.get());
}

// Sends `request` and reads one field of the reply with `read`; 0 or the
// failure's code.
template <typename Read>
int Ask(qmproto::Client& client, const qmproto::ClientSettings& settings, qmproto::Builder& request,
        Read read) {
  // If building the request failed, the builder's code is returned without contacting qmd.
  LRPC2MessagePtr msg = request.Finish();
  if (!msg) return request.code();
  int code = 0;
  LRPC2MessagePtr reply = client.Transact(msg.get(), settings.opTimeout, &code);
  // A transport failure is returned before the callback runs, so the caller's output stays at its
  // initial value.
  if (code != 0) return code;
  qmproto::Reader in(reply.get());
  // The reader's code decides the result, so a reply whose field cannot be read counts as a
  // failure even though `read` has already run.
  read(in);
  return in.code();
}

// What the daemon's status reply (QMQueryQmdParameters) holds.
struct Status {
  std::map<std::string, std::string> values;
  std::vector<std::string> sessions;
  bool refused = false;  // the daemon answers it to root only
};

int AskStatus(qmproto::Client& client, const qmproto::ClientSettings& settings, Status* out) {
  constexpr uint16_t kQMQueryQmdParameters = 93;
  LRPC2MessagePtr msg = qmproto::Builder(kQMQueryQmdParameters).Finish();
  int code = 0;
  LRPC2MessagePtr reply = client.Transact(msg.get(), settings.opTimeout, &code);
  if (code != 0) return code;
  uint16_t type = 0;
  LRPC2MsgGetType(reply.get(), &type);
  // A reply of any other type is taken as the daemon declining a non-root caller. This is reported
  // through `refused` with code 0, so status still exits 0.
  if (type != kQMQueryQmdParameters) {
    out->refused = true;
    return 0;
  }
  LRPC2MsgOwnedPair* pairs = nullptr;
  if (int c = LRPC2MsgGetPairList(reply.get(), &pairs); c != 0) return c;
  // The pair list ends at an entry whose key and value are both null. Every "session" pair is kept
  // in order, while any other repeated key keeps its last value.
  for (LRPC2MsgOwnedPair* p = pairs; p->key || p->value; ++p) {
    std::string key = p->key ? p->key : "", value = p->value ? p->value : "";
    if (key == "session")
      out->sessions.push_back(value);
    else
      out->values[key] = value;
  }
  LRPC2MsgFreePairList(pairs, 0);
  return 0;
}

// Divides by 1024 up to PiB. For example, "1536" becomes "1.5 KiB" and "512" becomes "512 B". A
// missing value "?" parses as 0 and prints "0 B".
std::string Size(const std::string& bytes) {
  double v = std::strtod(bytes.c_str(), nullptr);
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

void PrintStatus(const Status& s) {
  if (s.refused) {
    std::printf("(store, limits and sessions are shown to root only)\n");
    return;
  }
  auto get = [&](const char* key) {
    auto it = s.values.find(key);
    return it == s.values.end() ? std::string("?") : it->second;
  };
  const std::string spool = get("spool.status");
  // spool.status codes 0, 1 and 2 have texts; anything else, including "?" for a missing key,
  // shows as unknown.
  const char* spoolText = spool == "0"   ? "accepting data"
                          : spool == "1" ? "refusing data: free space below the minimum"
                          : spool == "2" ? "refusing data: size maximum reached"
                                         : "unknown";
  std::printf("store: %s (%s)\n", get("store").c_str(), Size(get("store.bytes")).c_str());
  std::printf("free space: %s (minimum %s)\n", Size(get("store.free.bytes")).c_str(),
              Size(get("store.min.free.bytes")).c_str());
  // A maximum of "0" is shown as none rather than "0 B".
  std::printf("size maximum: %s\n",
              get("store.max.bytes") == "0" ? "none" : Size(get("store.max.bytes")).c_str());
  std::printf("spool status: %s (%s)\n", spool.c_str(), spoolText);
  std::printf("journal sync: %s\n", get("journal.sync").c_str());
  std::printf("connections: %s (limit %s, %s per user)\n", get("connections").c_str(),
              get("connections.max").c_str(), get("connections.max.per.user").c_str());
  std::printf("frame limit: %s; handshake time-out: %s s\n", Size(get("frame.max.bytes")).c_str(),
              get("handshake.timeout").c_str());
  std::printf("refused: %s connections, %s protocol errors\n", get("refused.connections").c_str(),
              get("protocol.errors").c_str());
  std::printf("open sessions: %zu\n", s.sessions.size());
  for (const std::string& line : s.sessions) std::printf("  %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // --help and --version are recognised only as the first argument. The config command is handed
  // its own argv before the argument-count checks below.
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
  if (command != "ping" && command != "status" && !needsUser)
    return UsageError("unknown command '" + command + "'");
  // Counts the program name and command, plus a user for the two queries. For example, "qmctl
  // audit-level alice" needs argc 3, and any further argument is rejected.
  const int expected = needsUser ? 3 : 2;
  if (argc < expected) return UsageError("'" + command + "' needs a user name");
  if (argc > expected)
    return UsageError("unexpected argument '" + std::string(argv[expected]) + "'");

  const qmproto::ClientSettings settings = Settings();
  const std::string& path = settings.socketPath;
  qmproto::Client client;
  // A connect failure exits 1. For status it also prints "not running" on standard output so the
  // state reads as an answer, not only as an error.
  if (int code = client.Connect(path, settings.connectTimeout, settings.opTimeout); code != 0) {
    const char* text = LRPC2ErrorText(code);
    if (command == "status") std::printf("qmd is not running at %s\n", path.c_str());
    std::fprintf(stderr, "qmctl: cannot connect to qmd at %s: %s (%d)\n", path.c_str(),
                 text ? text : "unknown error", code);
    return 1;
  }
  int code = 0;
  // status pings first to measure the round-trip time, then asks for the daemon's parameters only
  // if the ping succeeded.
  if (command == "ping" || command == "status") {
    qmproto::Builder ping(kMsgQMPing);
    auto start = std::chrono::steady_clock::now();
    // Any reply counts.
    code = Ask(client, settings, ping, [](qmproto::Reader&) {});
    std::chrono::duration<double, std::milli> rtt = std::chrono::steady_clock::now() - start;
    if (code == 0 && command == "ping")
      std::printf("qmd at %s answered in %.3f ms\n", path.c_str(), rtt.count());
    Status status;
    if (code == 0 && command == "status") code = AskStatus(client, settings, &status);
    if (code == 0 && command == "status") {
      std::printf("qmd is running at %s (answered in %.3f ms)\n", path.c_str(), rtt.count());
      PrintStatus(status);
    }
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
  // Any nonzero code, from connecting onward, ends with the failure text on standard error and
  // exit 1, which matches the documented exit statuses.
  if (code != 0) {
    std::fprintf(stderr, "qmctl: qmd at %s did not answer: %s\n", path.c_str(),
                 qmproto::FailureText(code).c_str());
    return 1;
  }
  return 0;
}
