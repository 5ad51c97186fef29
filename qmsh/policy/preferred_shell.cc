// The preferred shell: the password file for users who are never held back,
// the daemon for everyone else.
#include "preferred_shell.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>

#include "audit_levels.h"
#include "client/client_context.h"
#include "qmproto/identity.h"
#include "vfw/error_util.h"
#include "vqm/paths.h"
#include "vqm/unique_fd.h"
#include "vqmfw/qm_auditlevel.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The whole of a (small) file; nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const char* path) {
  vqm::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// The first entry of the password file with this uid: its name and shell.
// The file is read whole and parsed from memory: fgetpwent on the file
// itself asks the kernel for the stream's position at every entry.
bool PasswdFileEntry(uid_t uid, std::string* name, std::string* shell) {
  std::optional<std::string> text = ReadWholeFile(vqm::paths::kPasswd);
  if (!text || text->empty()) return false;
  std::unique_ptr<FILE, FileCloser> f(::fmemopen(text->data(), text->size(), "r"));
  if (!f) return false;
  while (const passwd* pw = ::fgetpwent(f.get())) {
    if (pw->pw_uid != uid) continue;
    *name = pw->pw_name ? pw->pw_name : "";
    *shell = pw->pw_shell ? pw->pw_shell : "";
    return true;
  }
  return false;
}

[[noreturn]] void QueryFailed() {
  VFW_THROW(vfw::SystemException, "vfw::SystemException", 0,
            "Query for preferred shell from qmd failed");
}

}  // namespace

bool IsUsableShellAnswer(const std::string& shell) {
  if (shell.empty()) return true;
  if (shell[0] != '/' || shell.size() >= PATH_MAX) return false;
  return std::none_of(shell.begin(), shell.end(),
                      [](unsigned char c) { return c < ' ' || c == 0x7f; });
}

std::string QueryPreferredShell(Session& s, uid_t uid) {
  std::string name, shell;
  if (PasswdFileEntry(uid, &name, &shell)) {
    SessionPolicyContext context(s);
    if (VQMIsNonBlockingUID(context.get(), static_cast<long>(uid)) ||
        VQMGetOverrideAuditLevelForUser(context.get(), name.c_str()) == NO_AUDIT)
      return shell;
  }
  std::string path = qmproto::QmdSocketPath(s.config.get());
  int connectTimeout = static_cast<int>(std::min(s.GetUInt("lrpc.connect.timeout", 5), 3600u));
  int timeout = static_cast<int>(std::min(s.GetUInt("lrpc2.timeout", 30), 3600u));
  LRPC2MessagePtr reply;
  if (QueryPasswdByUid(path.c_str(), &reply, uid, connectTimeout, timeout) != 0) QueryFailed();
  DaemonPasswd entry;
  switch (ReadPasswdReply(reply.get(), &entry)) {
    case 0: break;
    case -2:
      VFW_THROW(
          vfw::NotFoundException, "vfw::NotFoundException", 0,
          vfw::FormatMessage("qmd can't find the passwd data of UID %d", static_cast<int>(uid)));
    default: QueryFailed();
  }
  if (!IsUsableShellAnswer(entry.shell)) QueryFailed();
  return entry.shell;
}
