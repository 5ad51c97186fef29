// Audit level resolution: how a user must be audited.
//
// A local policy of configured lists answers first (the skip list, the
// override list with its default level, the alternate-zone level for users
// it does not name, the conflict level for users named in "user.ignore");
// only when it defers with use_sysrights is the directory client asked,
// through its API library loaded at run time. The same lists say which
// users and uids are non-blocking (may go on when the daemon is down).
//
// Every failure -- a list file that is missing or refused, an entry that
// does not parse, a directory client that is absent or fails -- degrades to
// a level and a log line; nothing here throws to its caller.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/client_context.h"
#include "vfw/log.h"

enum AuditLevel : int {
  AUDIT_IF_POSSIBLE = 0,
  NO_AUDIT = 1,
  AUDIT_REQUIRED = 2,
  USE_SYSRIGHTS = 3,
  NOT_SET = 4,
};

// "audit_if_possible", "no_audit", "audit_required", "use_sysrights";
// "not_set" for any other value.
const char* AuditLevelName(int level);

// A level text: ignoring case, one of the four names, or a decimal number
// of which only 0 and 1 are valid. -1 for anything else (also texts longer
// than 4096 characters).
int ParseAuditLevel(std::string_view text);

// One entry of a user list ("name-or-uid:level:uid:type").
struct UserProperty {
  long uid = -1;
  int level = USE_SYSRIGHTS;
  int type = 1;  // 1 "localuser", 2 "aduser", 0 any other word
  std::string name;
  bool malformed = false;  // used anyway, after a warning
};
inline constexpr size_t kUserPropertyMax = 4095;

// Parses one list entry; blanks are ignored and an empty field keeps its
// default (the level's default is the configured override level). Null for
// an entry longer than 4095 characters. A malformed entry (a uid that is not
// a plain decimal number, a fifth field) is returned with `malformed` set
// and its bad uid as -1, after a warning on the context's log.
std::unique_ptr<UserProperty> parseUserProperty(ClientContext* context, const char* entry);

// A client context set up for the audit policy: the main configuration and
// the client log with destination "auditlevel.logdest" (default the client
// emergency log file) and level "log". Released, with the log's records sent
// to the daemon, at destruction.
//
// A caller that asks several policy questions in a row (the shell at
// start-up) may hand in the configuration it already loaded (borrowed; it
// must outlive the context) and keep one context for all of them: the file
// is then parsed once and the records of every question travel in one
// message.
class AuditPolicyContext {
 public:
  AuditPolicyContext();
  explicit AuditPolicyContext(CProperties2* configuration);
  ~AuditPolicyContext();
  AuditPolicyContext(const AuditPolicyContext&) = delete;
  AuditPolicyContext& operator=(const AuditPolicyContext&) = delete;
  ClientContext* get() { return &context_; }

 private:
  ClientContext context_;
};

// The local policy alone for `userName`; with a null context a temporary
// one is used for the call. No user name or no configuration: NO_AUDIT.
int getAuditLevel(ClientContext* context, const char* userName);
int VQMGetOverrideAuditLevelForUser(ClientContext* context, const char* userName);

// 0 when `userName` is in "qmsh.user.skiplist", 1 otherwise (also when the
// list cannot be read, after its error is logged).
int isAuditUserSkipList(ClientContext* context, const char* userName);

// Whether an entry of "uid.ignore" has this uid / an entry of "user.ignore"
// has this name. False without a context or configuration.
bool VQMIsNonBlockingUID(ClientContext* context, long uid);
bool VQMIsNonBlockingUser(ClientContext* context, const char* userName);

// The shell's entry point: the local policy, then, for use_sysrights, the
// directory client's answer. Logs on `logger` (may be null) at DEBUG. The
// local policy runs in `context`, or in a temporary one when it is null.
int QMCGetAuditLevel(const vfw::Logger::Ptr& logger, const char* userName);
int QMCGetAuditLevel(const vfw::Logger::Ptr& logger, const char* userName, ClientContext* context);
