// The daemon backend: session lifecycle, data and buffering, outages.
#include "lrpc2be.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "audit_exemption.h"
#include "client/client_context.h"
#include "cproperties/cproperties.h"
#include "io_util.h"
#include "parent_loop.h"
#include "qmproto/message_table.h"
#include "qmproto/session_data.h"
#include "session.h"
#include "vqm/paths.h"
#include "vqmfw/qm_common.h"

namespace {

constexpr int kAuditRequired = 2;
constexpr size_t kBufferSize = 256;
constexpr size_t kMaxHostName = 256;
constexpr const char kNotConnected[] = "Unable to send lrpc2 message, qmd not connected";

// Outage settings are read afresh at each outage, so an administrator can
// let held sessions go on (or change the retries) while they wait.
struct OutageSettings {
  int waitTime = 1;
  int retryCount = 3;
  bool contWithoutQmd = false;
};

OutageSettings ReadOutageSettings() {
  OutageSettings out;
  CProperties2Ptr props;
  if (newPropsFromFile(&props, vqm::paths::kConfigFile, 0, 0) != 0 || !props) return out;
  int code = 0;
  out.waitTime = std::max(0, props->getInt("qmsh.reconnect.qmd.wait.time", 1, &code));
  out.retryCount = std::max(0, props->getInt("qmsh.reconnect.qmd.retry.count", 3, &code));
  out.contWithoutQmd = props->getBool("qmsh.cont.without.qmd", false, &code);
  return out;
}

bool FileExists(const char* path) { return ::access(path, F_OK) == 0; }

bool InteractiveTerminal() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

// A terminal that hung up answers EIO where a descriptor that never was one
// answers ENOTTY.
bool TerminalHungUp() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (!::isatty(fd) && errno == EIO) return true;
  }
  return false;
}

void WriteOut(std::string_view text) { write_all(STDOUT_FILENO, text); }

// One byte from standard input, waiting for it even when the relay left the
// descriptor non-blocking. False at end of file or on an error.
bool ReadOneByte(char* c) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, c, 1);
    if (n == 1) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
  }
}

void DiscardPendingInput() { ::tcflush(STDIN_FILENO, TCIFLUSH); }

std::string UserName() { return HaveSession() ? CurrentSession().userName : std::string(); }

std::string StdinTtyName() {
  const char* name = ::isatty(STDIN_FILENO) ? ::ttyname(STDIN_FILENO) : nullptr;
  return name ? name : "";
}

// The text before the first blank of `value`; nothing without a blank.
std::string FirstWord(const char* value) {
  if (!value) return "";
  const char* blank = std::strchr(value, ' ');
  return blank ? std::string(value, blank) : std::string();
}

// Where the session comes from: the login record of its terminal, else the
// ssh variables and REMOTEHOST, completed by a name lookup either way.
void FindRemoteHost(std::string* host, std::string* ip) {
  host->clear();
  ip->clear();
  std::string tty = StdinTtyName();
  if (!tty.empty()) {
    std::string last = tty.substr(tty.rfind('/') + 1);
    pid_t self = ::getpid();
    pid_t sid = ::getsid(0);
    ::setutent();
    while (const utmp* u = ::getutent()) {
      if (u->ut_type != LOGIN_PROCESS && u->ut_type != USER_PROCESS) continue;
      std::string line(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
      bool match = line == last || line == "pts/" + last || line == tty || u->ut_pid == self ||
                   u->ut_session == sid;
      size_t hostLength = strnlen(u->ut_host, sizeof u->ut_host);
      if (match && hostLength > 0) {
        host->assign(u->ut_host, std::min(hostLength, kMaxHostName));
        break;
      }
    }
    ::endutent();
  }
  if (host->empty() && ip->empty()) {
    *ip = FirstWord(std::getenv("SSH_CLIENT"));
    if (ip->empty()) *ip = FirstWord(std::getenv("SSH_CONNECTION"));
    if (const char* remote = std::getenv("REMOTEHOST")) *host = remote;
  }
  if (host->empty() && !ip->empty()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (::inet_aton(ip->c_str(), &sa.sin_addr)) {
      char name[NI_MAXHOST];
      if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                        NI_NAMEREQD) == 0)
        *host = name;
    }
  } else if (!host->empty() && ip->empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host->c_str(), nullptr, &hints, &res) == 0 && res) {
      char text[INET_ADDRSTRLEN];
      auto* in = reinterpret_cast<sockaddr_in*>(res->ai_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) *ip = text;
    }
    if (res) ::freeaddrinfo(res);
  }
}

const char* HoldReasonText(int reason) {
  switch (reason) {
    case HOLD_DISK_SPACE: return "Quillmark run out of the disk space for spooling audit data. ";
    case HOLD_SPOOL_LIMIT:
      return "Quillmark's spooling is growing too big. The size reached upper limit. ";
    case HOLD_NO_MEMORY: return "Quillmark ran out of internal memory. ";
    default: return "";
  }
}

constexpr const char kStoppedByAdministrator[] =
    "\r\nThe terminal session requires auditing and cannot continue because the administrator "
    "has stopped the auditing service on this computer.  You can type 'q' to log out or 'r' to "
    "try to resume this session after restarting the auditing service. If resuming the session "
    "fails, contact the administrator to restart the auditing service, then log back on.\r\n";
constexpr const char kStoppedUnexpectedly[] =
    "\r\nThe terminal session requires auditing and cannot continue because the auditing service "
    "was stopped unexpectedly and could not be automatically started.  You can type 'q' to log "
    "out or 'r' to try resume this session. If resuming the session fails, contact the "
    "administrator to check whether the auditing service can be started. Please contact "
    "Veltrane Technical Support if the service cannot be restarted.\r\n";

bool HasLineEnd(const char* data, size_t length) {
  return std::any_of(data, data + length, [](char c) { return c == '\r' || c == '\n' || c == 27; });
}

int WireTypeOf(int streamId) { return streamId == BE_DATA ? 0 : streamId == BE_DATA_IN ? 1 : 2; }

// The first failure of a series of sends; the later sends are still made,
// so every piece either arrives or is counted as lost.
struct FirstFailure {
  int result = 0;
  void operator()(int r) {
    if (result == 0) result = r;
  }
};

}  // namespace

// --- Hold prompt -------------------------------------------------------------

namespace {
// The terminal hung up or closed: nobody is left to decide, and a hold would
// wait for a key that never comes. The session ends as if the user quit.
int TerminalGone() {
  QLog(SL_DEBUG, "The terminal of the held session is gone; the session ends.");
  return HOLD_TERMINATE;
}
}  // namespace

int HoldPrompt(int reason) {
  if (InteractiveTerminal()) {
    std::string text = "\r\nThe terminal session requires auditing and cannot continue because ";
    text += HoldReasonText(reason);
    text +=
        "You can type 'q' to log out or 'r' to try to resume this session after freeing some "
        "disk space. If resuming the session fails, contact the administrator to free some disk "
        "space, then try again.\r\n";
    WriteOut(text);
  }
  return ReadHoldKey();
}

int ReadHoldKey() {
  if (!InteractiveTerminal()) {
    if (TerminalHungUp()) return TerminalGone();
    ::sleep(1);
    return HOLD_RESUME;
  }
  int answer = HOLD_NO_DECISION;
  char c = 0;
  bool got = ReadOneByte(&c);
  DiscardPendingInput();
  if (!got) return TerminalGone();
  if (c == 'r') {
    WriteOut("This session is trying to resume.\r\n");
    answer = HOLD_RESUME;
  } else if (c == 'q') {
    WriteOut("Confirm to terminate this session? [y/n]\r\n");
    got = ReadOneByte(&c);
    DiscardPendingInput();
    if (got && c == 'y') {
      QLog(SL_DEBUG, "User confirmed to terminate the session.");
      WriteOut("This session is terminating.\r\n");
      answer = HOLD_TERMINATE;
    }
  }
  ::sleep(1);
  DiscardPendingInput();
  return answer;
}

void KillSubshell() {
  if (HaveSession()) {
    Session& s = CurrentSession();
    // A reaped child's pid may already belong to another process.
    if (s.childPid > 0 && !s.childReaped) {
      if (::kill(s.childPid, SIGKILL) == 0) {
        QLog(SL_DEBUG, "subshell is killed successfully");
      } else {
        int err = errno;
        QLog(SL_DEBUG,
             "Cannot kill audited session after user chose to kill session. User might need to "
             "kill process id (%d) manually. Error: %s (%d)",
             static_cast<int>(s.childPid), std::strerror(err), err);
      }
    }
  }
  SetSubshellKilled();
}

// --- Lifecycle ---------------------------------------------------------------

LRPC2Backend::LRPC2Backend() {
  connected_ = iface_.Connect(0);
  if (!connected_) QLog(SL_DEBUG, "Initial connect failed, will retry on open");
  lossAtError_ = true;
  noDaemonAtInfo_ = true;
}

LRPC2Backend::~LRPC2Backend() {
  // Data still on its way goes out and is answered: ending without
  // EndSession must not lose what SendData already took.
  if (connected_ && !queue_.empty()) DrainReplies();
}

void LRPC2Backend::ShareConnection(bool share) {
  if (share) {
    if (lent_ || !connected_ || !queue_.empty() || iface_.sessionStarted() ||
        !KeepingDaemonConnection())
      return;
    LRPC2ConnectionPtr connection = iface_.DetachConnection();
    if (!connection) return;
    ReturnDaemonConnection(iface_.socketPath(), std::move(connection));
    connected_ = false;
    lent_ = true;
    return;
  }
  if (!lent_) return;
  lent_ = false;
  if (LRPC2ConnectionPtr connection = TakeKeptDaemonConnection(iface_.socketPath())) {
    iface_.AttachConnection(std::move(connection));
    connected_ = true;
  }
}

void LRPC2Backend::DropConnection() {
  iface_.Disconnect();
  connected_ = false;
  posted_ = 0;
}

void LRPC2Backend::EnsureConnected() {
  if (connected_) return;
  if (!iface_.Connect(0)) return;
  if (iface_.sessionStarted()) {
    try {
      while (HoldIfRequired(
          iface_.ResumeSession(StdinTtyName(), sessionId_, static_cast<int32_t>(::getpid())))) {
      }
    } catch (const LRPC2Exception&) {
      // Not resumed: stay disconnected so the next operation tries again.
      return;
    }
  }
  connected_ = true;
  lossAtError_ = true;
  noDaemonAtInfo_ = true;
}

int LRPC2Backend::Open(int sessionId, const std::string& tty, const std::string& loginTty,
                       const std::string&, int argc, char** argv, char** envp) {
  sessionId_ = sessionId;
  environment_.clear();
  for (char** e = envp; e && *e; ++e) environment_.emplace_back(*e);
  std::string user = UserName();

  if (!connected_) {
    connected_ = iface_.Connect(0);
    if (connected_) {
      lossAtError_ = true;
      noDaemonAtInfo_ = true;
    } else if (!iface_.timedOut()) {
      QLog(SL_INFO,
           "Quillmark has not been able to establish communication with the Quillmark daemon.");
      Reconnect(true);
    } else {
      QLog(SL_WARNING,
           "Quillmark was unable to establish communication with the Quillmark daemon due to a "
           "timeout.");
      if (IsAlwaysAllowedUser(user)) {
        std::string notice =
            "Quillmark was unable to establish communication with the Quillmark daemon due to a "
            "timeout. This session will not be audited.\n";
        write_all(STDERR_FILENO, notice);
      }
    }
    if (!connected_) {
      QLog(SL_DEBUG,
           "Still not able to connect to the Quillmark daemon, skipping for root, failing for "
           "non-root");
      if (IsAlwaysAllowedUser(user)) {
        QLog(SL_DEBUG,
             "Unable to connect to the Quillmark daemon. This user (%s) is allowed to continue.",
             user.c_str());
        return BE_OPEN_SKIP;
      }
      QLog(SL_DEBUG, "Unable to connect to the Quillmark daemon. This user (%s) cannot continue.",
           user.c_str());
      return BE_OPEN_NO_COMM;
    }
  }

  LRPC2SessionStart start;
  start.pid = static_cast<int32_t>(::getpid());
  start.ppid = static_cast<int32_t>(::getppid());
  start.shellPid = sessionId;
  start.pgid = sessionId;
  start.user = user;
  start.tty = tty;
  start.slaveTty = loginTty;
  FindRemoteHost(&start.hostname, &start.remoteIp);
  if (start.hostname.empty() && start.remoteIp.empty()) start.hostname = "N/A";
  for (int i = 0; i < argc && argv && argv[i]; ++i) start.args.emplace_back(argv[i]);

  try {
    int status = 0;
    bool audit = iface_.StartSession(start, &status);
    if (status == 1) return BE_OPEN_DISK_FULL;
    if (status == 2) return BE_OPEN_SPOOL_LIMIT;
    if (status != 0) {
      QLog(SL_ERROR,
           "Quillmark got a unexpected reply from Quillmark Daemon when trying to start a "
           "session.");
      return BE_OPEN_NO_COMM;
    }
    if (!audit) return BE_OPEN_SKIP;
    bufferingEnabled_ = HaveSession() ? CurrentSession().GetBool("qmsh.buffer.enable", true) : true;
    QLog(SL_DEBUG, "qmsh's buffer is %s", bufferingEnabled_ ? "enabled" : "disabled");
    return BE_OPEN_AUDIT;
  } catch (const LRPC2Exception& e) {
    QLog(SL_ERROR,
         "Quillmark was unable to send a start session message to the Quillmark daemon.  The "
         "error returned was: %s. Root users will be allowed to continue (but will not be "
         "audited); non-root users will not be allowed to log in.",
         e.what());
    if (IsAlwaysAllowedUser(user)) {
      QLog(SL_DEBUG,
           "Quillmark was unable to send start session message to the Quillmark daemon. This "
           "user (%s) is allowed to continue.",
           user.c_str());
      return BE_OPEN_SKIP;
    }
    QLog(SL_DEBUG,
         "Quillmark was unable to send start session message to the Quillmark daemon. This user "
         "(%s) cannot continue.",
         user.c_str());
    return BE_OPEN_NO_COMM;
  }
}

// The end, ping, window-size and process-group messages share one failure
// path: restore the connection (with resume), try once more, else give the
// message up; each with texts of its own.
struct ControlTexts {
  const char* attempt;         // the first failure, before reconnecting
  const char* notReconnected;  // no connection again
  const char* afterReconnect;  // the try on the new connection failed
};

namespace {

constexpr ControlTexts kEndTexts{
    "Quillmark was unable to end of session, error: %s.  Quillmark daemon may be "
    "unavailable or offline.  Attempting to reconnect.",
    "Unable to reconnect: %s. This session may show as InProgress indefinetly",
    "Unable to send end session id after a reconnect: %s. This session may show as "
    "InProgress  indefinetly."};
constexpr ControlTexts kPingTexts{
    "Quillmark was unable to ping qmd, error: %s.  Quillmark daemon may be unavailable or "
    "offline.  Attempting to reconnect.",
    "Unable to reconnect: %s.  This session may show as disconnected.",
    "Unable to ping data after a reconnect: %s.  This session may show as disconnected. "};
constexpr ControlTexts kWindowSizeTexts{
    "Quillmark was unable to send window size change, error: %s.  Quillmark daemon may be "
    "unavailable or offline.  Attempting to reconnect.",
    "Unable to reconnect: %s", "Unable to send window size change after a reconnect: %s"};
constexpr ControlTexts kPgidTexts{
    "Quillmark was unable to send process session id, error: %s.  Quillmark daemon may be "
    "unavailable or offline.  Attempting to reconnect.",
    "Unable to reconnect: %s", "Unable to send process session id after a reconnect: %s"};

}  // namespace

const ControlTexts* LRPC2Backend::TextsOf(Kind kind) {
  switch (kind) {
    case Kind::kWindowSize: return &kWindowSizeTexts;
    case Kind::kPgid: return &kPgidTexts;
    case Kind::kData: break;
  }
  return nullptr;
}

uint16_t LRPC2Backend::RequestTypeOf(Kind kind) {
  switch (kind) {
    case Kind::kWindowSize: return kMsgQMSessionWSizeChange2;
    case Kind::kPgid: return kMsgQMSessionPGID;
    case Kind::kData: break;
  }
  return kMsgQMSessionData2;
}

template <typename Again>
int LRPC2Backend::RetryAfterReconnect(const std::string& error, const ControlTexts& texts,
                                      Again again) {
  if (!connected_) {
    QLog(SL_ERROR, texts.notReconnected, error.c_str());
    DropConnection();
    return 2;
  }
  try {
    again();
    return 0;
  } catch (const LRPC2Exception& e) {
    QLog(SL_ERROR, texts.afterReconnect, e.what());
    DropConnection();
    return 2;
  }
}

template <typename Again>
int LRPC2Backend::ReconnectAndRetry(const LRPC2Exception& error, const ControlTexts& texts,
                                    Again again) {
  QLog(SL_DEBUG, texts.attempt, error.what());
  DropConnection();
  EnsureConnected();
  return RetryAfterReconnect(error.what(), texts, again);
}

int LRPC2Backend::EndSession() {
  try {
    EnsureConnected();
    Flush();
    if (!connected_) return 0;
    // Without a session the daemon has nothing to settle: its answer is not
    // awaited, so a shell that steps aside starts at once.
    if (iface_.sessionStarted())
      iface_.EndSession();
    else
      iface_.PostEnd();
    DropConnection();
    return 0;
  } catch (const LRPC2Exception& e) {
    return ReconnectAndRetry(e, kEndTexts, [this] {
      iface_.EndSession();
      DropConnection();
    });
  }
}

int LRPC2Backend::Ping() {
  // Every answer outstanding is taken first: the ping's own answer is read
  // in turn.
  DrainReplies();
  EnsureConnected();
  if (!connected_) return 2;
  try {
    iface_.Ping();
    return 0;
  } catch (const LRPC2Exception& e) {
    return PingOutage(e.what());
  }
}

int LRPC2Backend::GetAuditLevel(const std::string& user) {
  DrainReplies();
  EnsureConnected();
  if (!connected_) return 0;
  try {
    return iface_.GetAuditLevel(user);
  } catch (const LRPC2Exception& e) {
    QLog(SL_DEBUG,
         "Quillmark was unable to get audit level of %s, error: %s.  Quillmark daemon may be "
         "unavailable or offline.",
         user.c_str(), e.what());
    return 0;
  }
}

bool LRPC2Backend::IsUserAlwaysPermittedLogin(const std::string& user) {
  DrainReplies();
  EnsureConnected();
  if (!connected_) return false;
  try {
    return iface_.IsUserAlwaysPermittedLogin(user);
  } catch (const LRPC2Exception& e) {
    QLog(SL_DEBUG,
         "Quillmark was unable to get the information whether %s is always permitted login, "
         "error: %s.  Quillmark daemon may be unavailable or offline.",
         user.c_str(), e.what());
    return false;
  }
}

std::optional<std::string> LRPC2Backend::GetSessionIdentifier() {
  return iface_.GetSessionIdentifier();
}

// --- Data ----------------------------------------------------------------------

int LRPC2Backend::SendData(int streamId, const char* data, size_t length) {
  switch (streamId) {
    case BE_WINSIZE: return SendWindowSize(data, length);
    case BE_PGID: return SendPgid(length);
    case BE_DATA:
    case BE_DATA_IN:
    case BE_DATA_ERR: return SendStreamData(streamId, data, length);
    default: return 2;
  }
}

int LRPC2Backend::SendWindowSize(const char* data, size_t length) {
  if (!data || length < sizeof(winsize)) return 2;
  Outgoing m;
  m.kind = Kind::kWindowSize;
  std::memcpy(&m.window, data, sizeof m.window);
  return SendQueuedControl(std::move(m));
}

int LRPC2Backend::SendPgid(size_t pgid) {
  Outgoing m;
  m.kind = Kind::kPgid;
  m.pgid = static_cast<int32_t>(pgid);
  return SendQueuedControl(std::move(m));
}

bool LRPC2Backend::HasBufferedData() { return input_.length > 0 || output_.length > 0; }

int LRPC2Backend::SendBuffer(Buffer& buffer, int wireType, const char* failure) {
  if (buffer.length == 0) return 0;
  int r = SendFragmented(buffer.bytes.data(), buffer.length, wireType);
  // Sent, or given up and counted as lost by the outage handling: either
  // way the bytes must not go out again later, out of order.
  buffer.length = 0;
  if (r != 0) QLog(SL_ERROR, "%s", failure);
  return r;
}

namespace {
constexpr const char kStdinFailure[] = "Error in sending buffered stdin data.\n";
constexpr const char kStdoutFailure[] = "Error in sending buffered stdout data.\n";
// Buffered data is output or typed input.
const char* TypeFailure(int streamId) {
  return streamId == BE_DATA_IN ? "Error in sending buffered data for type 2.\n"
                                : "Error in sending buffered data for type 1.\n";
}
}  // namespace

int LRPC2Backend::FlushBuffers() {
  FirstFailure failed;
  failed(SendBuffer(input_, 1, kStdinFailure));
  failed(SendBuffer(output_, 0, TypeFailure(BE_DATA)));
  return failed.result;
}

int LRPC2Backend::PostBuffered() { return FlushBuffers(); }

int LRPC2Backend::Flush() {
  FirstFailure failed;
  failed(FlushBuffers());
  failed(DrainReplies());
  return failed.result;
}

int LRPC2Backend::SendStreamData(int streamId, const char* data, size_t length) {
  int wire = WireTypeOf(streamId);
  if (!bufferingEnabled_) return SendFragmented(data, length, wire);
  FirstFailure failed;
  if (streamId == BE_DATA_ERR) {
    failed(FlushBuffers());
    failed(SendFragmented(data, length, wire));
    return failed.result;
  }
  bool isInput = streamId == BE_DATA_IN;
  Buffer& buf = isInput ? input_ : output_;
  // Output that is already buffered happened before this input.
  if (isInput && input_.length == 0) failed(SendBuffer(output_, 0, kStdoutFailure));
  if (buf.length + length <= kBufferSize) {
    if (length == 0) return failed.result;
    std::memcpy(buf.bytes.data() + buf.length, data, length);
    buf.length += length;
    if (!HasLineEnd(data, length)) return failed.result;
    if (!isInput) failed(SendBuffer(input_, 1, kStdinFailure));
    failed(SendBuffer(buf, wire, TypeFailure(streamId)));
    return failed.result;
  }
  // Too big for the buffer: what is pending goes first, input before output,
  // then the new data on its own, without a copy.
  if (!isInput) failed(SendBuffer(input_, 1, kStdinFailure));
  failed(SendBuffer(buf, wire, kStdinFailure));
  failed(SendFragmented(data, length, wire));
  return failed.result;
}

int LRPC2Backend::SendFragmented(const char* data, size_t length, int wireType) {
  if (wireType != 1) return SendRecord(data, length, wireType);
  bool multi = HaveSession() ? CurrentSession().GetBool("qmsh.buffer.multi.fragment", true) : true;
  if (!multi) return SendRecord(data, length, wireType);
  QLog(SL_DEBUG, "Sending stdin data\n");
  if (length < 1) return 0;
  // A piece that cannot be sent is counted as lost by the outage handling;
  // the pieces after it are still tried.
  FirstFailure failed;
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (data[i] != '\r') continue;
    int r = SendRecord(data + start, i + 1 - start, 1);
    if (r != 0)
      QLog(SL_DEBUG, "Error in sending %d bytes of stdin data: %d\n", static_cast<int>(i), r);
    else
      QLog(SL_DEBUG, "Sent %d of %d bytes of stdin data.\n", static_cast<int>(i),
           static_cast<int>(length));
    failed(r);
    start = i + 1;
  }
  if (start == length) return failed.result;
  QLog(SL_DEBUG, "Send last %d of %d bytes of stdin data.\n", static_cast<int>(length - start),
       static_cast<int>(length));
  failed(SendRecord(data + start, length - start, 1));
  return failed.result;
}

int LRPC2Backend::SendRecord(const char* data, size_t length, int wireType) {
  FirstFailure failed;
  if (!connected_) EnsureConnected();
  // Output too large for the buffer comes in bursts (a command printing a
  // file): what comes before the last such piece went out joins it, one
  // larger message instead of many. Typed lines and the output buffer's
  // lines keep their own messages. A message sent before (and queued again
  // after a reconnect) keeps what it had.
  const bool bulk = wireType == 0 && data && length > kBufferSize;
  Outgoing* last = queue_.size() > posted_ ? &queue_.back() : nullptr;
  if (bulk && last && last->bulk && !last->framed && last->size() + length <= kMergeLimit) {
    last->frame.append(data, length);
    // Nothing more can go out before the burst ends.
    if (connected_) return failed.result;
  } else {
    Outgoing m;
    m.sequence = iface_.TakeSequence();
    m.wireType = wireType;
    m.bulk = bulk;
    m.absent = data == nullptr;
    // A burst's message grows in place up to its limit, in a buffer an
    // earlier burst gave back when there is one.
    if (bulk && !spareFrames_.empty()) {
      m.frame = std::move(spareFrames_.back());
      spareFrames_.pop_back();
    } else if (bulk) {
      m.frame.reserve(qmproto::kSessionDataHead + kMergeLimit + qmproto::kSessionDataTail);
    }
    if (data) {
      m.frame.assign(qmproto::kSessionDataHead, '\0');
      m.frame.append(data, length);
    }
    queue_.push_back(std::move(m));
  }
  if (!connected_) {
    failed(Outage(kNotConnected, false));
    return failed.result;
  }
  // Answers that arrived meanwhile are taken first: a refusal among them is
  // decided before more data goes out.
  failed(TakeReplies());
  failed(PostQueued(Post::kReady));
  // Bounded: while too much waits behind a full window, the oldest answer
  // is awaited (each wait bounded by the operation time-out).
  while (connected_ && posted_ > 0 && UnpostedBytes() > kMergeLimit) failed(TakeOldest(true));
  return failed.result;
}

int LRPC2Backend::SendQueuedControl(Outgoing m) {
  EnsureConnected();
  // Without the daemon the message is given up at once: it holds nobody.
  if (!connected_) return 2;
  // Sent again (after a refusal or a reconnect) under the same number.
  if (m.kind == Kind::kWindowSize) m.sequence = iface_.TakeSequence();
  queue_.push_back(std::move(m));
  FirstFailure failed;
  failed(TakeReplies());
  failed(PostQueued(Post::kReady));
  return failed.result;
}

size_t LRPC2Backend::UnpostedBytes() const {
  size_t n = 0;
  for (size_t i = posted_; i < queue_.size(); ++i) n += queue_[i].size();
  return n;
}

size_t LRPC2Backend::Outgoing::size() const { return data().size(); }

std::span<const char> LRPC2Backend::Outgoing::data() const {
  if (frame.empty()) return {};
  const size_t tail = framed ? qmproto::kSessionDataTail : 0;
  return std::span<const char>(frame).subspan(qmproto::kSessionDataHead,
                                              frame.size() - qmproto::kSessionDataHead - tail);
}

LRPC2Backend::Outgoing LRPC2Backend::PopOldest() {
  Outgoing m = std::move(queue_.front());
  queue_.pop_front();
  --posted_;
  return m;
}

void LRPC2Backend::Recycle(Outgoing& m) {
  // As many as can be on their way, and one being filled.
  if (m.bulk && spareFrames_.size() <= kWindow) spareFrames_.push_back(std::move(m.frame));
}

int LRPC2Backend::ReplyFd() { return connected_ && posted_ > 0 ? iface_.fd() : -1; }

int LRPC2Backend::TakeReplies() {
  FirstFailure failed;
  while (connected_ && posted_ > 0) {
    int r = TakeOldest(false);
    if (r == kNotYet) break;
    failed(r);
  }
  return failed.result;
}

int LRPC2Backend::DrainReplies() {
  FirstFailure failed;
  while (connected_ && !queue_.empty())
    failed(posted_ > 0 ? TakeOldest(true) : PostQueued(Post::kAll));
  return failed.result;
}

bool LRPC2Backend::HasQueuedData() { return connected_ && queue_.size() > posted_; }

int LRPC2Backend::SendQueuedData() {
  FirstFailure failed;
  failed(PostQueued(Post::kAll));
  // A full window still holds some back: the oldest answer makes room.
  while (connected_ && posted_ > 0 && queue_.size() > posted_) {
    failed(TakeOldest(true));
    failed(PostQueued(Post::kAll));
  }
  return failed.result;
}

int LRPC2Backend::PostQueued(Post which) {
  // A challenged connection takes one request at a time: the answer to a
  // challenge must not be mistaken for the next request, nor the reverse.
  const size_t window = iface_.challenged() ? 1 : kWindow;
  while (connected_ && posted_ < queue_.size() && posted_ < window) {
    Outgoing& m = queue_[posted_];
    // The last burst of output may still grow; it goes out when the relay
    // has nothing else to do (SendQueuedData) or when more is due behind it.
    if (which == Post::kReady && posted_ + 1 == queue_.size() && m.bulk && !m.framed) break;
    try {
      if (m.kind == Kind::kWindowSize) {
        iface_.PostWindowSize(m.window.ws_row, m.window.ws_col, m.window.ws_xpixel,
                              m.window.ws_ypixel, m.sequence);
      } else if (m.kind == Kind::kPgid) {
        iface_.PostPgid(m.pgid);
      } else if (m.absent) {
        iface_.PostSessionData(std::span<const char>(), m.wireType, m.sequence);
      } else {
        if (!m.framed) {
          const size_t length = m.frame.size() - qmproto::kSessionDataHead;
          qmproto::WriteSessionDataHead(
              std::span<char, qmproto::kSessionDataHead>(m.frame.data(), qmproto::kSessionDataHead),
              m.wireType, static_cast<uint32_t>(length));
          m.frame.resize(m.frame.size() + qmproto::kSessionDataTail);
          qmproto::WriteSessionDataTail(
              std::span<char, qmproto::kSessionDataTail>(
                  m.frame.data() + m.frame.size() - qmproto::kSessionDataTail,
                  qmproto::kSessionDataTail),
              m.sequence);
          m.framed = true;
        }
        iface_.PostFrame(m.frame);
      }
    } catch (const LRPC2Exception& e) {
      if (which != Post::kAfterReconnect) return Outage(e.what(), iface_.timedOut());
      // Once more on a fresh connection: what still fails is given up.
      for (const Outgoing& lost : queue_) {
        if (const ControlTexts* texts = TextsOf(lost.kind)) {
          QLog(SL_ERROR, texts->afterReconnect, e.what());
          continue;
        }
        QLog(lossAtError_ ? SL_ERROR : SL_DEBUG,
             "Unable to send session data after a reconnect: %s. %d bytes of session data lost.",
             e.what(), static_cast<int>(lost.size()));
        lossAtError_ = false;
      }
      queue_.clear();
      DropConnection();
      return 2;
    }
    ++posted_;
  }
  return 0;
}

int LRPC2Backend::TakeOldest(bool wait) {
  std::optional<int32_t> status;
  try {
    status = iface_.TakeStatus(RequestTypeOf(queue_.front().kind), wait);
  } catch (const LRPC2Exception& e) {
    return Outage(e.what(), iface_.timedOut());
  }
  if (!status) return kNotYet;
  if (*status != 0) return Refused(*status);
  Outgoing done = PopOldest();
  Recycle(done);
  return PostQueued(Post::kReady);
}

int LRPC2Backend::Refused(int32_t status) {
  // The answers to what was sent behind the refused message are read first,
  // so the hold decision is made with nothing on the way, and whatever is
  // sent again goes out before everything that followed it.
  std::deque<Outgoing> refused;
  refused.push_back(PopOldest());
  auto requeue = [&] {
    while (!refused.empty()) {
      queue_.push_front(std::move(refused.back()));
      refused.pop_back();
    }
  };
  while (posted_ > 0) {
    std::optional<int32_t> next;
    try {
      next = iface_.TakeStatus(RequestTypeOf(queue_.front().kind), true);
    } catch (const LRPC2Exception& e) {
      posted_ += refused.size();
      requeue();
      return Outage(e.what(), iface_.timedOut());
    }
    Outgoing m = PopOldest();
    if (*next != 0) {
      refused.push_back(std::move(m));
    } else {
      Recycle(m);
    }
  }
  if (HoldIfRequired(status)) {
    // The user resumed: the refused messages go out again, in order, under
    // the numbers they were first sent with.
    requeue();
    return PostQueued(Post::kAll);
  }
  // The daemon took the messages but not their data, and nobody holds. A
  // window size the daemon would not take is no loss of session data.
  for (const Outgoing& m : refused) {
    if (m.kind != Kind::kData) continue;
    QLog(SL_DEBUG,
         "Quillmark daemon refused session data (status %d). %d bytes of session data lost.",
         status, static_cast<int>(m.size()));
  }
  return PostQueued(Post::kReady);
}

// --- Outages -------------------------------------------------------------------

int LRPC2Backend::LoseData(const std::string& error, size_t length) {
  QLog(lossAtError_ ? SL_ERROR : SL_DEBUG,
       "Unable to reconnect: %s. %d bytes of session data lost.", error.c_str(),
       static_cast<int>(length));
  DropConnection();
  lossAtError_ = false;
  return 2;
}

void LRPC2Backend::LoseOne(const std::string& error, const Outgoing& m) {
  if (const ControlTexts* texts = TextsOf(m.kind)) {
    QLog(SL_ERROR, texts->notReconnected, error.c_str());
    DropConnection();
    return;
  }
  LoseData(error, m.size());
}

int LRPC2Backend::LoseQueued(const std::string& error) {
  for (const Outgoing& m : queue_) LoseOne(error, m);
  queue_.clear();
  DropConnection();
  return 2;
}

int LRPC2Backend::Outage(const std::string& error, bool timedOut) {
  if (const ControlTexts* texts = queue_.empty() ? nullptr : TextsOf(queue_.front().kind))
    QLog(SL_DEBUG, texts->attempt, error.c_str());
  else
    QLog(SL_DEBUG,
         "Quillmark was unable to send session data, error: %s.  Quillmark daemon may be "
         "unavailable or offline.  Attempting to reconnect.",
         error.c_str());
  OutageSettings settings = ReadOutageSettings();
  if (connected_) {
    // The connection that was up failed. Sending again over it would fail
    // the same way and lose the data; everything unanswered starts over on
    // a new connection (with resume). A daemon that stopped answering is not
    // given a second time-out for the piece it left unanswered unless the
    // session must be held.
    DropConnection();
    if (timedOut && MayContinueUnaudited()) {
      LoseOne(error, queue_.front());
      queue_.pop_front();
      if (queue_.empty()) return 2;
    }
  }
  while (!connected_) {
    if (SubshellKilled()) return LoseQueued(error);
    if (iface_.timedOut()) {
      QLog(SL_INFO,
           "Quillmark daemon is not responsive, trying to reconnect to qmd with time out.");
      iface_.ClearTimedOut();
      if (Reconnect(true) != 0)
        QLog(SL_ERROR,
             "Quillmark daemon is not responsive and cannot be connected automatically. Audit is "
             "STOPPED. Please restart qmd.");
      else
        QLog(SL_DEBUG, "Quillmark has connected to Quillmark daemon successfully.");
    } else {
      QLog(noDaemonAtInfo_ ? SL_INFO : SL_DEBUG,
           "Quillmark has not been able to establish communication with the Quillmark daemon.");
      Reconnect(false);
      noDaemonAtInfo_ = false;
    }
    bool marker = FileExists(vqm::paths::kContinueWithoutQmd);
    if (connected_) break;
    if (settings.contWithoutQmd || marker || MayContinueUnaudited()) {
      QLog(SL_DEBUG, "The session is allowed to continue. Config(%d), setting(%d)",
           settings.contWithoutQmd ? 1 : 0, marker ? 0 : -1);
      return LoseQueued(error);
    }
    if (InteractiveTerminal())
      WriteOut(FileExists(vqm::paths::kNoAutostart) ? kStoppedByAdministrator
                                                    : kStoppedUnexpectedly);
    if (ReadHoldKey() == HOLD_TERMINATE) {
      QLog(SL_DEBUG, "User chose to quit the session when waiting to send data.");
      KillSubshell();
    }
    settings = ReadOutageSettings();
  }
  return PostQueued(Post::kAfterReconnect);
}

int LRPC2Backend::PingOutage(const std::string& error) {
  QLog(SL_DEBUG, kPingTexts.attempt, error.c_str());
  if (iface_.timedOut()) {
    QLog(SL_INFO, "Quillmark daemon is not responsive, trying to reconnect to qmd with time out.");
    iface_.ClearTimedOut();
    // A daemon that stopped answering gets a fresh connection, not the one
    // its answer is still pending on.
    DropConnection();
    if (Reconnect(true) != 0)
      QLog(SL_ERROR,
           "Quillmark daemon is not responsive and cannot be connected automatically. Audit is "
           "STOPPED. Please restart qmd.");
    else
      QLog(SL_DEBUG, "Quillmark has connected to Quillmark daemon successfully.");
  } else {
    DropConnection();
    EnsureConnected();
  }
  return RetryAfterReconnect(error, kPingTexts, [this] { iface_.Ping(); });
}

int LRPC2Backend::Reconnect(bool withRetries) {
  int wait = 0;
  int count = 0;
  if (withRetries) {
    OutageSettings settings = ReadOutageSettings();
    wait = settings.waitTime;
    count = settings.retryCount;
    QLog(SL_DEBUG,
         "Quillmark will establish a connection with Quillmark daemon.Try again after %d seconds. "
         "There are %d chances to retry.",
         wait, count);
  }
  for (;;) {
    EnsureConnected();
    if (connected_) {
      QLog(SL_DEBUG, "Quillmark has established a connection with Quillmark daemon successfully.");
      break;
    }
    if (withRetries)
      QLog(SL_DEBUG,
           "Quillmark has not established a connection with Quillmark daemon.Try again after %d "
           "seconds.",
           wait);
    if (count == 1) {
      QLog(SL_INFO, "Quillmark was unable to connect the Quillmark daemon");
      break;
    }
    --count;
    if (wait > 0) ::sleep(static_cast<unsigned>(wait));
    if (count < 1) break;
    if (withRetries)
      QLog(SL_DEBUG,
           "Quillmark will establish a connection with Quillmark daemon.Try again after %d "
           "seconds. There are %d chances to retry.",
           wait, count);
  }
  if (connected_) return 0;
  return iface_.timedOut() ? 2 : 1;
}

bool LRPC2Backend::HoldIfRequired(int status) {
  if (status == 0) return false;
  if (!HaveSession()) return false;
  Session& s = CurrentSession();
  if (s.userAuditLevel != kAuditRequired && s.sudoUserAuditLevel != kAuditRequired) {
    std::string who = s.userName;
    if (!s.sudoUserName.empty() && s.sudoUserName != s.userName)
      who += " and " + s.sudoUserName + " are";
    else
      who += " is";
    QLog(SL_DEBUG, "No Need To Hang. Because the audit level of user %s not \"audit required\".",
         who.c_str());
    return false;
  }
  if (s.alwaysPermitted) {
    QLog(SL_DEBUG, "No Need To Hang. Because user (%s) has \"always permitted login\" right.",
         s.userName.c_str());
    return false;
  }
  if (SubshellKilled()) {
    QLog(SL_DEBUG, "Child Process (PID = %d) is killed.", static_cast<int>(s.childPid));
    return false;
  }
  if (IsAlwaysAllowedUser(s.userName)) {
    QLog(SL_DEBUG, "No Need To Hang. Because user (%s) is in the %s list.", s.userName.c_str(),
         "qmsh.user.alwaysallowed.list");
    return false;
  }
  if (HoldPrompt(status) == HOLD_TERMINATE) {
    QLog(SL_DEBUG, "User chose to quit the session when waiting to handle qmd reply.");
    KillSubshell();
    return false;
  }
  return true;
}
