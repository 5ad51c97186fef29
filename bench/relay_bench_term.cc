// A user's terminal for the relay benchmark: runs a command on a new pty
// (raw, as a terminal emulator in raw mode would be) and measures what the
// user sees, plus what the command itself (the relay) cost.
//
//   relay_bench_term throughput FILE -- CMD...   reads all output, checks it
//                                                equals FILE
//   relay_bench_term echo COUNT -- CMD...        CMD runs relay_bench_echo;
//                                                COUNT one-byte round trips
//   relay_bench_term idle -- CMD...              CMD sleeps; only the cost
//
// Prints one line of key=value pairs. cpu_ms and hwm_kb are the direct
// child's own CPU time (not its children's) and peak resident memory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "relay_bench_term: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void Add(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= static_cast<unsigned char>(p[i]);
      h *= 1099511628211ull;
    }
  }
};

// Peak resident memory of `pid` so far, kB (0 once it has no memory).
long HighWaterKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Own CPU time of a process that has exited but is not reaped yet, ms.
long ZombieCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  // Fields after the name start at field 3 (state); utime and stime are 14, 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atol(f.c_str());
    if (i == 15) stime = std::atol(f.c_str());
  }
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

struct Child {
  pid_t pid;
  int master;
};

Child Launch(char** argv) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) Die("pty");
  termios t{};
  ::tcgetattr(m, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(m, TCSANOW, &t);
  winsize ws{24, 80, 0, 0};
  ::ioctl(m, TIOCSWINSZ, &ws);
  std::string slave = ::ptsname(m);
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::setsid();
    int s = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (s < 0) ::_exit(126);
    for (int i = 0; i < 3; ++i) ::dup2(s, i);
    if (s > 2) ::close(s);
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  return {pid, m};
}

// Waits for the exit without reaping, takes the cost, then reaps.
void Finish(const Child& c, long hwm, Clock::time_point start, const char* extra) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  long cpu = ZombieCpuMs(c.pid);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s cpu_ms=%ld hwm_kb=%ld seconds=%.3f status=%d\n", extra, cpu, hwm, secs,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

int Throughput(const char* file, char** argv) {
  Fnv want;
  size_t wantBytes = 0;
  {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(1 << 16);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      want.Add(buf.data(), static_cast<size_t>(in.gcount()));
      wantBytes += static_cast<size_t>(in.gcount());
    }
  }
  auto start = Clock::now();
  Child c = Launch(argv);
  Fnv got;
  size_t bytes = 0;
  long hwm = 0;
  auto lastSample = start;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(c.master, buf.data(), buf.size());
    if (n > 0) {
      got.Add(buf.data(), static_cast<size_t>(n));
      bytes += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: every slave closed
    }
    auto now = Clock::now();
    if (now - lastSample > std::chrono::milliseconds(50)) {
      hwm = std::max(hwm, HighWaterKb(c.pid));
      lastSample = now;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  hwm = std::max(hwm, HighWaterKb(c.pid));
  char extra[256];
  std::snprintf(extra, sizeof extra, "bytes=%zu intact=%d mb_per_s=%.1f", bytes,
                bytes == wantBytes && got.h == want.h ? 1 : 0, bytes / 1048576.0 / secs);
  Finish(c, hwm, start, extra);
  return 0;
}

// Reads from the master until `byte` arrives (other bytes are dropped).
bool AwaitByte(int master, char byte) {
  char buf[256];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    if (std::memchr(buf, byte, static_cast<size_t>(n))) return true;
  }
}

int Echo(long count, char** argv) {
  auto start = Clock::now();
  Child c = Launch(argv);
  if (!AwaitByte(c.master, 'R')) Die("echo program not ready");
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    char b = static_cast<char>('0' + i % 10);  // never the 'q' that ends the echo
    auto t0 = Clock::now();
    if (::write(c.master, &b, 1) != 1) Die("write");
    if (!AwaitByte(c.master, b)) Die("no echo");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  long hwm = HighWaterKb(c.pid);
  if (::write(c.master, "q", 1) != 1) Die("write");
  char buf[256];
  while (::read(c.master, buf, sizeof buf) > 0) {
  }
  std::sort(us.begin(), us.end());
  char extra[256];
  std::snprintf(extra, sizeof extra, "p50_us=%.1f p99_us=%.1f", us[us.size() / 2],
                us[us.size() * 99 / 100]);
  Finish(c, hwm, start, extra);
  return 0;
}

int Idle(char** argv) {
  auto start = Clock::now();
  Child c = Launch(argv);
  char buf[256];
  long hwm = 0;
  for (;;) {
    pollfd p{c.master, POLLIN, 0};
    ::poll(&p, 1, 100);
    hwm = std::max(hwm, HighWaterKb(c.pid));
    if (p.revents && ::read(c.master, buf, sizeof buf) <= 0) break;
  }
  Finish(c, hwm, start, "idle=1");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int dash = 0;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--") == 0) {
      dash = i;
      break;
    }
  if (argc < 3 || dash == 0 || dash + 1 >= argc) {
    std::fprintf(stderr, "usage: relay_bench_term throughput FILE|echo COUNT|idle -- CMD...\n");
    return 2;
  }
  std::string mode = argv[1];
  char** cmd = argv + dash + 1;
  if (mode == "throughput" && dash == 3) return Throughput(argv[2], cmd);
  if (mode == "echo" && dash == 3) return Echo(std::atol(argv[2]), cmd);
  if (mode == "idle" && dash == 2) return Idle(cmd);
  std::fprintf(stderr, "relay_bench_term: bad arguments\n");
  return 2;
}
