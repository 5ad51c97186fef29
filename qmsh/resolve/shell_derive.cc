// Real-shell derivation and validation.
#include "shell_derive.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "audit_exemption.h"
#include "emergency_prompt.h"
#include "io_util.h"
#include "session.h"
#include "session_env.h"
#include "vfw/properties.h"
#include "vqm/paths.h"
#include "vqmfw/qm_common.h"

namespace {

// Property keys with their in-code defaults; the shell name also decides what Derive and
// IsAuditShell treat as the audit shell itself.
constexpr const char kShellNameKey[] = "qmsh.shell.name";
constexpr const char kShellNameDefault[] = "vqmsh";
constexpr const char kFallbackKey[] = "fallback.shell.name";
constexpr const char kExtensionKey[] = "shell.real.extension";
constexpr const char kModListKey[] = "qmsh.vqmshmod.list";
constexpr const char kModListDefault[] = "-su";
constexpr const char kMaxDepthKey[] = "qmsh.maxExecDepth";
// Only a QM_QMSH_DEPTH above this value (not one equal to it) fails validation as nested.
constexpr int kMaxDepthDefault = 256;
// A resolved path whose last component is this name counts as the audit shell, just like the
// configured shell name.
constexpr const char kPreShellName[] = "qmshpre";
constexpr const char kProductName[] = "veltraneqm";

// Links followed by DeriveFromLink before a chain counts as a cycle (the
// kernel's own limit for path resolution).
constexpr int kMaxLinksFollowed = 40;
// Recursions of DeriveExecutable before the name counts as leading back to
// itself (SHELL, the passwd shell and "-su" can point at each other).
constexpr int kMaxDerivationDepth = 16;
// SameContents reads in blocks of this size, two at once, so both blocks are kept on the heap.
constexpr size_t kCompareBlock = 65536;
// vsnprintf cuts longer formatted messages to 2047 characters.
constexpr size_t kMessageBuffer = 2048;

// "/bin/bash" gives "bash", "bash" stays "bash", and "/bin/" gives an empty string.
std::string LastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* OrNone(const std::string& s) { return s.empty() ? "None" : s.c_str(); }

bool StatOk(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void TellUser(const std::string& line) {
  std::string text = line + "\n";
  write_all(STDERR_FILENO, text);  // when it fails there is nobody to tell; the log has it
}

// Reads up to `buf.size()` bytes, fewer only at end of file; -1 on error.
ssize_t ReadBlock(int fd, std::span<char> buf) {
  size_t got = 0;
  // Short reads are repeated until the buffer is full, so the two files are always compared at the
  // same offsets.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Byte-for-byte equality; files that cannot be opened or read differ.
bool SameContents(const std::string& a, const std::string& b) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fa || !fb) return false;
  auto ba = std::make_unique<std::array<char, kCompareBlock>>();
  auto bb = std::make_unique<std::array<char, kCompareBlock>>();
  for (;;) {
    ssize_t na = ReadBlock(fa.get(), *ba);
    ssize_t nb = ReadBlock(fb.get(), *bb);
    // Unequal counts mean one file ended first, so the sizes differ.
    if (na < 0 || nb < 0 || na != nb) return false;
    if (na == 0) return true;
    if (std::memcmp(ba->data(), bb->data(), static_cast<size_t>(na)) != 0) return false;
  }
}

std::string FormatMessage(const char* fmt, ...) {
  char buf[kMessageBuffer];
  va_list ap;
  va_start(ap, fmt);
  // The formats are this file's own texts, never user input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(buf, sizeof buf, fmt, ap);
#pragma GCC diagnostic pop
  va_end(ap);
  return buf;
}

constexpr const char kContactAdmin[] = "Please contact your administrator to either";
// For users who may get the emergency prompt, MessageFormat puts this sentence in place of
// kContactAdmin.
constexpr const char kEmergencyFollows[] =
    "Quillmark will now provide an emergency prompt.  Please use this prompt to either";

// Each text's nine conversions are filled in order by its own call in ValidationMessage. Changing
// a text's placeholders means changing that argument list to match, including the single %d for
// the depth.
constexpr const char kNestedText[] =
    "Quillmark was run as %s and determined that the real executable to run is %s, however "
    "execution of %s has caused a nested execution of the Quillmark shell %d levels deep. "
    "Please contact your administrator to either replace %s with a known good shell binary "
    "(for instance: from media, backups or network), or to manually disable auditing.  Note "
    "that as auditing for %s is currently broken, it is recommended that you avoid execution "
    "of any scripts which are interpreted by %s.\n\n Quillmark tries to maintain a backup copy "
    "of the default system shell, while this shell is not currently available, you may be able "
    "to mount the appropriate filesystem to retrieve and use that copy in recovery operations.  "
    "Copies are kept in the following locations: %s and %s";

// The same placeholder rule applies; here the third argument is the path that failed, which may be
// the protected copy rather than the shell.
constexpr const char kMissingText[] =
    "Quillmark was run as %s and determined that the real executable to run is %s, however %s "
    "does not seem to exist, or the current user does not have appropriate execute permissions "
    "to start it. Please contact your administrator to either replace %s with a known good "
    "shell binary (for instance: from media, backups or network), modify the execute "
    "permissions on %s, or to manually disable auditing.  Note that as auditing for %s is "
    "currently broken, it is recommended that you avoid execution of any scripts which are "
    "interpreted by %s.\n\n Quillmark tries to maintain a backup copy of the default system "
    "shell, while this shell is not currently available, you may be able to mount the "
    "appropriate filesystem to retrieve and use that copy in recovery operations.  Copies are "
    "kept in the following locations: %s and %s";

constexpr const char kLinkText[] =
    "Quillmark was run as %s and determined that the real executable to run is %s, however %s "
    "is either a link to vqmsh, or a copy of vqmsh.  As a result, execution of %s would cause "
    "an infinite loop. Please contact your administrator to either replace %s with a known "
    "good shell binary (for instance: from media, backups or network), or to manually disable "
    "auditing.  Note that as auditing for %s is currently broken, it is recommended that you "
    "avoid execution of any scripts which are interpreted by %s.\n\n Quillmark tries to "
    "maintain a backup copy of the default system shell, while this shell is not currently "
    "available, you may be able to mount the appropriate filesystem to retrieve and use that "
    "copy in recovery operations.  Copies are kept in the following locations: %s and %s";

std::string MessageFormat(const char* text, bool privileged) {
  std::string fmt = text;
  if (privileged) {
    size_t at = fmt.find(kContactAdmin);
    // Each of the three texts contains kContactAdmin, so this stops the process only for a text
    // without it.
    if (at == std::string::npos) std::abort();  // every message text carries the phrase
    fmt.replace(at, std::strlen(kContactAdmin), kEmergencyFollows);
  }
  return fmt;
}

// The two places the product keeps the emergency shell.
std::string BackupCopy(const char* dir) {
  return std::string(dir) + LastComponent(vqm::paths::kEmergencyShell);
}

std::string Derive(const std::string& name, int depth);

}  // namespace

// True for the product name given bare, with a leading "-", or as the last component of a path.
// Any other name is decided by LookupInList with the "-su" default.
bool PreferredShellLooksWrong(const std::string& shell) {
  if (shell == "-veltraneqm" || shell == kProductName || LastComponent(shell) == kProductName)
    return true;
  return LookupInList(kModListKey, shell, kModListDefault);
}

std::string DeriveExecutable(const std::string& name) { return Derive(name, 0); }

namespace {

// Tries in turn: "-su" becomes the passwd shell, the audit shell's own name becomes SHELL, a path
// is used as is or followed through links, and a bare name is searched in PATH and the known
// shells. Each substitution recurses with depth + 1, and a candidate that is itself the audit
// shell gives way to the fallback.
std::string Derive(const std::string& name, int depth) {
  Session& s = CurrentSession();
  // A leading "-" marks a login start; PATH lookup keeps it, so the recursion sees it too.
  bool login = !name.empty() && name[0] == '-';
  const char* envShellRaw = std::getenv("SHELL");
  std::string envShell = envShellRaw ? envShellRaw : "";
  QLog(SL_DEBUG, "Deriving executable for %s", name.c_str());
  std::string shellName = s.GetString(kShellNameKey, kShellNameDefault);
  std::string fallback = s.GetString(kFallbackKey, vqm::paths::kEmergencyShell);

  // After 16 substitutions no more are tried and the fallback is taken. For example, SHELL="-su"
  // with a passwd shell bearing the audit shell's name would otherwise bounce between the two
  // forever.
  bool tooDeep = depth >= kMaxDerivationDepth;
  if (!tooDeep && name == "-su") {
    const passwd* pw = ::getpwuid(::geteuid());
    // An empty or missing passwd shell leaves "-su" to the later steps.
    if (pw && pw->pw_shell && *pw->pw_shell) {
      std::string pwShell = pw->pw_shell;
      QLog(SL_DEBUG, "su incorrectly set shell name to '-su'.  Using shell %s instead.",
           pwShell.c_str());
      return Derive(pwShell, depth + 1);
    }
  }

  // Started under the audit shell's own name: SHELL may still say what the
  // user really runs.
  bool ownName = LastComponent(name) == shellName;
  // SHELL is followed only when neither its full value nor its last component is the audit shell's
  // name; otherwise the recursion would come straight back here.
  if (!tooDeep && (ownName || name == shellName) && !envShell.empty() && envShell != shellName &&
      LastComponent(envShell) != shellName)
    return Derive(envShell, depth + 1);

  std::string candidate;
  // Reaching this with the own name means SHELL could not help, so the name yields no real shell.
  if (tooDeep || ownName) {
    QLog(SL_WARNING, "Recursive reference while deriving real executable for %s. Using fallback %s",
         name.c_str(), fallback.c_str());
    candidate = fallback;
  } else {
    std::string base = login ? name.substr(1) : name;
    QLog(SL_DEBUG, "Using base method on %s", base.c_str());
    // A slash marks an absolute or relative path, which is taken as given rather than searched in
    // PATH.
    if (base.find('/') != std::string::npos) {
      QLog(SL_DEBUG, "Absolute or relative base found, checking for recursive link");
      if (!IsAuditShell(base)) {
        // Just found not to be the audit shell: nothing for the recursion
        // check below to find.
        QLog(SL_DEBUG, "Not a link, using as is");
        return base;
      }
      candidate = DeriveFromLink(base);
      QLog(SL_DEBUG, "Derived from link: %s", OrNone(candidate));
    } else {
      // The full name is passed with its dash, so with PATH=/bin a login "-bash" comes back as
      // "-/bin/bash", and the recursion still treats it as a login.
      std::string found = DeriveFromPath(name);
      QLog(SL_DEBUG, "Non-absolute base found, attempting resolution returned: %s", OrNone(found));
      if (!found.empty()) return Derive(found, depth + 1);
      // A login name that matched nothing leaves no candidate and ends in the login failure below.
      if (!login) candidate = fallback;
    }
  }

  if (!candidate.empty()) {
    // Catches a link chain or fallback that leads back to the audit shell.
    if (IsAuditShell(candidate)) {
      QLog(SL_ERROR,
           "Derived real executable %s for %s is a recursive reference, using fallback %s",
           candidate.c_str(), name.c_str(), fallback.c_str());
      return fallback;
    }
    return candidate;
  }

  if (!login || IsAlwaysAllowedUser(s.userName)) {
    QLog(SL_ERROR,
         "Unable to derive an executable from %s for user %s;and this is not a login session, or "
         "you are always allowed to continue. Allowing access with default shell %s",
         name.c_str(), s.userName.c_str(), fallback.c_str());
    TellUser("Quillmark was unable to determine an appropriate executable based on the name " +
             name + ". Quillmark allows you to use fallback shell: " + fallback + ".");
    return fallback;
  }
  QLog(SL_ERROR, "Unable to derive an executable from %s and this is a login session of user %s",
       name.c_str(), s.userName.c_str());
  TellUser("Quillmark was unable to determine an appropriate executable based on the name " + name +
           ". You cannot get a shell for login.");
  PressEnterToContinue();
  return {};
}

}  // namespace

// First tries start + extension, then follows start as a chain of links, testing each target +
// extension. The first candidate that exists wins; a chain that ends, or that would go beyond 40
// links, gives an empty result.
std::string DeriveFromLink(const std::string& start) {
  Session& s = CurrentSession();
  std::string ext = s.GetString(kExtensionKey, vqm::paths::kRealShellSuffix);
  std::string path = start;
  std::string candidate = path + ext;
  QLog(SL_DEBUG, "Deriving from link: %s", path.c_str());
  if (StatOk(candidate)) {
    QLog(SL_DEBUG, "Derived link to: %s", OrNone(candidate));
    return candidate;
  }
  QLog(SL_DEBUG, "Following link %s testing for %s", path.c_str(), candidate.c_str());
  bool found = false;
  for (int links = 0;; ++links) {
    if (StatOk(candidate)) {
      found = true;
      break;
    }
    char target[4096];
    // readlink does not terminate the text, so its length n is used to build the string.
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    // A path that is not a link, or whose link cannot be read, ends the chain without a match.
    if (n < 0) break;
    // At most 40 links are followed.
    if (links >= kMaxLinksFollowed) break;  // a cycle, or a chain no system resolves
    std::string next(target, static_cast<size_t>(n));
    // A relative target is read against the link's directory: "/usr/bin/sh" pointing to "bash"
    // becomes "/usr/bin/bash".
    if (!next.empty() && next[0] != '/') {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos) next = path.substr(0, slash) + "/" + next;
    }
    path = next;
    candidate = path + ext;
    QLog(SL_DEBUG, "Next is %s testing for %s", path.c_str(), candidate.c_str());
  }
  QLog(SL_DEBUG, "Followed to %s testing for %s", path.c_str(), candidate.c_str());
  std::string result = found ? candidate : std::string();
  QLog(SL_DEBUG, "Derived link to: %s", OrNone(result));
  return result;
}

// Blanks are trimmed from both ends of each PATH element and empty elements are skipped. The first
// element holding an existing entry named `bare` wins; with no match, the known shells are
// searched. Results keep the login "-".
std::string DeriveFromPath(const std::string& name) {
  bool login = !name.empty() && name[0] == '-';
  std::string bare = login ? name.substr(1) : name;
  std::string prefix = login ? "-" : "";
  // An empty name would make every PATH directory itself a "match".
  if (bare.empty()) return {};

  const char* pathVar = std::getenv("PATH");
  if (!pathVar || !*pathVar) {
    QLog(SL_DEBUG, "Deriving link from environment variable failed, PATH is null.");
  } else {
    QLog(SL_TRACE, "Current PATH environment variable(%s)", pathVar);
    std::string_view rest = pathVar;
    for (;;) {
      size_t colon = rest.find(':');
      std::string_view element = rest.substr(0, colon);
      while (!element.empty() && element.front() == ' ') element.remove_prefix(1);
      while (!element.empty() && element.back() == ' ') element.remove_suffix(1);
      if (!element.empty()) {
        std::string full = std::string(element) + "/" + bare;
        if (StatOk(full)) {
          std::string result = prefix + full;
          QLog(SL_DEBUG, "Derived link from PATH environment variable successfully. full path:%s",
               result.c_str());
          return result;
        }
        QLog(SL_TRACE, "Cannot find %s. Continue to next path.", full.c_str());
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    QLog(SL_DEBUG, "Unable to derive link %s using PATH environment variable", bare.c_str());
  }

  // Only a known shell with the same last component that is the audit shell or a symbolic link is
  // taken.
  for (const auto& entry : KnownShellList()) {
    if (LastComponent(entry) != bare) continue;
    // Plain files of another program by this name are not what the user's
    // audit-shell link stood for.
    if (IsAuditShell(entry) || IsSymlink(entry)) return prefix + entry;
  }
  return {};
}

// Collects the system shell list, minus names that are never shells, qmsh_ entries, paths under
// /vqmx/, and entries that are missing or are directories. It then adds every non-empty line of
// the audited shell list without filtering, and returns the result sorted and without duplicates.
std::vector<std::string> KnownShellList() {
  static constexpr const char* kNeverShells[] = {"nologin", "passwd", "true", "false",
                                                 kProductName};
  std::vector<std::string> shells;
  ::setusershell();
  while (const char* entry = ::getusershell()) {
    std::string path = entry;
    std::string last = LastComponent(path);
    if (std::find(std::begin(kNeverShells), std::end(kNeverShells), last) != std::end(kNeverShells))
      continue;
    if (last.size() >= 6 && last.compare(0, 5, "qmsh_") == 0) continue;
    if (path.find("/vqmx/") != std::string::npos) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    shells.push_back(std::move(path));
  }
  ::endusershell();

  // The "e" mode flag opens the file close-on-exec on glibc; a file that cannot be opened adds
  // nothing.
  if (FILE* raw = std::fopen(vqm::paths::kAuditedShellList, "re")) {
    std::unique_ptr<FILE, int (*)(FILE*)> list(raw, &std::fclose);
    std::unique_ptr<char, void (*)(void*)> buf(nullptr, &std::free);
    size_t cap = 0;
    for (;;) {
      // getline may reallocate the buffer, so ownership passes to it and back each turn, and the
      // final buffer is freed exactly once.
      char* p = buf.release();
      ssize_t n = ::getline(&p, &cap, list.get());
      buf.reset(p);
      if (n < 0) break;
      std::string line(buf.get(), static_cast<size_t>(n));
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (!line.empty()) shells.push_back(std::move(line));
    }
  }

  std::sort(shells.begin(), shells.end());
  shells.erase(std::unique(shells.begin(), shells.end()), shells.end());
  return shells;
}

// The path is resolved fully, and a resolved last component equal to the shell name or
// kPreShellName is enough. Otherwise the file must match the installed shell, or the shell name in
// the path's own directory, by identity or by size and contents.
bool IsAuditShell(const std::string& path) {
  std::string shellName = vfw::Properties::Instance().Get(kShellNameKey, kShellNameDefault);
  char resolved[PATH_MAX];
  // When realpath fails, real is empty, the lstat of it fails, and only the name check can still
  // answer.
  std::string real = ::realpath(path.c_str(), resolved) ? resolved : "";
  struct stat realSt;
  bool realExists = ::lstat(real.c_str(), &realSt) == 0;
  if (realExists && S_ISLNK(realSt.st_mode)) return false;
  std::string last = LastComponent(real);
  if (last == shellName || last == kPreShellName) return true;
  if (!realExists) return false;

  size_t slash = path.rfind('/');
  // The directory comes from the unresolved path: with the default name, "/bin/sh" is compared
  // with "/bin/vqmsh", and "sh" with "./vqmsh".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string references[] = {vqm::paths::kInstalledShell, dir + "/" + shellName};
  for (const auto& ref : references) {
    struct stat refSt;
    if (::lstat(ref.c_str(), &refSt) != 0) continue;
    if (refSt.st_dev == realSt.st_dev && refSt.st_ino == realSt.st_ino) return true;
    // Sizes are compared first, so the byte comparison runs only for files that could be equal; a
    // copy counts the same as a link.
    if (refSt.st_size == realSt.st_size && SameContents(ref, real)) return true;
  }
  return false;
}

// True for root, for users IsAlwaysAllowedUser accepts, and for sessions marked alwaysPermitted.
bool MayGetEmergencyPrompt() {
  Session& s = CurrentSession();
  return ::geteuid() == 0 || IsAlwaysAllowedUser(s.userName) || s.alwaysPermitted;
}

std::string ProtectedCopyPath(const std::string& shell) {
  size_t slash = shell.rfind('/');
  if (slash == std::string::npos) return shell;
  // "/bin/bash" becomes "/bin/" + kProtectedDir + "/bash"; a name without a slash comes back
  // unchanged.
  return shell.substr(0, slash) + "/" + vqm::paths::kProtectedDir + shell.substr(slash);
}

// Checks depth, then the shell's execute permission, then whether it is the audit shell, then
// whether it is absolute, then its protected copy, and reports the first failure. So a relative
// name that is not executable is reported as missing, not as relative.
ShellCheck CheckRealShell(const std::string& shell, int depth, int maxDepth) {
  // A depth equal to the maximum still passes: with 256, depth 256 is fine and 257 is nested.
  if (depth > maxDepth) return {ShellProblem::kNested, {}};
  if (::access(shell.c_str(), X_OK) != 0) return {ShellProblem::kMissing, shell};
  if (IsAuditShell(shell)) return {ShellProblem::kLink, {}};
  if (shell.find('/') == std::string::npos) return {ShellProblem::kNotAbsolute, {}};
  std::string copy = ProtectedCopyPath(shell);
  if (::access(copy.c_str(), X_OK) != 0) return {ShellProblem::kMissing, copy};
  return {};
}

std::string ValidationMessage(const ShellCheck& check, bool privileged,
                              const std::string& programName, const std::string& shell, int depth) {
  std::string copy1 = BackupCopy(vqm::paths::kProductBinDir);
  std::string copy2 = BackupCopy(vqm::paths::kConfigDir);
  const char* prog = programName.c_str();
  const char* sh = shell.c_str();
  switch (check.problem) {
    case ShellProblem::kNested:
      return FormatMessage(MessageFormat(kNestedText, privileged).c_str(), prog, sh, sh, depth, sh,
                           prog, prog, copy1.c_str(), copy2.c_str());
    case ShellProblem::kMissing:
      return FormatMessage(MessageFormat(kMissingText, privileged).c_str(), prog, sh,
                           check.missingPath.c_str(), sh, sh, prog, prog, copy1.c_str(),
                           copy2.c_str());
    case ShellProblem::kLink:
      return FormatMessage(MessageFormat(kLinkText, privileged).c_str(), prog, sh, sh, sh, sh, prog,
                           prog, copy1.c_str(), copy2.c_str());
    case ShellProblem::kNone:
    case ShellProblem::kNotAbsolute: return {};
  }
  return {};
}

// Returns only when every check passes. A relative path ends the process after logging. Every
// other problem is shown on standard error and logged, then leads to the emergency prompt for
// privileged users or to exit status 1.
void ValidateRealShell(const std::string& shell) {
  Session& s = CurrentSession();
  int maxDepth = s.GetInt(kMaxDepthKey, kMaxDepthDefault);
  int depth = GetExecDepth();
  bool privileged = MayGetEmergencyPrompt();

  ShellCheck check = CheckRealShell(shell, depth, maxDepth);
  if (check.problem == ShellProblem::kNone) return;
  if (check.problem == ShellProblem::kNotAbsolute) {
    QLog(SL_ERROR, "Quillmark find the real executable path %s is not absolute.", shell.c_str());
    std::exit(1);
  }
  std::string message = ValidationMessage(check, privileged, s.programName, shell, depth);
  TellUser(message);
  QLog(SL_ERROR, "%s", message.c_str());
  // EmergencyPrompt never returns, so only unprivileged users reach the exit.
  if (privileged) EmergencyPrompt();
  std::exit(1);
}
