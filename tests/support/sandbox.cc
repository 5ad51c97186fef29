// The sandbox: a mount namespace built once by a short-lived helper child
// and kept alive by namespace descriptors held in the test process, so that
// every later child can join it with setns().
//
// Overlay upper and work directories live on a tmpfs mounted inside the
// namespace: the upper directory must not itself be on overlayfs (a
// container's root often is), and a tmpfs disappears with the namespace, so
// nothing needs cleaning on the host but the temporary directory that holds
// the /dev/log socket and the mount point.
#include "testsupport/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syslog.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "harness_util.h"

namespace vqm::testsupport {
namespace {

using internal::Clock;
using internal::ErrnoText;
using internal::RemainingMs;

constexpr Millis kSetupTimeout{30'000};

// Directories made writable; /bin and /sbin only where they are not links
// into /usr (then the /usr overlay already covers them).
constexpr const char* kOverlayDirs[] = {"/etc", "/var", "/usr", "/run", "/bin", "/sbin"};

struct DeviceNode {
  const char* name;
  bool required;
};
// /dev/tty is optional: some container runtimes refuse to bind it.
constexpr DeviceNode kDevices[] = {{"null", true},    {"zero", false},    {"full", false},
                                   {"random", false}, {"urandom", false}, {"tty", false}};

// --- helpers run inside children (return an error text, empty on success) --

std::string WriteWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoText("write", errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string WriteSmallFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoText("open " + path, errno);
  std::string err = WriteWhole(fd, data);
  ::close(fd);
  return err.empty() ? err : path + ": " + err;
}

// Creates the missing directories above `path`, root-owned 0755.
std::string MakeParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) == 0) {
      ::chmod(dir.c_str(), 0755);
    } else if (errno != EEXIST) {
      return ErrnoText("mkdir " + dir, errno);
    }
  }
  return {};
}

std::string TouchFile(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return ErrnoText("create " + path, errno);
  ::close(fd);
  return {};
}

unsigned long LockedFlags(const char* path) {
  // Flags of the underlying mount that a bind remount must repeat (inside a
  // user namespace the kernel refuses to drop them).
  struct statvfs vfs {};
  if (::statvfs(path, &vfs) != 0) return 0;
  unsigned long flags = 0;
  if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

// What the helper child needs to build the namespace, decided beforehand.
struct HolderPlan {
  bool user_ns = false;  // decided in the child when unshare as root fails
  uid_t uid = 0;
  gid_t gid = 0;
  std::optional<gid_t> tty_gid;
  std::string scratch;   // host_dir/scratch, tmpfs inside
  std::string log_sock;  // host_dir/log
  std::vector<std::string> dirs;
};

std::string EnterNewNamespaces(HolderPlan& plan) {
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0) return {};
  // Not root (or root without the capability, as in some containers): a user
  // namespace in which the test's own ids are root.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return ErrnoText("unshare(CLONE_NEWUSER|CLONE_NEWNS)", errno);
  }
  plan.user_ns = true;
  plan.tty_gid.reset();
  if (auto e = WriteSmallFile("/proc/self/setgroups", "deny"); !e.empty()) return e;
  if (auto e = WriteSmallFile("/proc/self/uid_map", "0 " + std::to_string(plan.uid) + " 1");
      !e.empty()) {
    return e;
  }
  return WriteSmallFile("/proc/self/gid_map", "0 " + std::to_string(plan.gid) + " 1");
}

// Inside a user namespace only the test's own ids are mapped: the host's
// root-owned directories show up owned by the overflow id, and root in the
// namespace has no right to create anything in them (/usr/share, /var/log).
// A directory that exists in the upper layer lends its owner to the merged
// directory while the content still comes from below, so copies of the first
// level of subdirectories, made before the overlay is mounted, make them
// writable inside.
std::string ClaimSubdirectories(const std::string& lower, const std::string& upper) {
  DIR* dir = ::opendir(lower.c_str());
  if (dir == nullptr) return ErrnoText("opendir " + lower, errno);
  std::string error;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string path = lower + "/" + name;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string copy = upper + "/" + name;
    if (::mkdir(copy.c_str(), 0700) != 0 || ::chmod(copy.c_str(), st.st_mode & 07777) != 0) {
      error = ErrnoText("mkdir " + copy, errno);
      break;
    }
  }
  ::closedir(dir);
  return error;
}

std::string MountOverlay(const HolderPlan& plan, const std::string& dir, bool& overlaid) {
  overlaid = false;
  struct stat lower {};
  if (::stat(dir.c_str(), &lower) != 0) return ErrnoText("stat " + dir, errno);
  std::string base = plan.scratch + dir;  // e.g. scratch/etc
  std::string upper = base + "/upper";
  std::string work = base + "/work";
  for (const std::string& d : {base, upper, work}) {
    if (::mkdir(d.c_str(), 0755) != 0) return ErrnoText("mkdir " + d, errno);
  }
  // The overlay's root takes its attributes from the upper directory.
  ::chmod(upper.c_str(), lower.st_mode & 07777);
  // Fails harmlessly inside a user namespace, where the owner is unmapped.
  [[maybe_unused]] int ignored = ::lchown(upper.c_str(), lower.st_uid, lower.st_gid);

  if (plan.user_ns) {
    if (auto e = ClaimSubdirectories(dir, upper); !e.empty()) return e;
  }

  std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) == 0) {
    overlaid = true;
    return {};
  }
  // Inside a user namespace the overlay keeps its metadata in user.* xattrs.
  opts += ",userxattr";
  if (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) == 0) {
    overlaid = true;
    return {};
  }
  // No overlay here: at least guarantee the host cannot change through the
  // sandbox. Writes below `dir` then fail with EROFS.
  unsigned long locked = LockedFlags(dir.c_str());
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | locked, nullptr) !=
          0) {
    return ErrnoText("neither an overlay nor a read-only view of " + dir, errno);
  }
  return {};
}

std::string BuildDev(const HolderPlan& plan) {
  const std::string dev = plan.scratch + "/dev";
  if (::mkdir(dev.c_str(), 0755) != 0) return ErrnoText("mkdir " + dev, errno);
  if (::mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) {
    return ErrnoText("mount tmpfs on " + dev, errno);
  }
  for (const DeviceNode& node : kDevices) {
    std::string host = std::string("/dev/") + node.name;
    std::string inside = dev + "/" + node.name;
    if (auto e = TouchFile(inside, 0666); !e.empty()) return e;
    if (::mount(host.c_str(), inside.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      int err = errno;
      ::unlink(inside.c_str());  // an empty regular file would be worse than none
      if (node.required) return ErrnoText("bind " + host, err);
    }
  }

  // A devpts instance of our own: ptys opened inside are numbered from 0 and
  // invisible to the host and to other sandboxes.
  const std::string pts = dev + "/pts";
  if (::mkdir(pts.c_str(), 0755) != 0) return ErrnoText("mkdir " + pts, errno);
  std::string opts = "newinstance,ptmxmode=0666,mode=0620";
  bool mounted = false;
  if (plan.tty_gid) {
    std::string with_gid = opts + ",gid=" + std::to_string(*plan.tty_gid);
    mounted =
        ::mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, with_gid.c_str()) == 0;
  }
  if (!mounted &&
      ::mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, opts.c_str()) != 0) {
    return ErrnoText("mount devpts", errno);
  }

  const std::pair<const char*, const char*> links[] = {
      {"pts/ptmx", "ptmx"},          {"/proc/self/fd", "fd"},       {"/proc/self/fd/0", "stdin"},
      {"/proc/self/fd/1", "stdout"}, {"/proc/self/fd/2", "stderr"},
  };
  for (const auto& [target, name] : links) {
    std::string path = dev + "/" + name;
    if (::symlink(target, path.c_str()) != 0) return ErrnoText("symlink " + path, errno);
  }

  const std::string shm = dev + "/shm";
  if (::mkdir(shm.c_str(), 01777) != 0 ||
      ::mount("tmpfs", shm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return ErrnoText("mount " + shm, errno);
  }

  const std::string log = dev + "/log";
  if (auto e = TouchFile(log, 0666); !e.empty()) return e;
  if (::mount(plan.log_sock.c_str(), log.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return ErrnoText("bind /dev/log", errno);
  }

  if (::mount(dev.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) {
    return ErrnoText("move the new /dev into place", errno);
  }
  return {};
}

std::string BuildNamespace(HolderPlan& plan, std::vector<std::string>& overlaid) {
  if (auto e = EnterNewNamespaces(plan); !e.empty()) return e;
  // Without this, mounts below would propagate back to the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return ErrnoText("make / private", errno);
  }
  if (::mount("tmpfs", plan.scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return ErrnoText("mount tmpfs on " + plan.scratch, errno);
  }
  for (const std::string& dir : plan.dirs) {
    bool ok = false;
    if (auto e = MountOverlay(plan, dir, ok); !e.empty()) return e;
    if (ok) overlaid.push_back(dir);
  }
  return BuildDev(plan);
}

// The helper child: builds the namespace and sends its descriptors (and the
// list of overlaid directories) to the test, or an error text.
[[noreturn]] void HolderMain(HolderPlan plan, int sock) {
  std::vector<std::string> overlaid;
  std::string error = BuildNamespace(plan, overlaid);
  std::vector<int> fds;
  std::string payload;
  if (error.empty()) {
    int mnt = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    int user = plan.user_ns ? ::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC) : -2;
    if (mnt < 0 || user == -1) {
      error = ErrnoText("open /proc/self/ns", errno);
    } else {
      fds.push_back(mnt);
      if (user >= 0) fds.push_back(user);
      payload = "ok";
      for (const std::string& d : overlaid) payload += "\n" + d;
    }
  }
  if (!error.empty()) payload = "error: " + error;

  struct iovec iov {
    payload.data(), payload.size()
  };
  alignas(struct cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
  }
  bool sent = ::sendmsg(sock, &msg, MSG_NOSIGNAL) >= 0;
  ::_exit(sent && error.empty() ? 0 : 1);
}

UniqueFd BindSocketAt(const std::string& path, int type) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw HarnessError(ErrnoText("socket", errno));
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw HarnessError("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    throw HarnessError(ErrnoText("bind " + path, errno));
  }
  // Programs running under other ids must be able to connect.
  if (::chmod(path.c_str(), 0666) != 0) throw HarnessError(ErrnoText("chmod " + path, errno));
  if (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0) {
    throw HarnessError(ErrnoText("listen " + path, errno));
  }
  return fd;
}

std::string ReadAllFrom(int fd, std::string& out) {
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoText("read", errno);
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Each sandbox directory names the test process that owns it, so that the
// directories of test runners killed before their destructors ran (a test
// driver's time-out) can be told from those of running tests and removed.
constexpr const char kSandboxDirPrefix[] = "vqm-sandbox-";
constexpr const char kOwnerFile[] = "owner";
// Marks a directory a runner has taken to remove, followed by its pid.
constexpr const char kRemovingMark[] = ".removing-";
// Directories without an owner file are left alone unless older than this
// (one may be just being created).
constexpr auto kOwnerlessAge = std::chrono::hours(1);

// "pid start-time" of a running process (start time from /proc/PID/stat, so
// that a reused pid does not count as the same process), or nullopt.
std::optional<std::string> ProcessIdentity(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // Fields after the command name, which is in parentheses and may contain
  // anything; the start time is field 22, the 20th after the name.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  if (!fields) return std::nullopt;
  return std::to_string(pid) + " " + field;
}

void RemoveStaleSandboxDirs() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    if (name.rfind(kSandboxDirPrefix, 0) != 0) continue;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    std::string identity;
    if (const std::size_t mark = name.find(kRemovingMark); mark != std::string::npos) {
      // Taken by a runner that was removing it: left to that runner while
      // it lives.
      pid_t remover = static_cast<pid_t>(std::atoi(name.c_str() + mark + sizeof kRemovingMark - 1));
      if (remover > 0 && ProcessIdentity(remover)) continue;
    } else if (std::ifstream owner(dir / kOwnerFile); owner && std::getline(owner, identity)) {
      pid_t pid = static_cast<pid_t>(std::atoi(identity.c_str()));
      if (pid > 0 && ProcessIdentity(pid) == identity) continue;  // still in use
    } else {
      auto age =
          std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
      if (age < kOwnerlessAge) continue;
    }
    // Runners starting at the same time find the same stale directory, and
    // a removal that finds an entry gone under it stops half-way: the one
    // runner that renames the directory away removes it.
    const std::string base = name.substr(0, name.find(kRemovingMark));
    const fs::path taken = dir.parent_path() / (base + kRemovingMark + std::to_string(::getpid()));
    if (::rename(dir.c_str(), taken.c_str()) != 0) continue;
    std::error_code ignored;
    fs::remove_all(taken, ignored);
  }
}

}  // namespace

// --- records -----------------------------------------------------------------

std::string PasswdEntry::ToLine() const {
  return name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + ":" + gecos + ":" + home +
         ":" + shell;
}

SyslogRecord ParseSyslogRecord(std::string_view datagram) {
  SyslogRecord rec;
  while (!datagram.empty() && (datagram.back() == '\n' || datagram.back() == '\0')) {
    datagram.remove_suffix(1);
  }
  rec.raw = std::string(datagram);
  std::string_view rest = datagram;
  if (rest.size() > 2 && rest[0] == '<') {
    std::size_t close = rest.find('>');
    if (close != std::string_view::npos && close > 1 && close <= 4) {
      int pri = 0;
      bool digits = true;
      for (char c : rest.substr(1, close - 1)) {
        if (c < '0' || c > '9') digits = false;
        pri = pri * 10 + (c - '0');
      }
      if (digits) {
        rec.facility = pri & LOG_FACMASK;
        rec.severity = LOG_PRI(pri);
        rest.remove_prefix(close + 1);
      }
    }
  }
  // "Mmm dd hh:mm:ss " as syslog(3) writes it.
  if (rest.size() >= 16 && rest[3] == ' ' && rest[6] == ' ' && rest[9] == ':' && rest[12] == ':' &&
      rest[15] == ' ') {
    rest.remove_prefix(16);
  }
  std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) {
    rec.message = std::string(rest);
    return rec;
  }
  std::string_view head = rest.substr(0, colon);
  rec.message = std::string(rest.substr(colon + 2));
  std::size_t bracket = head.find('[');
  if (bracket != std::string_view::npos && head.back() == ']') {
    rec.ident = std::string(head.substr(0, bracket));
    pid_t pid = 0;
    for (char c : head.substr(bracket + 1, head.size() - bracket - 2)) {
      if (c < '0' || c > '9') {
        pid = 0;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    rec.pid = pid;
  } else {
    rec.ident = std::string(head);
  }
  return rec;
}

// --- Sandbox -----------------------------------------------------------------

Sandbox::Sandbox() {
  RemoveStaleSandboxDirs();
  char templ[] = "/tmp/vqm-sandbox-XXXXXX";
  if (::mkdtemp(templ) == nullptr) throw HarnessError(ErrnoText("mkdtemp", errno));
  host_dir_ = templ;
  // From here on the destructor does not run if we throw: clean up by hand.
  try {
    if (std::optional<std::string> me = ProcessIdentity(::getpid())) {
      std::ofstream(host_dir_ + "/" + kOwnerFile) << *me << "\n";
    }
    HolderPlan plan;
    plan.uid = ::getuid();
    plan.gid = ::getgid();
    plan.scratch = host_dir_ + "/scratch";
    plan.log_sock = host_dir_ + "/log";
    if (RunningAsRealRoot()) {
      if (struct group* g = ::getgrnam("tty")) plan.tty_gid = g->gr_gid;
    }
    for (const char* dir : kOverlayDirs) {
      struct stat st {};
      if (::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode)) plan.dirs.emplace_back(dir);
    }
    if (::mkdir(plan.scratch.c_str(), 0700) != 0) {
      throw HarnessError(ErrnoText("mkdir " + plan.scratch, errno));
    }
    syslog_ = BindSocketAt(plan.log_sock, SOCK_DGRAM);
    int big = 1 << 20;
    ::setsockopt(syslog_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    int socks[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, socks) != 0) {
      throw HarnessError(ErrnoText("socketpair", errno));
    }
    UniqueFd ours(socks[0]);
    UniqueFd theirs(socks[1]);
    pid_t pid = ::fork();
    if (pid < 0) throw HarnessError(ErrnoText("fork", errno));
    if (pid == 0) {
      ::close(ours.release());
      HolderMain(std::move(plan), theirs.get());
    }
    theirs.reset();

    std::string payload(4096, '\0');
    alignas(struct cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    struct iovec iov {
      payload.data(), payload.size()
    };
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = -1;
    auto deadline = Clock::now() + kSetupTimeout;
    struct pollfd p {
      ours.get(), POLLIN, 0
    };
    while (::poll(&p, 1, RemainingMs(deadline)) > 0) {
      n = ::recvmsg(ours.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
      if (n >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    if (n < 0) ::kill(pid, SIGKILL);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    std::vector<int> fds;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      fds.resize(count);
      std::memcpy(fds.data(), CMSG_DATA(c), count * sizeof(int));
    }
    if (!fds.empty()) mnt_ns_.reset(fds[0]);
    if (fds.size() > 1) user_ns_.reset(fds[1]);
    payload.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (payload.rfind("ok", 0) != 0 || !mnt_ns_) {
      throw HarnessError(
          "sandbox set-up failed: " +
          (payload.empty() ? ExitStatus::FromWaitStatus(wstatus).ToString() : payload));
    }
    for (std::size_t at = payload.find('\n'); at != std::string::npos;) {
      std::size_t next = payload.find('\n', at + 1);
      overlaid_.push_back(payload.substr(at + 1, next == std::string::npos ? next : next - at - 1));
      at = next;
    }
    struct stat st {};
    if (::fstat(mnt_ns_.get(), &st) != 0) throw HarnessError(ErrnoText("fstat ns", errno));
    ns_id_ = st.st_ino;
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(host_dir_, ignored);
    throw;
  }
}

Sandbox::~Sandbox() {
  KillEverythingInside();
  mnt_ns_.reset();
  user_ns_.reset();
  syslog_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(host_dir_, ignored);
}

void Sandbox::KillEverythingInside() {
  if (ns_id_ == 0) return;
  const std::string ns_link = "mnt:[" + std::to_string(ns_id_) + "]";
  std::set<pid_t> killed;
  // A process may fork while we scan: repeat until a scan finds nobody new.
  for (int round = 0; round < 100; ++round) {
    bool found_new = false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (struct dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      char link[64];
      std::string path = "/proc/" + std::string(entry->d_name) + "/ns/mnt";
      ssize_t len = ::readlink(path.c_str(), link, sizeof link - 1);
      if (len <= 0) continue;
      if (std::string_view(link, static_cast<std::size_t>(len)) != ns_link) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      found_new |= killed.insert(static_cast<pid_t>(pid)).second;
    }
    ::closedir(proc);
    if (!found_new) return;
  }
}

int Sandbox::EnterFromChild() const noexcept {
  if (user_ns_.valid() && ::setns(user_ns_.get(), CLONE_NEWUSER) != 0) return -errno;
  if (::setns(mnt_ns_.get(), CLONE_NEWNS) != 0) return -errno;
  if (::chdir("/") != 0) return -errno;
  return 0;
}

namespace {

// A child inside `sandbox` with the ids and directory of `options`.
SpawnOptions InsideOptions(const Sandbox* sandbox, const RunOptions& options) {
  SpawnOptions spawn;
  spawn.sandbox = sandbox;
  spawn.credentials = options.credentials;
  spawn.cwd = options.cwd;
  return spawn;
}

}  // namespace

Process Sandbox::Start(std::function<int()> body, const RunOptions& options) {
  SpawnOptions spawn = InsideOptions(this, options);
  spawn.body = std::move(body);
  spawn.pty = false;
  spawn.stdio = {StdioChoice::Null(), StdioChoice::Pipe(), StdioChoice::Pipe()};
  return Spawn(std::move(spawn));
}

RunResult Sandbox::Run(std::function<int()> body, const RunOptions& options) {
  SpawnOptions spawn = InsideOptions(this, options);
  spawn.body = std::move(body);
  return RunCaptured(std::move(spawn), options.timeout);
}

RunResult Sandbox::Exec(std::vector<std::string> argv, const RunOptions& options) {
  if (argv.empty()) throw HarnessError("Exec: empty argv");
  SpawnOptions spawn = InsideOptions(this, options);
  spawn.path = argv[0];
  spawn.argv = std::move(argv);
  spawn.env = options.env;
  return RunCaptured(std::move(spawn), options.timeout);
}

namespace {

// Runs a file operation inside; the child prints its error text on stderr.
void RunOrThrow(Sandbox& sandbox, const std::string& what, std::function<std::string()> op) {
  RunResult r = sandbox.Run([&op] {
    std::string err = op();
    if (err.empty()) return 0;
    std::fputs(err.c_str(), stderr);
    return 1;
  });
  if (r.status != ExitStatus::Exited(0)) {
    throw HarnessError(what + ": " + (r.err.empty() ? r.status.ToString() : r.err));
  }
}

std::string SetOwnerAndMode(int fd, const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  // chown first: it clears set-id bits that the mode may ask for.
  if (::fchown(fd, uid, gid) != 0) return ErrnoText("chown " + path, errno);
  if (::fchmod(fd, mode) != 0) return ErrnoText("chmod " + path, errno);
  return {};
}

}  // namespace

void Sandbox::WriteFile(const std::string& path, std::string_view content, mode_t mode, uid_t uid,
                        gid_t gid) {
  RunOrThrow(*this, "WriteFile " + path, [&]() -> std::string {
    if (auto e = MakeParents(path); !e.empty()) return e;
    // Replace rather than write through: the old file may be a link or have
    // other owners and links.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoText("unlink " + path, errno);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return ErrnoText("create " + path, errno);
    std::string err = WriteWhole(fd, content);
    if (err.empty()) err = SetOwnerAndMode(fd, path, mode, uid, gid);
    ::close(fd);
    return err;
  });
}

void Sandbox::MakeDir(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  RunOrThrow(*this, "MakeDir " + path, [&]() -> std::string {
    if (auto e = MakeParents(path); !e.empty()) return e;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return ErrnoText("mkdir " + path, errno);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoText("open " + path, errno);
    std::string err = SetOwnerAndMode(fd, path, mode, uid, gid);
    ::close(fd);
    return err;
  });
}

void Sandbox::Symlink(const std::string& target, const std::string& path) {
  RunOrThrow(*this, "Symlink " + path, [&]() -> std::string {
    if (auto e = MakeParents(path); !e.empty()) return e;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoText("unlink " + path, errno);
    if (::symlink(target.c_str(), path.c_str()) != 0) return ErrnoText("symlink " + path, errno);
    return {};
  });
}

void Sandbox::Remove(const std::string& path) {
  RunOrThrow(*this, "Remove " + path, [&]() -> std::string {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec ? "remove " + path + ": " + ec.message() : std::string();
  });
}

std::optional<std::string> Sandbox::ReadFile(const std::string& path) {
  RunResult r = Run([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    std::string content;
    if (!ReadAllFrom(fd, content).empty()) return 1;
    ::close(fd);
    return WriteWhole(STDOUT_FILENO, content).empty() ? 0 : 1;
  });
  if (r.status != ExitStatus::Exited(0)) return std::nullopt;
  return r.out;
}

std::optional<struct stat> Sandbox::Stat(const std::string& path) {
  RunResult r = Run([&] {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 1;
    std::string_view bytes(reinterpret_cast<const char*>(&st), sizeof st);
    return WriteWhole(STDOUT_FILENO, bytes).empty() ? 0 : 2;
  });
  if (r.status != ExitStatus::Exited(0) || r.out.size() != sizeof(struct stat)) {
    return std::nullopt;
  }
  struct stat st {};
  std::memcpy(&st, r.out.data(), sizeof st);
  return st;
}

namespace {

// Appends by writing a new file and renaming it into place: the old file
// may belong to an id that is not mapped in a user namespace, and a reader
// never sees half a line.
std::string AppendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoText("open " + path, errno);
  std::string content;
  std::string err = ReadAllFrom(fd, content);
  struct stat st {};
  if (err.empty() && ::fstat(fd, &st) != 0) err = ErrnoText("fstat " + path, errno);
  ::close(fd);
  if (!err.empty()) return err;
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += line + "\n";

  const std::string temp = path + ".vqm-new";
  fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrnoText("create " + temp, errno);
  err = WriteWhole(fd, content);
  if (err.empty() && ::fchmod(fd, st.st_mode & 07777) != 0) err = ErrnoText("chmod", errno);
  ::close(fd);
  if (err.empty() && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = ErrnoText("rename " + temp, errno);
  }
  if (!err.empty()) ::unlink(temp.c_str());
  return err;
}

}  // namespace

void Sandbox::AddPasswdEntry(const PasswdEntry& entry) {
  RunOrThrow(*this, "AddPasswdEntry " + entry.name,
             [line = entry.ToLine()] { return AppendLine("/etc/passwd", line); });
}

UniqueFd Sandbox::BindUnixSocket(const std::string& sandbox_path, int type) {
  std::string host_path = host_dir_ + "/sock" + std::to_string(++socket_counter_);
  UniqueFd fd = BindSocketAt(host_path, type);
  RunOrThrow(*this, "BindUnixSocket " + sandbox_path, [&]() -> std::string {
    if (auto e = MakeParents(sandbox_path); !e.empty()) return e;
    if (::unlink(sandbox_path.c_str()) != 0 && errno != ENOENT) {
      return ErrnoText("unlink " + sandbox_path, errno);
    }
    if (auto e = TouchFile(sandbox_path, 0666); !e.empty()) return e;
    if (::mount(host_path.c_str(), sandbox_path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return ErrnoText("bind " + sandbox_path, errno);
    }
    return {};
  });
  return fd;
}

// --- syslog ------------------------------------------------------------------

void Sandbox::DrainSyslog() const {
  if (!syslog_) return;
  char buf[65536];
  // Bounded: a sender that never pauses must not keep a wait loop here.
  for (int i = 0; i < 4096; ++i) {
    ssize_t n = ::recv(syslog_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // EAGAIN: nothing more
    syslog_records_.push_back(
        ParseSyslogRecord(std::string_view(buf, static_cast<std::size_t>(n))));
  }
}

std::vector<SyslogRecord> Sandbox::SyslogRecords() const {
  DrainSyslog();
  return syslog_records_;
}

namespace {

template <typename Match>
std::optional<SyslogRecord> WaitForRecord(const Sandbox& sandbox,
                                          std::vector<SyslogRecord>& records, std::size_t& cursor,
                                          bool from_start, Millis timeout, Match match) {
  auto deadline = Clock::now() + timeout;
  std::size_t next = from_start ? 0 : cursor;
  while (true) {
    sandbox.DrainSyslog();
    for (; next < records.size(); ++next) {
      if (match(records[next].raw)) {
        cursor = std::max(cursor, next + 1);
        return records[next];
      }
    }
    int left = RemainingMs(deadline);
    if (left == 0) return std::nullopt;
    struct pollfd p {
      sandbox.syslog_fd(), POLLIN, 0
    };
    ::poll(&p, 1, left);
  }
}

}  // namespace

std::optional<SyslogRecord> Sandbox::WaitForSyslog(std::string_view substring, Millis timeout,
                                                   bool from_start) {
  return WaitForRecord(
      *this, syslog_records_, syslog_cursor_, from_start, timeout,
      [substring](const std::string& raw) { return raw.find(substring) != std::string::npos; });
}

std::optional<SyslogRecord> Sandbox::WaitForSyslogRegex(const std::regex& re, Millis timeout,
                                                        bool from_start) {
  return WaitForRecord(*this, syslog_records_, syslog_cursor_, from_start, timeout,
                       [&re](const std::string& raw) { return std::regex_search(raw, re); });
}

std::optional<SyslogRecord> Sandbox::WaitForSyslogRegex(std::string_view pattern, Millis timeout,
                                                        bool from_start) {
  return WaitForSyslogRegex(std::regex(pattern.begin(), pattern.end()), timeout, from_start);
}

}  // namespace vqm::testsupport
