// Replays a fuzz target's corpus in the ordinary build: every file named on
// the command line, or found directly in a directory named there, is handed
// to the target's entry point once, in name order. A crash found by fuzzing
// and then fixed stays fixed once its input joins the corpus.
//
// Each input goes in as an exactly sized heap copy, so that a sanitizer
// build catches a read past its end as the fuzzer would. The name of the
// input is printed before it runs, so a failure shows which one it was.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional in a target; libFuzzer calls it once before the first input.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The regular files directly inside `dir`, sorted; false when it cannot be
// read.
bool ListFiles(const std::string& dir, std::vector<std::string>* out) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return false;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(path);
  }
  std::sort(names.begin(), names.end());
  out->insert(out->end(), names.begin(), names.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS-DIR-OR-FILE...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!IsDirectory(argv[i])) {
      inputs.emplace_back(argv[i]);
    } else if (!ListFiles(argv[i], &inputs)) {
      std::fprintf(stderr, "cannot read the directory %s\n", argv[i]);
      return 2;
    }
  }
  // An empty or misnamed corpus would otherwise pass without testing anything.
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs found\n");
    return 2;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  for (const std::string& path : inputs) {
    const std::optional<std::string> bytes = vqm::testsupport::ReadFileContents(path);
    if (!bytes) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes->size());
    auto copy = std::make_unique<uint8_t[]>(bytes->size());
    if (!bytes->empty()) std::memcpy(copy.get(), bytes->data(), bytes->size());
    LLVMFuzzerTestOneInput(copy.get(), bytes->size());
  }
  std::fprintf(stderr, "%zu inputs replayed\n", inputs.size());
  return 0;
}
