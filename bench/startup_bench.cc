// Start-up cost of the audit shell, side by side with the plain shell:
// `bash -c true`, `vqmsh -c true` for a user at "no_audit" (the shell steps
// aside at once) and for an audited user (the daemon answers: reachability,
// the preferred shell, the session). Every variant runs on a fresh pty as
// that user inside the same sandbox, from process start to exit, the
// variants interleaved so machine load hits them alike; the medians, their
// differences to bash and their ratios are printed.
//
// usage: startup_bench [RUNS]   (default 200 per variant; needs root)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "peer.h"
#include "testsupport/binaries.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"
#include "vqmfw_testing/standins.h"

namespace {

using namespace vqm::testsupport;
using Clock = std::chrono::steady_clock;

constexpr uid_t kAudited = 4301;
constexpr uid_t kNoAudit = 4302;

struct Variant {
  const char* name;
  std::string path;
  std::vector<std::string> argv;
  uid_t uid;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs < 1 || !RunningAsRealRoot()) {
    std::fprintf(stderr, "usage: startup_bench [RUNS] (as root)\n");
    return 2;
  }
  Sandbox box;
  box.AddPasswdEntry({"benchaud", kAudited, kAudited, "", "/tmp", "/bin/bash"});
  box.AddPasswdEntry({"benchskip", kNoAudit, kNoAudit, "", "/tmp", "/bin/bash"});
  box.WriteFile(vqm::paths::kUserIgnore, "benchskip:no_audit\n");
  box.MakeDir("/bin/vqmx");
  box.WriteFile("/bin/vqmx/bash", vqmfw_testing::HostFile("/bin/bash"), 0755);
  vqmfw_testing::WriteUtmp(box, {vqmfw_testing::RunLevelRecord('3')});

  qmd::PeerScript script;
  script.passwdShell = "/bin/bash";
  qmd::QmdPeer peer(script);
  std::string error;
  if (!peer.Serve(box.BindUnixSocket(vqm::paths::kDefaultSocket).release(), &error)) {
    std::fprintf(stderr, "daemon peer: %s\n", error.c_str());
    return 1;
  }

  const std::string vqmsh = BuiltBinary("vqmsh");
  const Variant variants[] = {
      {"bash", "/bin/bash", {"bash", "-c", "true"}, kAudited},
      {"vqmsh no_audit", vqmsh, {"vqmsh", "-c", "true"}, kNoAudit},
      {"vqmsh audited", vqmsh, {"vqmsh", "-c", "true"}, kAudited},
  };
  std::map<std::string, std::vector<double>> ms;
  for (int run = 0; run < runs; ++run) {
    for (size_t k = 0; k < std::size(variants); ++k) {
      const Variant& v = variants[(k + run) % std::size(variants)];
      SpawnOptions o;
      o.path = v.path;
      o.argv = v.argv;
      o.env = MinimalEnv();
      o.env.push_back("SHELL=/bin/bash");
      o.sandbox = &box;
      o.credentials = Credentials{v.uid, v.uid, {}};
      auto start = Clock::now();
      Process p = Spawn(o);
      ExitStatus st = p.Wait();
      double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!(st.exited() && st.code == 0)) {
        std::fprintf(stderr, "%s: %s\n%s\n", v.name, st.ToString().c_str(), p.Output().c_str());
        return 1;
      }
      ms[v.name].push_back(took);
    }
  }
  double base = Median(ms["bash"]);
  std::printf("%d runs each, median wall time from spawn to exit\n", runs);
  for (const Variant& v : variants) {
    double m = Median(ms[v.name]);
    std::printf("%-16s %8.2f ms   +%6.2f ms vs bash   x%.2f\n", v.name, m, m - base, m / base);
  }
  std::printf("targets: no_audit within 3 ms of bash, audited within 10 ms of bash\n");
  return 0;
}
