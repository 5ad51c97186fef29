// "qmctl config get|set" on the fixed configuration file inside the test
// sandbox: what set writes, get prints back and the loader reads; every
// refusal with its exit status, one clear line and the file untouched.
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cproperties/cproperties.h"
#include "testsupport/binaries.h"
#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "vqm/paths.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vqm::testsupport::BuiltBinary;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::Millis;
using vqm::testsupport::RunResult;
using vqm::testsupport::Sandbox;

// This is the literal path the sandboxed qmctl reads and writes, and the expected messages below
// embed it.
constexpr const char kConf[] = "/etc/veltraneqm/veltraneqm.conf";

class QmctlConfig : public ::testing::Test {
 protected:
  // Prepends the built binary and the "config" verb, so each case lists only what follows "qmctl
  // config".
  RunResult Qmctl(std::vector<std::string> args, vqm::testsupport::RunOptions options = {}) {
    args.insert(args.begin(), "config");
    args.insert(args.begin(), BuiltBinary("qmctl"));
    return box_.Exec(args, options);
  }
  // An absent file reads as "<missing>", so comparing contents still works when the file is gone.
  std::string File() { return box_.ReadFile(kConf).value_or("<missing>"); }

  Sandbox box_;
};

TEST_F(QmctlConfig, SetWritesTheTextThatGetPrintsAndTheShellReads) {
  box_.WriteFile(kConf, "# audit settings\nlog: INFO\n");
  // text is what set receives and what get must print back byte for byte. value is what the
  // library's loader returns for that same setting.
  struct Case {
    const char* key;
    const char* text;
    const char* value;  // as the shell reads it (no expansion)
  };
  // The cases run in order. The first rewrites the existing "log" line and the second adds a new
  // key, which is what the StartsWith check below relies on.
  const Case cases[] = {
      {"log", "DEBUG", "DEBUG"},
      {"qmsh.user.skiplist", "alice, bob carol", "alice, bob carol"},
      {"qmsh.auditstdin.except", "\"  two  blanks  \"", "  two  blanks  "},
      {"home.ref", "$HOME/x", "$HOME$/x"},
      {"literal.dollar", "\\$HOME", "$$HOME"},
      {"braces", "${HOME}", "$${HOME}"},
      {"escapes", "a\\nb\\tc\\,d\\\\e", "a\nb\tc,d\\e"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Every set must exit 0 and stay silent on standard error. The get that follows must print the
    // text exactly as given, with no expansion or unescaping, plus a newline.
    RunResult set = Qmctl({"set", c.key, c.text});
    EXPECT_EQ(set.status, ExitStatus::Exited(0)) << set.err;
    EXPECT_EQ(set.err, "");
    RunResult get = Qmctl({"get", c.key});
    EXPECT_EQ(get.status, ExitStatus::Exited(0)) << get.err;
    EXPECT_EQ(get.out, std::string(c.text) + "\n");
  }
  const std::string file = File();
  // The leading comment line survives, the existing key is rewritten in place, and new keys follow
  // it.
  EXPECT_THAT(file,
              StartsWith("# audit settings\nlog: DEBUG\nqmsh.user.skiplist: alice, bob carol\n"));
  // The loader runs inside the sandbox so it reads the same file. Reading every key after all the
  // sets shows that later writes kept the earlier settings.
  auto r = box_.Run([&] {
    CProperties2Ptr p;
    if (newPropsFromFile(&p, kConf, 0, 0) != 0) return 1;
    for (const auto& c : cases) std::printf("%s=[%s]\n", c.key, p->getProperty(c.key, nullptr));
    return 0;
  });
  std::string expected;
  for (const auto& c : cases) expected += std::string(c.key) + "=[" + c.value + "]\n";
  EXPECT_EQ(r.out, expected);
}

TEST_F(QmctlConfig, RefusalsLeaveTheFileAsItWas) {
  const std::string original = "k: v\n";
  box_.WriteFile(kConf, original);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // the start of the one line on standard error
  };
  // 1100 characters plus the "k: " prefix make the 1103-character line named in the expected
  // message.
  const std::string longValue(1100, 'x');
  // The statuses follow kConfigUsage: 2 for the command's shape, 3 for an unset key on get, and 4
  // for a bad key or an unwritable value. err is matched only as a prefix of standard error.
  const Case cases[] = {
      {{}, 2, "qmctl: 'config' needs 'get KEY' or 'set KEY VALUE'\nTry 'qmctl --help'"},
      {{"frob"}, 2, "qmctl: unknown config command 'frob'\n"},
      {{"get"}, 2, "qmctl: 'config get' needs a key\n"},
      {{"set", "k"}, 2, "qmctl: 'config set' needs a key and a value\n"},
      {{"get", "k", "extra"}, 2, "qmctl: unexpected argument 'extra'\n"},
      {{"get", "missing"}, 3, "qmctl: missing is not set in /etc/veltraneqm/veltraneqm.conf\n"},
      {{"set", "a b", "v"}, 4, "qmctl: bad key 'a b': a key is 1 to 200 letters"},
      {{"set", "a\nb", "v"}, 4, "qmctl: bad key 'a\\x0Ab'"},
      {{"set", "a:b", "v"}, 4, "qmctl: bad key 'a:b'"},
      {{"set", "", "v"}, 4, "qmctl: bad key ''"},
      {{"set", "k", "two\nlines"},
       4,
       "qmctl: the value for k holds a control character (\\x0A); write a line break as \\n"},
      {{"set", "k", " lead"},
       4,
       "qmctl: the value for k cannot be written: blanks at its start or end"},
      {{"set", "k", "a  b"},
       4,
       "qmctl: the value for k cannot be written: blanks at its start or end"},
      {{"set", "k", "ends\\"},
       4,
       "qmctl: the value for k cannot be written: it ends in a lone backslash"},
      {{"set", "k", longValue},
       4,
       "qmctl: the value for k cannot be written: the line would be 1103 characters"},
  };
  // Every refusal, usage errors included, must leave standard output empty and the file
  // byte-identical.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("<none>")
                                : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    RunResult r = Qmctl(c.args);
    EXPECT_EQ(r.status, ExitStatus::Exited(c.status)) << r.err;
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(File(), original);
  }
}

// A set against a file that must not or cannot be written exits 1 and prints the library's message
// unchanged.
TEST_F(QmctlConfig, FileProblemsAreExitOne) {
  struct Case {
    const char* what;
    std::function<void(Sandbox&)> make;
    const char* err;
  };
  const Case cases[] = {
      {"missing",
       [](Sandbox& b) {
         // Writing and then removing the file leaves nothing at kConf before set runs.
         b.WriteFile(kConf, "");
         b.Remove(kConf);
       },
       "qmctl: Unable to open config file /etc/veltraneqm/veltraneqm.conf: it does not exist\n"},
      {"world-writable", [](Sandbox& b) { b.WriteFile(kConf, "k: v\n", 0666); },
       "qmctl: Config file [/etc/veltraneqm/veltraneqm.conf] is world writable. Not writing it.\n"},
      {"read-only file system",
       [](Sandbox& b) {
         b.WriteFile(kConf, "k: v\n");
         auto r = b.Run([] {
           const char* dir = "/etc/veltraneqm";
           // The directory is bind-mounted on itself so that it alone can be remounted read-only.
           // Creating the lock file beside the configuration file then fails.
           if (mount(dir, dir, nullptr, MS_BIND, nullptr) != 0) return 1;
           return mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ? 2
                                                                                               : 0;
         });
         ASSERT_EQ(r.status, ExitStatus::Exited(0));
       },
       "qmctl: Unable to create lock file /etc/veltraneqm/veltraneqm.conf.lock: Read-only file "
       "system\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(box_);
    // The contents are captured after make runs, so the "missing" case compares "<missing>" with
    // "<missing>".
    const std::string before = File();
    RunResult r = Qmctl({"set", "k", "new"});
    EXPECT_EQ(r.status, ExitStatus::Exited(1)) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(File(), before);
  }
}

TEST_F(QmctlConfig, LockHeldTooLongIsExitFive) {
  box_.WriteFile(kConf, "k: v\n");
  // Another writer inside holds the lock until the release file appears.
  auto holder = box_.Start([] {
    // The holder takes the lock through the same library call that set uses, and stays inside the
    // callback until it is released.
    return updatePropertyFile(
        kConf,
        [](CProperties2&) {
          // "locked" is printed from inside the callback, so once it appears the lock is held.
          std::fputs("locked\n", stdout);
          std::fflush(stdout);
          while (access("/etc/veltraneqm/release", F_OK) != 0) usleep(5000);
          return 0;
        },
        nullptr);
  });
  ASSERT_TRUE(holder.WaitFor("locked", Millis{30'000}, vqm::testsupport::Stream::kStdout));
  // qmctl waits for the lock for about a second and then gives up with status 5, while the holder
  // is still polling.
  RunResult r = Qmctl({"set", "k", "new"});
  EXPECT_EQ(r.status, ExitStatus::Exited(5));
  EXPECT_EQ(r.err,
            "qmctl: Unable to create lock file /etc/veltraneqm/veltraneqm.conf.lock: another "
            "writer holds it "
            "(for more than a second); try again\n");
  // The release file ends the holder's polling loop. The same set must then succeed, leaving
  // exactly the new line in the file.
  box_.WriteFile("/etc/veltraneqm/release", "");
  EXPECT_EQ(holder.Wait(Millis{30'000}), ExitStatus::Exited(0));
  EXPECT_EQ(Qmctl({"set", "k", "new"}).status, ExitStatus::Exited(0));
  EXPECT_EQ(File(), "k: new\n");
}

TEST_F(QmctlConfig, OnlyRootMayUseIt) {
  // Running qmctl under other credentials needs real root, so the test is skipped otherwise.
  if (!vqm::testsupport::RunningAsRealRoot()) GTEST_SKIP() << "needs root";
  box_.WriteFile(kConf, "k: v\n");
  vqm::testsupport::RunOptions asUser;
  // Runs qmctl as uid and gid 1000 with no supplementary groups.
  asUser.credentials = vqm::testsupport::Credentials{1000, 1000, {}};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", "k"}, {"set", "k", "x"}}) {
    RunResult r = Qmctl(args, asUser);
    // Both verbs stop at the root check, before Get or Set touches the file, so each exits 1 and
    // the file stays as written.
    EXPECT_EQ(r.status, ExitStatus::Exited(1));
    EXPECT_EQ(r.err, "qmctl: only root may read or change the configuration\n");
  }
  EXPECT_EQ(File(), "k: v\n");
}

}  // namespace
