// libFuzzer target: arbitrary bytes as a configuration file (loaded with and
// without expansion, then every getter over every loaded name with the bytes
// as the default list text), as a list file (parsed from a stream and read
// through "file:" and secureOpen), and through the smaller text rules.
//
// "file:" values name arbitrary paths, and opening some device nodes has
// side effects. List lookups whose texts point anywhere but the fixture
// directory below are therefore left out; that directory holds a list file
// of every kind secureOpen judges, and the seed corpus refers to them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cproperties/cproperties.h"
#include "cproperties_internal.h"

namespace {

constexpr std::string_view kFixtureDir = "/tmp/cprop-fuzz-lists/";
constexpr char kFuzzList[] = "/tmp/cprop-fuzz-lists/fuzz.lst";

void writeFile(const std::string& path, const char* content, mode_t mode) {
  cprop::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return;
  if (write(fd.get(), content, strlen(content)) < 0) return;
  fchmod(fd.get(), mode);
}

void makeFixtures() {
  const std::string dir(kFixtureDir);
  // Each fixture may exist from an earlier run; failures are harmless.
  mkdir(dir.c_str(), 0755);
  writeFile(dir + "good.lst", "a,b\n# c\n  d  \n", 0644);
  writeFile(dir + "ww.lst", "w\n", 0666);
  writeFile(dir + "hard.lst", "h\n", 0644);
  if (link((dir + "hard.lst").c_str(), (dir + "hard2.lst").c_str()) != 0) {
    // already linked
  }
  if (symlink((dir + "good.lst").c_str(), (dir + "link.lst").c_str()) != 0) {
    // already there
  }
  mkfifo((dir + "fifo.lst").c_str(), 0644);
  mkdir((dir + "dir.lst").c_str(), 0755);
}

// True when a list lookup over `text` stays inside the fixture directory.
bool safeListText(const char* text) {
  if (text == nullptr) return true;
  const auto path = cprop::listFilePath(text);
  if (!path) return true;
  return path->substr(0, kFixtureDir.size()) == kFixtureDir &&
         path->find("..") == std::string_view::npos;
}

FILE* openBytes(const uint8_t* data, size_t size) {
  // fmemopen refuses an empty buffer; an empty file is nothing to parse.
  if (size == 0) return nullptr;
  return fmemopen(const_cast<uint8_t*>(data), size, "r");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeFixtures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text(bytes.c_str());  // up to the first NUL, as a C caller sees it

  for (const int expand : {0, 1}) {
    cprop::UniqueFile stream(openBytes(data, size));
    if (!stream) break;
    CProperties2Ptr props;
    newPropsFromStream(&props, stream.get(), expand, 0);
    if (!props) continue;
    struct Named {
      std::string name;
      std::string intervalue;
    };
    std::vector<Named> names;
    if (const ValueList* all = props->getPropertyList(nullptr, nullptr)) {
      for (const ValueList::Item* it = all->first(); it != nullptr; it = all->next(it)) {
        names.push_back({ValueList::get(it, 0), ValueList::get(it, 2)});
      }
    }
    const bool safeDefault = safeListText(text.c_str());
    for (const Named& entry : names) {
      const char* n = entry.name.c_str();
      props->getPropertyWithDefault(n, text.c_str(), nullptr);
      props->getInt(n, 1, nullptr);
      props->getUInt(n, 1, nullptr);
      props->getBool(n, false, nullptr);
      props->getTime(n, 's', 1, nullptr);
      props->getTime(n, 'M', -1, nullptr);
      props->getPropertyList(n, nullptr);
      if (!safeListText(entry.intervalue.c_str())) continue;
      const char* def = safeDefault ? text.c_str() : nullptr;
      const ValueList* l = props->getValueList(n, def, nullptr);
      if (l != nullptr) {
        for (const ValueList::Item* it = l->first(); it != nullptr; it = l->next(it)) {
          props->isStringInPropertyList(n, ValueList::get(it, 0), nullptr, nullptr);
        }
        props->releaseValue(l);
      }
      props->isStringInPropertyList(n, text.c_str(), def, nullptr);
    }
    if (safeDefault) props->getValueList("fuzz.default", text.c_str(), nullptr);
    std::string copy = text;
    props->expandEnvVariables(copy);
    if (!names.empty()) props->deleteProperty(names.front().name.c_str(), nullptr);
    props->delPropertySet(text.c_str(), nullptr);
  }
  isStringInPropertyList(nullptr, nullptr, "root", text.c_str(), nullptr);

  // The bytes as a list file: parsed from a stream, and read for real.
  if (cprop::UniqueFile stream{openBytes(data, size)}) {
    std::vector<std::string> items;
    cprop::readListFile(stream.get(), items);
  }
  {
    cprop::UniqueFd fd(open(kFuzzList, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() >= 0 && write(fd.get(), data, size) == static_cast<ssize_t>(size)) {
      fd.reset();
      CProperties2 props(0, 0);
      props.setProperty("l", (std::string("file:") + kFuzzList).c_str());
      props.getValueList("l", "fallback", nullptr);
    }
  }

  // The smaller rules on their own.
  cprop::splitListText(bytes);
  cprop::defaultTextContains(bytes, "root");
  cprop::valueFromIntervalue(bytes);
  cprop::loadSetting(bytes);
  cprop::ksetValueFromContent(bytes, true);
  cprop::computeTime(bytes, 's', 30);
  return 0;
}
