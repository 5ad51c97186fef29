// Always-allowed users and the always-permitted login right. The list files
// and the configuration live at fixed paths, so those cases run in the
// sandbox; the line and message rules are pure.
#include "vqmfw/qm_common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/sandbox.h"
#include "vfw/properties.h"
#include "vqm/paths.h"

namespace {

using vqm::testsupport::RunResult;
using vqm::testsupport::Sandbox;

TEST(ClassifyApuLine, LineForms) {
  struct Case {
    const char* line;
    const char* user;
    ApuLine want;
  };
  const Case cases[] = {
      {"+::::::", "anyone", ApuLine::kEveryone},
      {"+::::::", "", ApuLine::kEveryone},
      {"+:::::", "anyone", ApuLine::kIgnored},    // five colons
      {"+:::::::", "anyone", ApuLine::kIgnored},  // seven colons
      {" +::::::", "anyone", ApuLine::kIgnored},  // not exactly the marker
      {"user1:x:1001:1001:U1:/home/user1", "user1", ApuLine::kIgnored},
      {"user1:x:1001:1001:U1:/home/user1:/bin/sh", "user1", ApuLine::kUser},
      {"user1:x:1001:1001:U1:/home/user1:/bin/sh", "User1", ApuLine::kIgnored},
      {"user1:x:1001:1001:U1:/home/user1:/bin/sh", "user", ApuLine::kIgnored},
      {"user1::::::", "user1", ApuLine::kUser},
      {"::::::", "", ApuLine::kIgnored},  // empty name never matches
      {"user1:x:1001:1001:U1:/home/user1:/bin/sh:", "user1", ApuLine::kIgnored},
      {"", "", ApuLine::kIgnored},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClassifyApuLine(c.line, c.user), c.want) << "line '" << c.line << "' user " << c.user;
}

// Runs the always-permitted test for each user inside the sandbox; one
// character per user ("1" permitted, "0" not).
std::string PermittedInSandbox(Sandbox& box, std::vector<std::string> users) {
  RunResult r = box.Run([users] {
    vfw::Properties::Instance(true);
    std::string out;
    for (const auto& u : users) out += IsAlwaysPermittedLogin(nullptr, u) ? '1' : '0';
    std::fputs(out.c_str(), stdout);
    return 0;
  });
  EXPECT_TRUE(r.status.exited() && r.status.code == 0) << r.status << r.err;
  return r.out;
}

std::string AllowedInSandbox(Sandbox& box, std::vector<std::string> users) {
  RunResult r = box.Run([users] {
    std::string out;
    for (const auto& u : users) out += IsAlwaysAllowedUser(u) ? '1' : '0';
    std::fputs(out.c_str(), stdout);
    return 0;
  });
  EXPECT_TRUE(r.status.exited() && r.status.code == 0) << r.status << r.err;
  return r.out;
}

constexpr const char kUser1Entry[] = "user1:x:1001:1001:U1:/home/user1:/bin/sh\n";

TEST(IsAlwaysPermittedLogin, FileContents) {
  Sandbox box;
  struct Case {
    const char* name;
    std::string content;
    const char* want;  // for user1, user2, root
  };
  const Case cases[] = {
      {"five colons", "user1:x:1001:1001:U1:/home/user1\n", "000"},
      {"six colons", kUser1Entry, "100"},
      {"second line", std::string("# comment\n") + kUser1Entry, "100"},
      {"no final newline", "user2:x:1:1:U2:/:/bin/sh", "010"},
      {"everyone", "+::::::\n", "111"},
      {"everyone after others", std::string(kUser1Entry) + "+::::::\n", "111"},
      {"empty file", "", "000"},
      // A line beyond the format's 1023 characters is no entry; its tail
      // must not be read as a line of its own.
      {"overlong line", std::string(1023, 'x') + "+::::::\n", "000"},
      {"overlong then entry", std::string(1023, 'x') + "y\n" + kUser1Entry, "100"},
      {"binary", std::string("\0user1::::::\n", 13), "000"},
  };
  for (const auto& c : cases) {
    box.WriteFile(vqm::paths::kApuList, c.content, 0644, 0, 0);
    EXPECT_EQ(PermittedInSandbox(box, {"user1", "user2", "root"}), c.want) << c.name;
  }
}

TEST(IsAlwaysPermittedLogin, RefusesUntrustedFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "file ownership needs root";
  Sandbox box;
  const std::string apu = vqm::paths::kApuList;
  const std::string real = "/etc/veltranekx/apu.real";

  // Trusted: root-owned, or owned by one of the system uids up to 4.
  box.WriteFile(apu, "+::::::\n", 0644, 3, 0);
  EXPECT_EQ(PermittedInSandbox(box, {"user1"}), "1") << "owner uid 3";

  struct Case {
    const char* name;
    std::function<void()> setUp;
  };
  const Case cases[] = {
      {"missing", [&] { box.Remove(apu); }},
      {"owner 1000", [&] { box.WriteFile(apu, "+::::::\n", 0644, 1000, 0); }},
      {"world-writable", [&] { box.WriteFile(apu, "+::::::\n", 0666, 0, 0); }},
      {"symlink",
       [&] {
         box.WriteFile(real, "+::::::\n", 0644, 0, 0);
         box.Remove(apu);
         box.Symlink(real, apu);
       }},
      {"two hard links",
       [&] {
         box.Remove(apu);
         box.WriteFile(real, "+::::::\n", 0644, 0, 0);
         RunResult r = box.Exec({"/bin/ln", real, apu});
         ASSERT_EQ(r.status.code, 0) << r.err;
       }},
      {"directory",
       [&] {
         box.Remove(apu);
         box.MakeDir(apu);
       }},
  };
  for (const auto& c : cases) {
    c.setUp();
    EXPECT_EQ(PermittedInSandbox(box, {"user1", "root"}), "00") << c.name;
    box.Remove(apu);
    box.Remove(real);
  }
}

TEST(IsAlwaysPermittedLogin, PathFromConfiguration) {
  Sandbox box;
  box.WriteFile(vqm::paths::kConfigFile, "pz.apu.file.path: /etc/other/apu\n");
  box.WriteFile("/etc/other/apu", kUser1Entry);
  box.WriteFile(vqm::paths::kApuList, "+::::::\n");
  EXPECT_EQ(PermittedInSandbox(box, {"user1", "user2"}), "10");
}

TEST(IsAlwaysAllowedUser, ConfiguredList) {
  Sandbox box;
  struct Case {
    const char* name;
    const char* config;  // null: no configuration file
    const char* want;    // for root, user1, user2, ""
  };
  const Case cases[] = {
      {"no configuration", nullptr, "1000"},
      {"unrelated settings", "log: DEBUG\n", "1000"},
      {"two users", "qmsh.user.alwaysallowed.list: user1, user2\n", "0110"},
      {"file list", "qmsh.user.alwaysallowed.list: file:/etc/veltraneqm/allowed\n", "0100"},
      // A list file that fails the checks falls back to the default "root".
      {"refused file list", "qmsh.user.alwaysallowed.list: file:/etc/veltraneqm/open\n", "1000"},
  };
  box.WriteFile("/etc/veltraneqm/allowed", "user1\n");
  box.WriteFile("/etc/veltraneqm/open", "user1\n", 0666);
  for (const auto& c : cases) {
    if (c.config)
      box.WriteFile(vqm::paths::kConfigFile, c.config);
    else
      box.Remove(vqm::paths::kConfigFile);
    EXPECT_EQ(AllowedInSandbox(box, {"root", "user1", "user2", ""}), c.want) << c.name;
  }
}

}  // namespace
