// The parts of the library that live at fixed paths, run inside the test
// sandbox: the kset entries read from /var/veltranekx/kset.* at every load,
// and the trace file /var/veltraneqm/cproperties.log.<pid> switched on by
// VFW_PROPERTIES2_DEBUG. Code under test runs in a child inside the sandbox
// and reports on its standard output; the test checks that and the files.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cproperties/cproperties.h"
#include "cproperties_internal.h"
#include "test_util.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"

namespace cprop::testing {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using vqm::testsupport::RunResult;
using vqm::testsupport::Sandbox;

// Loads a file that refers to the four kset names (and the same names as
// environment variables and properties) and prints what each became.
int printKsetExpansion() {
  // The environment value must lose to the kset host file, which is why the expected output has
  // h=myhost rather than from-env.
  setenv("JOINNAME", "from-env", 1);
  // ZONE is also defined as a property, and $site and $Domain use other letter cases than the kset
  // names, so the output shows which source wins for each. The five properties defined here
  // account for size=5.
  auto p = loadText(
      "ZONE: from-property\n"
      "h: $JOINNAME\ns: [$site]\nd: $Domain\nz: $ZONE\n",
      1);
  if (!p) return 2;
  for (const char* k : {"h", "s", "d", "z"})
    printf("%s=%s\n", k, str(p->getProperty(k, nullptr)).c_str());
  // Kset entries are not properties.
  printf("size=%zu\n", p->size());
  // dump lists kset entries as TYPE: KSET lines next to the properties, and the tests match those
  // lines.
  p->dump(stdout);
  return 0;
}

class FixedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      // Building a sandbox throws when the machine cannot provide one, and the test is then
      // skipped rather than failed.
      sandbox_.emplace();
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no sandbox on this machine: " << e.what();
    }
    // Each test starts with no kset files and creates only the ones it needs, so the results
    // depend only on what the test wrote.
    for (const char* p : {vqm::paths::kKsetHost, vqm::paths::kKsetSite, vqm::paths::kKsetDomain,
                          vqm::paths::kKsetZone}) {
      sandbox_->Remove(p);
    }
  }
  Sandbox& sb() { return *sandbox_; }
  std::optional<Sandbox> sandbox_;
};

TEST_F(FixedPaths, KsetEntriesWinOverEnvironmentAndProperties) {
  sb().WriteFile(vqm::paths::kKsetHost, "myhost\n");
  sb().WriteFile(vqm::paths::kKsetSite, "  site one  \n");
  // The 0x01 control byte makes ksetValueFromContent reject the whole file, so d prints <unknown>.
  // A single trailing newline is allowed, as the host and site files show.
  sb().WriteFile(vqm::paths::kKsetDomain, "bad\x01value\n");
  // Only the leftmost CN component's value, up to the first comma, becomes the zone, which gives
  // "zone1".
  sb().WriteFile(vqm::paths::kKsetZone, "CN=zone1,OU=zones,DC=example\n");
  const RunResult r = sb().Run(printKsetExpansion);
  ASSERT_TRUE(r.status.exited()) << r.status << r.err;
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("h=myhost\ns=[site one]\nd=<unknown>\nz=zone1\nsize=5\n"));
  EXPECT_THAT(r.out, HasSubstr("TYPE: KSET NAME: JOINNAME VALUE: myhost INTERVALUE: myhost\n"));
  EXPECT_THAT(r.out, HasSubstr("TYPE: KSET NAME: ZONE VALUE: zone1 INTERVALUE: zone1\n"));
}

TEST_F(FixedPaths, UnreadableKsetFilesAreUnknown) {
  // Missing (host), a FIFO (site: must not block), a directory (domain),
  // empty (zone).
  sb().MakeDir(vqm::paths::kKsetDomain);
  sb().WriteFile(vqm::paths::kKsetZone, "");
  const RunResult r = sb().Run([] {
    // The FIFO is made inside the child, and exit code 3 tells a failed mkfifo apart from a failed
    // load. readKsetFile opens with O_NONBLOCK, so the open returns at once and the zero size
    // gives <unknown> instead of a hang.
    if (mkfifo(vqm::paths::kKsetSite, 0644) != 0) return 3;
    return printKsetExpansion();
  });
  ASSERT_TRUE(r.status.exited()) << r.status << r.err;
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("h=<unknown>\ns=[<unknown>]\nd=<unknown>\nz=<unknown>\n"));
}

// Runs `ops` with VFW_PROPERTIES2_DEBUG=level and returns the trace file's
// content (nullopt when there is none) after the child ended.
std::optional<std::string> traceOf(Sandbox& sb, const char* level, std::function<void()> ops,
                                   mode_t* mode = nullptr) {
  // The trace file is created under the state directory, so that directory must exist first.
  sb.MakeDir(vqm::paths::kStateDir);
  const RunResult r = sb.Run([level, &ops] {
    if (level != nullptr)
      setenv("VFW_PROPERTIES2_DEBUG", level, 1);
    else
      unsetenv("VFW_PROPERTIES2_DEBUG");
    ops();
    // The trace file is named after the child's pid, so the child prints it for the parent to
    // rebuild the path with kPropertiesTrace.
    printf("%d\n", static_cast<int>(getpid()));
    return 0;
  });
  // This uses EXPECT rather than ASSERT because the helper returns a value.
  EXPECT_TRUE(r.status.exited() && r.status.code == 0) << r.status << r.err;
  char path[128];
  snprintf(path, sizeof(path), vqm::paths::kPropertiesTrace, atoi(r.out.c_str()));
  if (mode != nullptr) {
    // Only the permission bits are kept, so the caller can compare them with 0600.
    if (auto st = sb.Stat(path)) *mode = st->st_mode & 07777;
  }
  return sb.ReadFile(path);
}

TEST_F(FixedPaths, TraceFileAtLockLevel) {
  const bool root = vqm::testsupport::RunningAsRealRoot();
  // Only a real root can give the file to uid 1000. Otherwise it is written with uid 0, which is
  // why the ownership message is checked only under root.
  sb().WriteFile("/etc/veltranekx/uid1000.lst", "u\n", 0644, root ? 1000 : 0, 0);
  // Mode 0666 sets S_IWOTH, which the world-writable check in secureCheckFd rejects.
  sb().WriteFile("/etc/veltranekx/ww.lst", "w\n", 0666);
  mode_t mode = 0;
  const auto trace = traceOf(
      sb(), "6",
      [] {
        // t is negative and u carries unit x. l3 names a missing file, and l4 names a directory,
        // which fails the regular-file check and is traced as an unknown error.
        auto p = loadText(
            "t: -5\nu: 10x\nl1: file:/etc/veltranekx/uid1000.lst\nl2: file:/etc/veltranekx/ww.lst\n"
            "l3: file:/etc/veltranekx/none.lst\nl4: file:/etc\n",
            0);
        p->getTime("t", 's', 30, nullptr);
        p->getTime("u", 's', 30, nullptr);
        for (const char* l : {"l1", "l2", "l3", "l4"}) p->getValueList(l, "d", nullptr);
        p->getValueList("undefined", nullptr, nullptr);
        p->dump(nullptr);
      },
      &mode);
  ASSERT_TRUE(trace.has_value());
  // The trace file must be readable and writable by its owner only.
  EXPECT_EQ(mode, 0600u);
  const std::string& t = *trace;
  // Each trace line has a parenthesised hexadecimal field before " : ", and this pattern matches
  // it loosely.
  const char* kPrefix = "\\([0-9A-F]+\\) : ";
  EXPECT_THAT(t,
              ContainsRegex(std::string("LOCK    : getValueList ") + kPrefix + "Take the lock\n"));
  EXPECT_THAT(t, ContainsRegex(std::string("LOCK    : getValueList ") + kPrefix +
                               "Take the freelist lock\n"));
  EXPECT_THAT(t, ContainsRegex(std::string("LOCK    : getValueList ") + kPrefix +
                               "Release the freelist lock\n"));
  EXPECT_THAT(t,
              ContainsRegex(std::string("TRACE   : getValueList ") + kPrefix + " Enter arg: l1\n"));
  EXPECT_THAT(
      t,
      HasSubstr(
          ") : Negative time specification in property file for t is ignored.  Using default.\n"));
  EXPECT_THAT(t, HasSubstr(") : Bad unit specification in property file: x\n"));
  if (root) {
    EXPECT_THAT(
        t,
        HasSubstr(
            ") : Config file [/etc/veltranekx/uid1000.lst]is not owned by root. Skip reading "
            "config file for property l1. Please change its owner to root to enhance security.\n"));
  }
  EXPECT_THAT(
      t,
      HasSubstr(
          ") : Config file [/etc/veltranekx/ww.lst] is world writable. Skip reading config file "
          "for property l2. Please ensure the file is not world writable to enhance security.\n"));
  EXPECT_THAT(t, HasSubstr(") : Config file does not exist: /etc/veltranekx/none.lst\n"));
  EXPECT_THAT(
      t,
      HasSubstr(") : Cannot open config file [/etc] due to unknown error. Skip reading config file "
                "for property l4.\n"));
  EXPECT_THAT(t, HasSubstr(") : undefined is not defined\n"));
  EXPECT_THAT(t, ContainsRegex(std::string("INFO    : dump ") + kPrefix +
                               "TYPE: PROPERTIES NAME: t VALUE: -5 INTERVALUE: -5\n"));
  EXPECT_THAT(t, ContainsRegex(std::string("INFO    : dump ") + kPrefix +
                               "TYPE: KSET NAME: ZONE VALUE: <unknown> "
                               "INTERVALUE: <unknown>\n"));
  // No kset files exist here, so loading records why the host file could not be opened.
  EXPECT_THAT(t, HasSubstr(") : Error to open kset file: /var/veltranekx/kset.host\n"));
}

TEST_F(FixedPaths, TraceLevelFiltersAndUnsetMeansNoFile) {
  auto ops = [] {
    auto p = loadText("t: -5\n", 0);
    p->getTime("t", 's', 30, nullptr);
    p->getValueList("undefined", nullptr, nullptr);
  };
  // Level 2 keeps warnings such as the one for the negative time, but drops DEBUG, LOCK and TRACE
  // lines.
  const auto warning = traceOf(sb(), "2", ops);
  ASSERT_TRUE(warning.has_value());
  EXPECT_THAT(*warning, AllOf(HasSubstr("WARNING : getTime ("), Not(HasSubstr("DEBUG")),
                              Not(HasSubstr("LOCK")), Not(HasSubstr("TRACE"))));
  // When the variable is unset, no trace file is created at all.
  EXPECT_FALSE(traceOf(sb(), nullptr, ops).has_value());
}

TEST_F(FixedPaths, MissingConfigurationTraced) {
  // With the configuration file removed, even level 1 must record the failed open.
  sb().Remove(vqm::paths::kConfigFile);
  const auto trace = traceOf(sb(), "1", [] {
    CProperties2Ptr p;
    newPropsFromFile(&p, vqm::paths::kConfigFile, 1, 0);
  });
  ASSERT_TRUE(trace.has_value());
  EXPECT_THAT(*trace, HasSubstr(std::string(") : Error in opening config file: ") +
                                vqm::paths::kConfigFile + "\n"));
}

}  // namespace
}  // namespace cprop::testing
