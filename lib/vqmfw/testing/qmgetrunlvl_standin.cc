// A stand-in for the run-level program, for tests only: exits with the
// number in its answer file (a missing file: 3), or kills itself when the
// file says "signal". Each call appends one line describing how it was
// started -- its arguments and which descriptors it found open -- so tests
// can check the caller's child set-up.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "vqm/paths.h"

int main(int argc, char** argv) {
  std::string line = "argc=" + std::to_string(argc);
  for (int i = 0; i < argc; ++i) line += " argv" + std::to_string(i) + "='" + argv[i] + "'";
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int self = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == self) continue;
      fds += std::string(fds.empty() ? "" : ",") + e->d_name;
    }
    ::closedir(d);
  }
  char target[64] = {};
  ssize_t n = ::readlink("/proc/self/fd/1", target, sizeof target - 1);
  line += " fds=" + fds + " stdout=" + (n > 0 ? target : "?");
  std::ofstream(vqm::paths::kRunLevelStandinCalls, std::ios::app) << line << "\n";

  std::ifstream in(vqm::paths::kRunLevelStandinAnswer);
  std::string answer;
  if (!(in >> answer)) return 3;
  if (answer == "signal") ::kill(::getpid(), SIGKILL);
  return std::atoi(answer.c_str());
}
