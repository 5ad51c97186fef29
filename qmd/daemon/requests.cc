// The daemon's answer to each request of the protocol. Every field is read
// and checked before anything is recorded; a request that breaks the
// protocol closes its connection (Violation), a request the daemon does not
// serve gets a refusal and the connection stays usable.
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

#include "daemon/server_internal.h"
#include "qmproto/fields.h"
#include "qmproto/identity.h"
#include "qmproto/message_table.h"
#include "vqm/paths.h"

namespace qmd {

int64_t NowMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace {

using qmproto::Builder;
using qmproto::Reader;

// The refusal of a request the daemon does not serve: a DISCONNECT-type
// reply carrying -EOPNOTSUPP, which no reader mistakes for an answer.
constexpr uint16_t kRefusalType = 0;
constexpr int32_t kRefusalCode = -95;
// Bounds on what one request may carry.
constexpr int32_t kMaxArgs = 4096;
constexpr int kMaxLogRecords = 4096;
constexpr size_t kIdentifierSize = 16;
constexpr size_t kTokenSize = 32;

struct PasswdEntry {
  std::string name, gecos, dir, shell;
  uint32_t uid = 0, gid = 0;
};

std::optional<PasswdEntry> LookUpUid(uid_t uid) {
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return PasswdEntry{pw.pw_name ? pw.pw_name : "",
                     pw.pw_gecos ? pw.pw_gecos : "",
                     pw.pw_dir ? pw.pw_dir : "",
                     pw.pw_shell ? pw.pw_shell : "",
                     pw.pw_uid,
                     pw.pw_gid};
}

std::optional<uid_t> UidOfName(const std::string& name) {
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->pw_uid;
}

store::TokenHash HashToken(std::string_view token) {
  store::TokenHash h{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), h.data(), &size, EVP_sha256(), nullptr);
  return h;
}

bool RandomBytes(std::string* out, size_t n) {
  out->assign(n, '\0');
  return RAND_bytes(reinterpret_cast<unsigned char*>(out->data()), static_cast<int>(n)) == 1;
}

// Whether `shell` resolves to the audit shell: by name, or the same file as
// the installed one.
bool IsAuditShell(const std::string& shell) {
  char real[PATH_MAX];
  if (!::realpath(shell.c_str(), real)) return false;
  std::string_view name(real);
  name = name.substr(name.rfind('/') + 1);
  if (name == "vqmsh" || name == "qmshpre") return true;
  struct stat a {
  }, b{};
  return ::stat(real, &a) == 0 && ::stat(vqm::paths::kInstalledShell, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The real shell behind `shell` when that is the audit shell: the one kept
// beside a link to it with the ".qmaudit" suffix (/bin/bash.qmaudit for
// /bin/bash linked to the audit shell, following the links as the shell
// does); `shell` itself when it is not the audit shell, or none is kept.
std::string BehindAuditShell(const std::string& shell) {
  if (!IsAuditShell(shell)) return shell;
  std::string path = shell;
  for (int hops = 0; hops < 40; ++hops) {
    std::string kept = path + vqm::paths::kRealShellSuffix;
    struct stat st {};
    if (::stat(kept.c_str(), &st) == 0) return kept;
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    target[n] = '\0';
    path = target[0] == '/' ? std::string(target) : path.substr(0, path.rfind('/') + 1) + target;
  }
  return shell;
}

// The shell a user's login really runs. A login shell that is the audit
// shell needs a real shell behind it: the one kept beside it, else the
// configured one, which may itself have been linked to the audit shell (an
// administrator who put the audit shell in front of bash and also made it
// some users' login shell): then the one kept beside that.
std::string RealShell(const QmdSettings& settings, const std::string& user,
                      const std::string& shell) {
  if (!IsAuditShell(shell)) return shell;
  std::string kept = BehindAuditShell(shell);
  if (kept != shell) return kept;
  return BehindAuditShell(RealShellFor(settings, user));
}

// Log text from a client goes to syslog with control characters replaced,
// so it cannot forge lines in a log file.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return out;
}

std::string Who(const ucred& peer) {
  return "uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid);
}

}  // namespace

void QmdServer::Handle(Connection& c, uint16_t type, LRPC2Message* request) {
  switch (type) {
    case kMsgQMPing: c.pending.push_back(Pending::Ready(type, Builder(type).Finish())); return;
    case kMsgQMSessionStart11: return StartSession(c, request);
    case kMsgQMSessionResume4: return ResumeSession(c, request);
    case kMsgQMSessionData2: return SessionData(c, request);
    case kMsgQMSessionWSizeChange2: return WindowSize(c, request);
    case kMsgQMSessionPGID: return ProcessGroup(c, request);
    case kMsgQMSessionEnd: return EndSession(c, request);
    case kMsgControlLog2: return ClientLog(c, request);
    case kMsgNSSGetPasswdDataByUID: return PasswdByUid(c, request);
    case kMsgQMQueryRunlevel: {
      if (!Reader(request).AtEnd()) return Violation(c, "malformed QMQueryRunlevel");
      auto level = std::make_shared<int32_t>(0);
      QmdPolicy* policy = policy_.get();
      Defer(
          c, [policy, level] { *level = policy->RunLevel(); },
          [level, type](Connection& conn) {
            conn.pending.push_back(Pending::Ready(type, Builder(type).Int32(*level).Finish()));
          });
      return;
    }
    case kMsgQMGetAuditLevel:
    case kMsgQMQueryIsUserAlwaysPermittedLogin: {
      Reader r(request);
      std::optional<std::string> user = r.String();
      if (!r.ok() || !r.AtEnd() || !user) return Violation(c, "malformed user query");
      auto answer = std::make_shared<int32_t>(0);
      QmdPolicy* policy = policy_.get();
      Defer(
          c,
          [policy, answer, type, name = *user] {
            *answer = type == kMsgQMGetAuditLevel ? policy->AuditLevel(name)
                                                  : policy->AlwaysPermitted(name);
          },
          [answer, type](Connection& conn) {
            Builder b(type);
            if (type == kMsgQMGetAuditLevel)
              b.Int32(*answer);
            else
              b.Bool(*answer != 0);
            conn.pending.push_back(Pending::Ready(type, b.Finish()));
          });
      return;
    }
    case kMsgQMQueryQmdParameters: return Parameters(c);
    default: return Refuse(c, type);
  }
}

void QmdServer::Refuse(Connection& c, uint16_t type) {
  log_(LOG_DEBUG, "refused request type " + std::to_string(type) + " from " + Who(c.peer));
  c.pending.push_back(Pending::Ready(type, Builder(kRefusalType).Int32(kRefusalCode).Finish()));
}

int32_t QmdServer::SpoolStatus() {
  // statvfs and the store's size cost system calls; once a second is plenty
  // for limits measured in megabytes.
  auto now = std::chrono::steady_clock::now();
  if (now - spoolChecked_ < std::chrono::seconds(1)) return spoolStatus_;
  spoolChecked_ = now;
  int32_t status = 0;
  struct statvfs fs {};
  if (::statvfs(store_->dir().c_str(), &fs) == 0 &&
      static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < settings_.minFreeBytes)
    status = 1;
  else if (settings_.maxStoreBytes != 0 && store_->SizeBytes() >= settings_.maxStoreBytes)
    status = 2;
  if (status != spoolStatus_)
    log_(status ? LOG_WARNING : LOG_INFO,
         status == 1   ? "the store's file system is below its free-space minimum; refusing data"
         : status == 2 ? "the store reached its size maximum; refusing data"
                       : "the store accepts data again");
  spoolStatus_ = status;
  return status;
}

void QmdServer::StartSession(Connection& c, LRPC2Message* request) {
  Reader r(request);
  // Pids and the process group are the client's own view; the peer
  // credentials are what is recorded.
  for (int i = 0; i < 4; ++i) r.Int32();
  auto rec = std::make_shared<store::SessionStartRecord>();
  std::optional<std::string> user = r.String(), tty = r.String(), loginTty = r.String(),
                             ip = r.String(), host = r.String();
  r.String();  // terminal type
  r.Bool();
  std::optional<std::string> forwarded = r.String();
  r.String();
  int32_t argc = r.Int32();
  if (!r.ok() || argc < 0 || argc > kMaxArgs) return Violation(c, "malformed QMSessionStart11");
  for (int32_t i = 0; i < argc; ++i) rec->argv.push_back(r.String().value_or(""));
  r.UInt64();
  if (!r.ok() || !r.AtEnd() || !user || user->empty())
    return Violation(c, "malformed QMSessionStart11");
  if (forwarded && qmproto::IsValidGuidText(*forwarded)) rec->parent_guid = *forwarded;
  rec->peer_uid = c.peer.uid;
  rec->peer_gid = c.peer.gid;
  rec->peer_pid = c.peer.pid;
  rec->claimed_user = *user;
  rec->tty = tty.value_or("");
  rec->login_tty = loginTty.value_or("");
  rec->host = host.value_or("");
  rec->ip = ip.value_or("");

  // Who the peer is, and the audit level, come from the password database
  // and the policy: the worker's questions.
  auto level = std::make_shared<int32_t>(0);
  QmdPolicy* policy = policy_.get();
  Defer(
      c,
      [rec, level, policy] {
        // Root may open a session for anyone; anyone else claiming another
        // user is recorded all the same, marked, and always audited.
        std::optional<PasswdEntry> peerUser = LookUpUid(rec->peer_uid);
        if (rec->peer_uid != 0 && !(peerUser && peerUser->name == rec->claimed_user)) {
          std::optional<uid_t> claimedUid = UidOfName(rec->claimed_user);
          rec->user_mismatch = !claimedUid || *claimedUid != rec->peer_uid;
        }
        if (!rec->user_mismatch) *level = policy->AuditLevel(rec->claimed_user);
      },
      [this, rec, level](Connection& conn) { StartSessionDecided(conn, std::move(*rec), *level); });
}

void QmdServer::StartSessionDecided(Connection& c, store::SessionStartRecord rec, int32_t level) {
  // A second start on one connection leaves the first session interrupted.
  Detach(c, store::SessionState::kInterrupted);
  constexpr int32_t kNoAudit = 1;
  if (level == kNoAudit) {
    log_(LOG_INFO, "not auditing " + Printable(rec.claimed_user) + " (no_audit), " + Who(c.peer));
    c.pending.push_back(Pending::Ready(
        kMsgQMSessionStart11, Builder(kMsgQMSessionStart11).Bool(false).Int32(0).Finish()));
    return;
  }
  Pending p;
  p.kind = Pending::Kind::kStart;
  p.type = kMsgQMSessionStart11;
  p.status = SpoolStatus();
  if (p.status != 0) {
    log_(LOG_WARNING, "session of " + Printable(rec.claimed_user) + " refused with status " +
                          std::to_string(p.status));
    c.pending.push_back(std::move(p));
    return;
  }
  if (!RandomBytes(&p.identifier, kIdentifierSize) || !RandomBytes(&p.token, kTokenSize)) {
    log_(LOG_ERR, "no random bytes for a session identifier");
    p.status = 3;  // the daemon's own failure
    c.pending.push_back(std::move(p));
    return;
  }
  rec.guid = qmproto::SessionIdentifierText(p.identifier);
  rec.start_us = NowMicros();
  rec.token_hash = HashToken(p.token);
  std::string guid = rec.guid, user = rec.claimed_user;
  bool mismatch = rec.user_mismatch;
  c.session = store_->StageStart(std::move(rec));
  owners_[c.session] = c.id;
  log_(mismatch ? LOG_WARNING : LOG_INFO,
       "session " + guid + " started for " + Printable(user) + " by " + Who(c.peer) +
           (mismatch ? " (claimed user does not match the peer uid)" : ""));
  c.pending.push_back(std::move(p));
}

void QmdServer::ResumeSession(Connection& c, LRPC2Message* request) {
  Reader r(request);
  std::optional<std::string> identifier = r.Blob();
  r.String();
  r.Int32();
  std::optional<std::string> token = r.Blob();
  r.Int32();
  if (!r.ok() || !r.AtEnd() || !identifier || identifier->size() != kIdentifierSize || !token)
    return Violation(c, "malformed QMSessionResume4");
  std::string guid = qmproto::SessionIdentifierText(*identifier);
  const store::LiveSession* live = store_->FindLive(guid);
  if (!live) return Violation(c, "resume of " + guid + ", which is not open");
  if (live->peer_uid != c.peer.uid)
    return Violation(
        c, "resume of " + guid + ", which uid " + std::to_string(live->peer_uid) + " started");
  store::TokenHash h = HashToken(*token);
  if (CRYPTO_memcmp(h.data(), live->token_hash.data(), h.size()) != 0)
    return Violation(c, "resume of " + guid + " with a wrong token");
  int64_t id = live->id;
  int32_t status = SpoolStatus();
  if (status == 0) {
    // The connection that wrote into it before loses the right.
    auto owner = owners_.find(id);
    if (owner != owners_.end() && owner->second != c.id) {
      auto other = connections_.find(owner->second);
      if (other != connections_.end()) other->second->session = 0;
    }
    if (c.session != id) Detach(c, store::SessionState::kInterrupted);
    store_->StageState(id, store::SessionState::kResumed);
    c.session = id;
    owners_[id] = c.id;
    log_(LOG_INFO, "session " + guid + " resumed by " + Who(c.peer));
  }
  c.pending.push_back(Pending::Status(kMsgQMSessionResume4, status));
}

void QmdServer::SessionData(Connection& c, LRPC2Message* request) {
  Reader r(request);
  int32_t wire = r.Int32();
  std::optional<std::string> data = r.Blob();
  uint64_t seq = r.UInt64();
  if (!r.ok() || !r.AtEnd()) return Violation(c, "malformed QMSessionData2");
  StageData(c, wire, data.value_or(""), seq);
}

// Stores one numbered piece of the connection's session and gives the status
// to answer. A piece the shell sends again keeps its number: when its answer
// was lost with the connection it is recorded already and is only
// acknowledged; when the daemon refused it for want of space, later pieces may
// have been stored since, and it is stored when it comes back (the session
// keeps the numbers it misses, across a restart too). Number 0 means "none",
// always new.
int32_t QmdServer::StagePiece(Connection& c, uint32_t stream, uint64_t seq, std::string_view data) {
  if (seq != 0) {
    const store::LiveSession* live = store_->FindLive(c.session);
    if (live && live->Holds(seq)) return 0;
  }
  int32_t status = SpoolStatus();
  if (status != 0) return status;
  store_->StageEvent(c.session, stream, seq, data, NowMicros());
  return 0;
}

void QmdServer::StageData(Connection& c, int32_t wire, std::string_view data, uint64_t seq) {
  if (wire < 0 || wire > 2) return Violation(c, "malformed QMSessionData2");
  if (!c.session) return Violation(c, "session data without a session");
  // Wire types 0, 1, 2 are output, input and error output: streams 1, 2, 3.
  int32_t status = StagePiece(c, static_cast<uint32_t>(wire) + 1, seq, data);
  c.pending.push_back(Pending::Status(kMsgQMSessionData2, status));
}

void QmdServer::WindowSize(Connection& c, LRPC2Message* request) {
  Reader r(request);
  int32_t cols = r.Int32(), rows = r.Int32(), xpix = r.Int32(), ypix = r.Int32();
  uint64_t seq = r.UInt64();
  auto fits = [](int32_t v) { return v >= 0 && v <= 0xffff; };
  if (!r.ok() || !r.AtEnd() || !fits(cols) || !fits(rows) || !fits(xpix) || !fits(ypix))
    return Violation(c, "malformed QMSessionWSizeChange2");
  if (!c.session) return Violation(c, "window size without a session");
  int32_t status = StagePiece(c, 4, seq, std::to_string(cols) + " " + std::to_string(rows));
  c.pending.push_back(Pending::Status(kMsgQMSessionWSizeChange2, status));
}

void QmdServer::ProcessGroup(Connection& c, LRPC2Message* request) {
  Reader r(request);
  int32_t pgid = r.Int32();
  if (!r.ok() || !r.AtEnd() || pgid < 0) return Violation(c, "malformed QMSessionPGID");
  if (!c.session) return Violation(c, "process group without a session");
  const bool staged = SpoolStatus() == 0;
  if (staged) store_->StageEvent(c.session, 5, 0, std::to_string(pgid), NowMicros());
  c.pending.push_back(
      Pending::Ready(kMsgQMSessionPGID, Builder(kMsgQMSessionPGID).Finish(), staged));
}

void QmdServer::EndSession(Connection& c, LRPC2Message* request) {
  Reader r(request);
  r.UInt64();
  if (!r.ok() || !r.AtEnd()) return Violation(c, "malformed QMSessionEnd");
  bool staged = false;
  if (c.session) {
    const store::LiveSession* live = store_->FindLive(c.session);
    if (live) log_(LOG_INFO, "session " + live->guid + " ended by " + Who(c.peer));
    if (live) store_->StageEnd(c.session, NowMicros());
    staged = live != nullptr;
    owners_.erase(c.session);
    c.session = 0;
  }
  c.pending.push_back(Pending::Ready(kMsgQMSessionEnd, Builder(kMsgQMSessionEnd).Finish(), staged));
}

void QmdServer::ClientLog(Connection& c, LRPC2Message* request) {
  Reader r(request);
  std::vector<store::LogRecord> records;
  for (;;) {
    store::LogRecord rec;
    rec.client_time = r.UInt32();
    std::optional<std::string> process = r.String();
    rec.pid = r.Int32();
    rec.level = r.Int32();
    std::optional<std::string> file = r.String();
    rec.line = r.Int32();
    std::optional<std::string> function = r.String(), message = r.String();
    if (!r.ok()) return Violation(c, "malformed ControlLog2");
    if (!process && !message && rec.client_time == 0) break;  // the closing record
    if (records.size() >= kMaxLogRecords) return Violation(c, "too many ControlLog2 records");
    rec.process = process.value_or("");
    rec.file = file.value_or("");
    rec.function = function.value_or("");
    rec.message = message.value_or("");
    records.push_back(std::move(rec));
  }
  if (!r.AtEnd()) return Violation(c, "malformed ControlLog2");
  int64_t now = NowMicros();
  for (store::LogRecord& rec : records) {
    rec.t_us = now;
    rec.session_id = c.session;
    rec.peer_uid = c.peer.uid;
    rec.peer_pid = c.peer.pid;
    // The client's levels: 0 trace, 1 debug, 2 info, 3 warning, 4 error.
    int priority = rec.level >= 4   ? LOG_ERR
                   : rec.level == 3 ? LOG_WARNING
                   : rec.level == 2 ? LOG_INFO
                                    : LOG_DEBUG;
    log_(priority, "client " + Who(c.peer) + " " + Printable(rec.process) + "[" +
                       std::to_string(rec.pid) + "]: " + Printable(rec.message));
    store_->StageLog(std::move(rec));
  }
  c.pending.push_back(
      Pending::Ready(kMsgControlLog2, Builder(kMsgControlLog2).Finish(), !records.empty()));
}

void QmdServer::PasswdByUid(Connection& c, LRPC2Message* request) {
  Reader r(request);
  uint32_t uid = r.UInt32();
  if (!r.ok() || !r.AtEnd()) return Violation(c, "malformed NSSGetPasswdDataByUID");
  auto entry = std::make_shared<std::optional<PasswdEntry>>();
  const QmdSettings* settings = &settings_;
  Defer(
      c,
      [entry, uid, settings] {
        *entry = LookUpUid(uid);
        // A login whose shell is the audit shell still needs a real shell.
        if (*entry) (*entry)->shell = RealShell(*settings, (*entry)->name, (*entry)->shell);
      },
      [entry](Connection& conn) {
        Builder b(kMsgNSSGetPasswdDataByUID);
        const std::optional<PasswdEntry>& pw = *entry;
        b.Bool(pw.has_value());
        if (pw)
          b.String(pw->name)
              .String("x")
              .UInt32(pw->uid)
              .UInt32(pw->gid)
              .String(pw->gecos)
              .String(pw->dir)
              .String(pw->shell);
        conn.pending.push_back(Pending::Ready(kMsgNSSGetPasswdDataByUID, b.Finish()));
      });
}

void QmdServer::Parameters(Connection& c) {
  // Store location, limits and who is recording are for administrators.
  if (c.peer.uid != 0) return Refuse(c, kMsgQMQueryQmdParameters);
  std::vector<std::pair<std::string, std::string>> pairs;
  auto add = [&](const char* key, const std::string& value) { pairs.emplace_back(key, value); };
  struct statvfs fs {};
  uint64_t freeBytes = ::statvfs(store_->dir().c_str(), &fs) == 0
                           ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize
                           : 0;
  spoolChecked_ = {};
  add("socket", settings_.socketPath);
  add("store", store_->dir());
  add("store.bytes", std::to_string(store_->SizeBytes()));
  add("store.free.bytes", std::to_string(freeBytes));
  add("store.min.free.bytes", std::to_string(settings_.minFreeBytes));
  add("store.max.bytes", std::to_string(settings_.maxStoreBytes));
  add("spool.status", std::to_string(SpoolStatus()));
  add("journal.sync", settings_.journalSync ? "true" : "false");
  add("connections", std::to_string(connections_.size()));
  add("connections.max", std::to_string(settings_.maxConnections));
  add("connections.max.per.user", std::to_string(settings_.maxConnectionsPerUser));
  add("frame.max.bytes", std::to_string(settings_.maxFrameBytes));
  add("handshake.timeout", std::to_string(settings_.handshakeTimeoutSeconds));
  add("requests", std::to_string(counters_.requests));
  add("refused.connections", std::to_string(counters_.connectionsRefused));
  add("protocol.errors", std::to_string(counters_.protocolErrors));
  for (const store::LiveSession& s : store_->LiveSessions()) {
    bool connected = owners_.count(s.id) != 0;
    add("session", s.guid + " uid=" + std::to_string(s.peer_uid) + " state=" +
                       store::SessionStateText(s.state) + (connected ? " connected" : ""));
  }
  std::vector<LRPC2MsgPair> raw;
  for (const auto& [k, v] : pairs) raw.push_back({k.c_str(), v.c_str()});
  raw.push_back({nullptr, nullptr});
  int code = 0;
  LRPC2MessagePtr msg(
      LRPC2MsgCreate(kMsgQMQueryQmdParameters, &kQmMessageTable, kLRPC2HeaderSize, &code));
  if (msg && LRPC2MsgAddPairList(msg.get(), raw.data()) == 0 && LRPC2MsgComplete(msg.get()) == 0)
    c.pending.push_back(Pending::Ready(kMsgQMQueryQmdParameters, std::move(msg)));
  else
    c.pending.push_back(Pending::Ready(kMsgQMQueryQmdParameters, nullptr));
}

LRPC2MessagePtr QmdServer::BuildReply(Pending& p, bool committed) {
  switch (p.kind) {
    case Pending::Kind::kReady: return std::move(p.reply);
    case Pending::Kind::kStatus: return Builder(p.type).Int32(committed ? p.status : 1).Finish();
    case Pending::Kind::kStart: {
      Builder b(p.type);
      b.Bool(true).Int32(committed ? p.status : 1);
      if (committed && p.status == 0)
        b.Blob(p.identifier.data(), p.identifier.size()).Blob(p.token.data(), p.token.size());
      else
        b.Blob(nullptr, 0).Blob(nullptr, 0);
      return b.Finish();
    }
  }
  return nullptr;
}

}  // namespace qmd
