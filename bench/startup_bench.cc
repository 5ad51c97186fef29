// Start-up cost of the audit shell, side by side with the plain shell:
// `bash -c true`, `vqmsh -c true` for a user at "no_audit" (the shell steps
// aside at once) and for an audited user (the daemon, the real qmd, answers:
// reachability, the preferred shell, the session). Every variant runs on a
// fresh pty as that user inside the same sandbox, from process start to exit,
// the variants interleaved so machine load hits them alike. The sandbox is a
// configured installation (the sample settings file, the user lists); the
// medians of the wall time and of the CPU time the start used (the shell and
// what it waited for), their differences to bash and their ratios are printed.
//
// With a second audit shell given (an older build, say), its two starts run
// in the same rounds, so old and new are compared under the same load.
//
// usage: startup_bench [RUNS [BASELINE_VQMSH]]   (default 200 runs; needs root)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/binaries.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"
#include "vqmfw_testing/standins.h"

namespace {

using namespace std::chrono_literals;
using namespace vqm::testsupport;
using Clock = std::chrono::steady_clock;

constexpr uid_t kAudited = 4301;
constexpr uid_t kNoAudit = 4302;

struct Variant {
  std::string name;
  std::string path;
  std::vector<std::string> argv;
  uid_t uid;
};

struct Sample {
  std::vector<double> wall;  // ms
  std::vector<double> cpu;   // ms, user and system
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ChildrenCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs < 1 || argc > 3 || !RunningAsRealRoot()) {
    std::fprintf(stderr, "usage: startup_bench [RUNS [BASELINE_VQMSH]] (as root)\n");
    return 2;
  }
  const std::string vqmsh = BuiltBinary("vqmsh");
  const std::string baseline = argc > 2 ? argv[2] : "";
  if (!baseline.empty() && ::access(baseline.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: not an executable\n", baseline.c_str());
    return 2;
  }

  Sandbox box;
  box.AddPasswdEntry({"benchaud", kAudited, kAudited, "", "/tmp", "/bin/bash"});
  box.AddPasswdEntry({"benchskip", kNoAudit, kNoAudit, "", "/tmp", "/bin/bash"});
  // A configured installation: the settings file and the lists the shell
  // consults are in place (an absent list is an error the shell must report
  // to the daemon at every start, which is not the cost being measured).
  box.WriteFile(vqm::paths::kConfigFile,
                vqmfw_testing::HostFile(VQM_SOURCE_DIR "/dist/veltraneqm.conf.sample"));
  box.WriteFile(vqm::paths::kUserIgnore, "benchskip:no_audit\n");
  box.WriteFile(vqm::paths::kUidIgnore, "");
  box.WriteFile(vqm::paths::kApuList, "root\n");
  box.MakeDir("/bin/vqmx");
  box.WriteFile("/bin/vqmx/bash", vqmfw_testing::HostFile("/bin/bash"), 0755);
  vqmfw_testing::WriteUtmp(box, {vqmfw_testing::RunLevelRecord('3')});

  // The daemon users really meet.
  SpawnOptions d;
  d.path = BuiltBinary("qmd");
  d.argv = {"qmd"};
  d.env = MinimalEnv();
  d.sandbox = &box;
  d.pty = false;
  d.stdio = {StdioChoice::Null(), StdioChoice::Pipe(), StdioChoice::Pipe()};
  Process daemon = Spawn(d);
  if (!box.WaitForSyslog("listening on", 30s)) {
    std::fprintf(stderr, "qmd did not start\n%s\n", daemon.Output(Stream::kStderr).c_str());
    return 1;
  }

  std::vector<Variant> variants = {
      {"bash", "/bin/bash", {"bash", "-c", "true"}, kAudited},
      {"vqmsh no_audit", vqmsh, {"vqmsh", "-c", "true"}, kNoAudit},
      {"vqmsh audited", vqmsh, {"vqmsh", "-c", "true"}, kAudited},
  };
  if (!baseline.empty()) {
    variants.push_back({"baseline no_audit", baseline, {"vqmsh", "-c", "true"}, kNoAudit});
    variants.push_back({"baseline audited", baseline, {"vqmsh", "-c", "true"}, kAudited});
  }
  std::map<std::string, Sample> samples;
  for (int run = 0; run < runs; ++run) {
    for (size_t k = 0; k < variants.size(); ++k) {
      const Variant& v = variants[(k + run) % variants.size()];
      SpawnOptions o;
      o.path = v.path;
      o.argv = v.argv;
      o.env = MinimalEnv();
      o.env.push_back("SHELL=/bin/bash");
      o.sandbox = &box;
      o.credentials = Credentials{v.uid, v.uid, {}};
      const double cpuBefore = ChildrenCpuMs();
      auto start = Clock::now();
      Process p = Spawn(o);
      ExitStatus st = p.Wait();
      double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!(st.exited() && st.code == 0)) {
        std::fprintf(stderr, "%s: %s\n%s\n", v.name.c_str(), st.ToString().c_str(),
                     p.Output().c_str());
        return 1;
      }
      samples[v.name].wall.push_back(took);
      samples[v.name].cpu.push_back(ChildrenCpuMs() - cpuBefore);
    }
  }
  daemon.Signal(SIGTERM);
  daemon.Wait(30s);
  // The starts measured must be the ones named: every audited start a
  // recorded session, no "no_audit" start one.
  int expectAudited = 0;
  for (const Variant& v : variants) expectAudited += v.path != "/bin/bash" && v.uid == kAudited;
  expectAudited *= runs;
  int audited = 0, skipped = 0;
  for (const auto& rec : box.SyslogRecords()) {
    audited += rec.message.find("started for benchaud ") != std::string::npos;
    skipped += rec.message.find("started for benchskip ") != std::string::npos;
  }
  if (audited != expectAudited || skipped != 0) {
    std::fprintf(stderr, "qmd recorded %d audited starts (expected %d) and %d no_audit ones\n",
                 audited, expectAudited, skipped);
    return 1;
  }

  const double base = Median(samples["bash"].wall);
  const double baseCpu = Median(samples["bash"].cpu);
  std::printf("%d runs each, medians from spawn to exit (wall) and of the CPU time used\n", runs);
  for (const Variant& v : variants) {
    const double m = Median(samples[v.name].wall);
    const double c = Median(samples[v.name].cpu);
    std::printf("%-18s %8.2f ms  %+7.2f ms vs bash  x%.2f   cpu %6.2f ms  %+6.2f ms\n",
                v.name.c_str(), m, m - base, m / base, c, c - baseCpu);
  }
  std::printf("targets: no_audit within 3 ms of bash, audited within 10 ms of bash\n");
  return 0;
}
