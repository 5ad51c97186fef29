// The audit shell with a backend that records nothing: the relay's own cost,
// the baseline the recorded shell is compared with in bench/relay_bench.sh.
#include <memory>

#include "backend.h"
#include "startup.h"

int main(int argc, char** argv, char** envp) {
  return QmshMain(argc, argv, envp, [] { return std::make_unique<QmshBackend>(); });
}
