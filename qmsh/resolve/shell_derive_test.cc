// Real-shell derivation and validation. Everything that looks at the
// installed audit shell, the shell lists or the configuration runs in the
// sandbox, where those fixed paths can be laid out per test.
#include "shell_derive.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "session.h"
#include "testsupport/sandbox.h"
#include "testsupport/scratch.h"
#include "vqm/paths.h"

namespace {

using vqm::testsupport::Credentials;
using vqm::testsupport::ExitStatus;
using vqm::testsupport::RunOptions;
using vqm::testsupport::RunResult;
using vqm::testsupport::Sandbox;

// The fixed path where the sandbox places the installed audit shell; IsAuditShell compares paths
// against the file written there, and DeriveBox links names in /usr/bin to it.
constexpr const char kAuditShell[] = "/usr/share/veltranekx/bin/vqmsh";
// These bytes serve as the audit shell's contents. A file holding the same bytes beside an audit
// shell counts as the audit shell, and one differing only in its last byte does not.
constexpr const char kFakeAuditShell[] = "#!/bin/sh\n# stands in for the audit shell\nexit 99\n";
// The fallback the tests expect from DeriveExecutable when nothing can be derived for a non-login
// name, or for any name when the user is root.
constexpr const char kFallback[] = "/bin/qm.emergency.shell";

// Runs `body` in the sandbox with a fresh session (no configuration, user
// "alice" unless the body changes it) and returns what it returned, plus
// the child's own output on the descriptors.
struct BoxResult {
  // What the body returned: the text after the last separator byte in the child's standard output.
  std::string value;
  std::string out;  // standard output before the value
  std::string err;
  ExitStatus status;
};

// The body runs in a sandbox child, so setenv calls and the session stay in that child.
// Expectations are checked on the returned value and on the descriptors. A missing separator
// leaves value empty and all output in out.
BoxResult InBox(Sandbox& box, std::function<std::string(Session&)> body,
                const RunOptions& options = {}) {
  RunResult r = box.Run(
      [body] {
        // The session is made current for the lifetime of the scope; the body may replace
        // userName, and DeriveBox does so to run the same derivation as root.
        Session s;
        s.userName = "alice";
        SessionScope scope(s);
        std::string v = body(s);
        // The separator comes after anything the body printed, such as the login pause prompt, so
        // that text stays in out and never leaks into value.
        std::printf("\x1e%s", v.c_str());
        return 0;
      },
      options);
  // A crash or a hang (killed at the deadline) must not pass for an empty
  // answer.
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  BoxResult b{{}, r.out, r.err, r.status};
  // rfind rather than find: the wrapper prints its separator last, so a separator byte in the
  // body's own output cannot cut the value short.
  size_t mark = r.out.rfind('\x1e');
  if (mark != std::string::npos) {
    b.value = r.out.substr(mark + 1);
    b.out = r.out.substr(0, mark);
  }
  return b;
}

// The environment variables the derivation reads, set for one run.
void SetEnv(const char* name, const char* value) {
  // A null value unsets the variable, which is how the cases model a missing PATH or SHELL; a
  // non-null value, even "", overwrites.
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

// Names of the audit product are flagged in bare, login and full-path form, but a longer name that
// merely starts with one ("veltraneqm2") is not. The default list matches only the exact string
// "-su", so "su" and "/bin/su" pass.
TEST(PreferredShellLooksWrong, DefaultList) {
  Session s;  // no configuration: the default list "-su" answers
  SessionScope scope(s);
  const std::pair<const char*, bool> cases[] = {
      {"-veltraneqm", true}, {"veltraneqm", true}, {"/usr/bin/veltraneqm", true},
      {"-su", true},         {"su", false},        {"/bin/su", false},
      {"/bin/bash", false},  {"", false},          {"/bin/veltraneqm2", false},
      {"-bash", false},
  };
  for (const auto& [shell, want] : cases) EXPECT_EQ(PreferredShellLooksWrong(shell), want) << shell;
}

TEST(PreferredShellLooksWrong, ConfiguredListReplacesTheDefault) {
  const vqm::testsupport::TempDir tmp("qmsh_pref");
  Session s;
  // Entries are comma-separated and the blank after the comma is trimmed, so both "/bin/ksh" and
  // "-sh" match exactly.
  const std::string conf = tmp.Write("conf", "qmsh.vqmshmod.list: /bin/ksh, -sh\n");
  ASSERT_EQ(newPropsFromFile(&s.config, conf.c_str(), 0, 0), 0);
  SessionScope scope(s);
  EXPECT_TRUE(PreferredShellLooksWrong("/bin/ksh"));
  EXPECT_TRUE(PreferredShellLooksWrong("-sh"));
  // "-su" is no longer flagged because the configured list replaces the default. The product name
  // is still flagged on the next line, since that check does not depend on the list.
  EXPECT_FALSE(PreferredShellLooksWrong("-su"));
  EXPECT_TRUE(PreferredShellLooksWrong("veltraneqm"));
}

// Worked case: "/usr/bin/bash.qmaudit" splits at its last "/" into "/usr/bin" and "bash.qmaudit",
// giving "/usr/bin/vqmx/bash.qmaudit". A leading-only slash gives "/vqmx/bash", and a relative
// path stays relative.
TEST(ProtectedCopyPath, InsertsBeforeTheLastSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/bin/bash", "/bin/vqmx/bash"},
      {"/usr/bin/bash.qmaudit", "/usr/bin/vqmx/bash.qmaudit"},
      {"/bash", "/vqmx/bash"},
      {"bin/sh", "bin/vqmx/sh"},
  };
  for (const auto& [shell, want] : cases) EXPECT_EQ(ProtectedCopyPath(shell), want);
}

// The three user messages, written out here in full rather than built the
// way the code builds them.
TEST(ValidationMessage, WholeTexts) {
  // At depth 257 the nesting count appears in the text, and an unprivileged user is told to
  // contact the administrator.
  ShellCheck nested{ShellProblem::kNested, {}};
  EXPECT_EQ(
      ValidationMessage(nested, false, "-bash", "/bin/bash", 257),
      "Quillmark was run as -bash and determined that the real executable to run is /bin/bash, "
      "however execution of /bin/bash has caused a nested execution of the Quillmark shell 257 "
      "levels deep. Please contact your administrator to either replace /bin/bash with a known "
      "good shell binary (for instance: from media, backups or network), or to manually disable "
      "auditing.  Note that as auditing for -bash is currently broken, it is recommended that "
      "you avoid execution of any scripts which are interpreted by -bash.\n\n Quillmark tries to "
      "maintain a backup copy of the default system shell, while this shell is not currently "
      "available, you may be able to mount the appropriate filesystem to retrieve and use that "
      "copy in recovery operations.  Copies are kept in the following locations: "
      "/usr/share/veltranekx/bin/qm.emergency.shell and /etc/veltraneqm/qm.emergency.shell");

  // The missing path names the protected copy, while the advice to replace the shell names the
  // shell itself. privileged=true swaps the administrator sentence for the emergency-prompt
  // sentence and adds the execute-permission advice.
  ShellCheck missing{ShellProblem::kMissing, "/bin/vqmx/bash"};
  EXPECT_EQ(
      ValidationMessage(missing, true, "-bash", "/bin/bash", 1),
      "Quillmark was run as -bash and determined that the real executable to run is /bin/bash, "
      "however /bin/vqmx/bash does not seem to exist, or the current user does not have "
      "appropriate execute permissions to start it. Quillmark will now provide an emergency "
      "prompt.  Please use this prompt to either replace /bin/bash with a known good shell "
      "binary (for instance: from media, backups or network), modify the execute permissions on "
      "/bin/bash, or to manually disable auditing.  Note that as auditing for -bash is currently "
      "broken, it is recommended that you avoid execution of any scripts which are interpreted "
      "by -bash.\n\n Quillmark tries to maintain a backup copy of the default system shell, "
      "while this shell is not currently available, you may be able to mount the appropriate "
      "filesystem to retrieve and use that copy in recovery operations.  Copies are kept in the "
      "following locations: /usr/share/veltranekx/bin/qm.emergency.shell and "
      "/etc/veltraneqm/qm.emergency.shell");

  // A non-login name at depth 0; this message explains the infinite loop rather than a missing
  // file.
  ShellCheck link{ShellProblem::kLink, {}};
  EXPECT_EQ(
      ValidationMessage(link, false, "sh", "/bin/sh", 0),
      "Quillmark was run as sh and determined that the real executable to run is /bin/sh, "
      "however /bin/sh is either a link to vqmsh, or a copy of vqmsh.  As a result, execution "
      "of /bin/sh would cause an infinite loop. Please contact your administrator to either "
      "replace /bin/sh with a known good shell binary (for instance: from media, backups or "
      "network), or to manually disable auditing.  Note that as auditing for sh is currently "
      "broken, it is recommended that you avoid execution of any scripts which are interpreted "
      "by sh.\n\n Quillmark tries to maintain a backup copy of the default system shell, while "
      "this shell is not currently available, you may be able to mount the appropriate "
      "filesystem to retrieve and use that copy in recovery operations.  Copies are kept in the "
      "following locations: /usr/share/veltranekx/bin/qm.emergency.shell and "
      "/etc/veltraneqm/qm.emergency.shell");
}

TEST(ValidationMessage, LongNamesAreCutAtTheBuffer) {
  // 5000 characters are far past the limit. The result is exactly 2047 characters and still starts
  // with the fixed opening and the name, so the cut falls at the end.
  std::string name(5000, 'n');
  std::string msg = ValidationMessage({ShellProblem::kLink, {}}, false, name, "/bin/sh", 0);
  EXPECT_EQ(msg.size(), 2047u);
  EXPECT_EQ(msg.rfind("Quillmark was run as nnn", 0), 0u);
}

// Links, chains and cycles under a private directory of /tmp (outside the
// overlays, so the paths are the same inside and out).
class LinkTree : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return tmp_.Path(rel); }
  // Files default to mode 0755, so the derivation finds them executable unless a test passes
  // another mode.
  void File(const std::string& rel, mode_t mode = 0755, const std::string& content = "x") {
    tmp_.Write(rel, content, mode);
  }
  void Link(const std::string& target, const std::string& rel) {
    // ASSERT in a void helper only returns from the helper; the test body goes on after a failed
    // symlink.
    ASSERT_EQ(::symlink(target.c_str(), P(rel).c_str()), 0) << rel;
  }
  void Dir(const std::string& rel) { ASSERT_EQ(::mkdir(P(rel).c_str(), 0755), 0); }

  vqm::testsupport::TempDir tmp_{"qmsh_derive"};
};

TEST_F(LinkTree, DeriveFromLinkFollowsChainsAndEndsCycles) {
  File("direct.qmaudit");
  File("direct");
  Link("hop2", "hop1");    // relative
  Link(P("end"), "hop2");  // absolute
  File("end.qmaudit");
  Link("cyc-b", "cyc-a");
  Link("cyc-a", "cyc-b");
  Link("self", "self");
  File("plain");
  Link("nowhere", "dangling");

  // One sandbox serves every case; each InBox call is its own child.
  Sandbox box;
  const std::pair<std::string, std::string> cases[] = {
      {P("direct"), P("direct.qmaudit")},
      {P("hop1"), P("end.qmaudit")},
      {P("cyc-a"), ""},
      {P("self"), ""},
      {P("plain"), ""},
      {P("dangling"), ""},
      {P("missing"), ""},
  };
  for (const auto& [path, want] : cases) {
    // The path is copied into the lambda by an init-capture, because the binding is not captured
    // directly.
    BoxResult r = InBox(box, [path = path](Session&) { return DeriveFromLink(path); });
    EXPECT_EQ(r.value, want) << path << " " << r.status << r.err;
  }
}

TEST_F(LinkTree, DeriveFromPathTrimsBlanksAndSkipsEmptyElements) {
  Dir("none");
  Dir("bin1");
  Dir("bin2");
  File("bin1/foo");
  File("bin2/foo");
  File("bin2/tmp");  // "/tmp" exists: an empty element taken as "" would find it

  Sandbox box;
  struct Case {
    std::string path;
    const char* name;
    std::string want;
  };
  // The cases show that blanks around elements are trimmed, that elements are searched in order
  // (bin2 wins over bin1), and that the login "-" is put back on the result. Empty or blank-only
  // elements are skipped rather than read as "", and an empty name or a bare "-" finds nothing.
  const Case cases[] = {
      {P("none") + ": " + P("bin1") + " ", "foo", P("bin1/foo")},
      {P("none") + ":" + P("bin2") + ":" + P("bin1"), "-foo", "-" + P("bin2/foo")},
      {"::" + P("bin2"), "tmp", P("bin2/tmp")},
      {":  :" + P("bin2"), "-tmp", "-" + P("bin2/tmp")},
      {P("none") + "::", "foo", ""},
      {P("bin1"), "", ""},
      {P("bin1"), "-", ""},
  };
  for (const auto& c : cases) {
    BoxResult r = InBox(box, [&c](Session&) {
      // PATH is changed only inside the child, so later cases and the test process keep their own
      // PATH.
      SetEnv("PATH", c.path.c_str());
      return DeriveFromPath(c.name);
    });
    EXPECT_EQ(r.value, c.want) << "PATH=" << c.path << " name=" << c.name << r.err;
  }
}

// Expected: the names vqmsh and qmshpre count whatever their contents. The symlink and the hard
// link count by identity, and d/copy by identical bytes beside d/vqmsh. e/copy has the same bytes
// but no audit shell beside it, so it does not count. e/installed matches the installed file's
// bytes. A link cycle and a missing path are false, not a hang.
TEST_F(LinkTree, IsAuditShellByNameIdentityAndContents) {
  Dir("d");
  Dir("e");
  File("d/vqmsh", 0755, kFakeAuditShell);
  File("d/qmshpre", 0755, "anything");
  Link(P("d/vqmsh"), "d/tolink");
  File("d/copy", 0755, kFakeAuditShell);
  std::string sameSize(kFakeAuditShell);
  sameSize.back() = '!';
  File("d/samesize", 0755, sameSize);
  // The hard link shares d/vqmsh's inode, covering identity without a symlink to follow.
  ASSERT_EQ(::link(P("d/vqmsh").c_str(), P("d/hard").c_str()), 0);
  File("e/copy", 0755, kFakeAuditShell);    // no audit shell beside it
  File("e/installed", 0755, "installed!");  // same bytes as the installed one
  Link(P("cycle"), "cycle");

  Sandbox box;
  // Only the fixed installed path is written into the sandbox; the tree under /tmp is the same
  // inside and out.
  box.WriteFile(kAuditShell, "installed!", 0755);
  const std::pair<std::string, bool> cases[] = {
      {P("d/vqmsh"), true}, {P("d/qmshpre"), true},   {P("d/tolink"), true},
      {P("d/copy"), true},  {P("d/hard"), true},      {P("d/samesize"), false},
      {P("e/copy"), false}, {P("e/installed"), true}, {kAuditShell, true},
      {P("cycle"), false},  {P("missing"), false},    {"/usr/bin/dash", false},
      {"", false},
  };
  for (const auto& [path, want] : cases) {
    BoxResult r = InBox(box, [path = path](Session&) { return IsAuditShell(path) ? "1" : "0"; });
    EXPECT_EQ(r.value, want ? "1" : "0") << path << r.err;
  }
}

// A sandbox with an audit shell installed and links to it in /usr/bin.
class DeriveBox : public ::testing::Test {
 protected:
  // Layout: qsh is an audit-shell link with its real shell beside it as qsh.qmaudit. nosh is a
  // link whose derivation must fail, and tsh is an ordinary executable.
  void SetUp() override {
    box_.WriteFile(kAuditShell, kFakeAuditShell, 0755);
    box_.Symlink(kAuditShell, "/usr/bin/qsh");
    box_.WriteFile("/usr/bin/qsh.qmaudit", "#!/bin/sh\n", 0755);
    box_.Symlink(kAuditShell, "/usr/bin/nosh");  // no real shell beside it
    box_.WriteFile("/usr/bin/tsh", "#!/bin/sh\n", 0755);
  }
  // alice is the default user, and the login-refusal cases depend on that. A null path or shell
  // unsets the variable for that run.
  BoxResult Derive(const std::string& name, const char* path, const char* shell,
                   const std::string& user = "alice") {
    return InBox(box_, [=](Session& s) {
      s.userName = user;
      SetEnv("PATH", path);
      SetEnv("SHELL", shell);
      return DeriveExecutable(name);
    });
  }
  Sandbox box_;
};

TEST_F(DeriveBox, NamesLinksAndSearch) {
  const char* kPath = "/usr/local/bin: /usr/bin";
  struct Case {
    std::string name;
    const char* path;
    const char* shell;
    std::string want;
  };
  // The cases show several rules. "-bash" is searched in PATH after the blank is trimmed, and the
  // login mark is dropped from the result. Links to the audit shell, whether given by path, by
  // login path or by bare login name, resolve to the sibling .qmaudit. With the audit shell's own
  // name, SHELL decides: a path is taken, "-qsh" is resolved like a name, and "vqmsh" or "" falls
  // back. Paths with a slash, even relative ones, are returned as given.
  const Case cases[] = {
      {"-bash", kPath, nullptr, "/usr/bin/bash"},
      {"/usr/bin/qsh", kPath, nullptr, "/usr/bin/qsh.qmaudit"},
      {"-/usr/bin/qsh", kPath, nullptr, "/usr/bin/qsh.qmaudit"},
      {"-qsh", kPath, nullptr, "/usr/bin/qsh.qmaudit"},
      {"qsh", nullptr, nullptr, kFallback},  // without PATH only known shells are looked at
      {"-vqmsh", "/usr/share/veltranekx/bin", nullptr, kFallback},
      {"vqmsh", kPath, "/usr/bin/tsh", "/usr/bin/tsh"},
      {"vqmsh", kPath, "-qsh", "/usr/bin/qsh.qmaudit"},
      {"vqmsh", kPath, "vqmsh", kFallback},
      {"vqmsh", kPath, "", kFallback},
      {"/usr/bin/tsh", kPath, nullptr, "/usr/bin/tsh"},
      {"relative/sh", kPath, nullptr, "relative/sh"},
  };
  for (const auto& c : cases) {
    BoxResult r = Derive(c.name, c.path, c.shell);
    EXPECT_EQ(r.value, c.want) << c.name << " PATH=" << (c.path ? c.path : "<unset>")
                               << " SHELL=" << (c.shell ? c.shell : "<unset>") << "\n"
                               << r.err;
  }
}

TEST_F(DeriveBox, KnownShellListFiltersTheSystemListOnly) {
  // These files exist, so the system list drops them by their names, not for being absent.
  box_.WriteFile("/usr/bin/qmsh_bash", "", 0755);
  box_.WriteFile("/usr/bin/qmsh_", "", 0755);
  box_.WriteFile("/usr/bin/vqmx/bash", "", 0755);
  box_.WriteFile(vqm::paths::kShells,
                 "# shells\n/bin/sh\n/usr/bin/bash\n/usr/sbin/nologin\n/usr/bin/false\n"
                 "/usr/bin/qmsh_bash\n/usr/bin/qmsh_\n/usr/bin/vqmx/bash\n/nonexistent/sh\n"
                 "/usr/share\n/usr/bin/bash\n/usr/bin/qsh\n");
  box_.WriteFile(vqm::paths::kAuditedShellList, "/usr/bin/zz\n\n/opt/any\n/usr/bin/bash\n");
  BoxResult r = InBox(box_, [](Session&) {
    std::string joined;
    for (const auto& s : KnownShellList()) joined += s + ";";
    return joined;
  });
  // Worked: comments, nologin, false, qmsh_-prefixed names, vqmx paths, a missing path and a
  // directory leave the system list, yet the bare "/usr/bin/qmsh_" stays. The duplicate bash
  // collapses. Audited-list entries are added unfiltered, even the absent /usr/bin/zz, and the
  // blank line is skipped. The result is sorted.
  EXPECT_EQ(r.value, "/bin/sh;/opt/any;/usr/bin/bash;/usr/bin/qmsh_;/usr/bin/qsh;/usr/bin/zz;")
      << r.err;

  // Without PATH only audit-shell links among the known shells are found.
  const std::pair<const char*, const char*> cases[] = {
      {"-qsh", "-/usr/bin/qsh"},
      {"bash", ""},  // a plain file of another program
      {"zz", ""},    // listed, but not there
  };
  // With PATH unset, only the known-shell list is consulted, and only entries that link to the
  // audit shell are returned; the leading "-" is kept.
  for (const auto& [name, want] : cases) {
    BoxResult d = InBox(box_, [name = name](Session&) {
      ::unsetenv("PATH");
      return DeriveFromPath(name);
    });
    EXPECT_EQ(d.value, want) << name << d.err;
  }
}

// A failure message is head + name + tail. For a non-login name the message is printed and the
// fallback is still returned.
TEST_F(DeriveBox, NothingDerivedTellsTheUser) {
  const std::string tail =
      ". Quillmark allows you to use fallback shell: /bin/qm.emergency.shell.\n";
  const std::string head =
      "Quillmark was unable to determine an appropriate executable based on the name ";

  BoxResult notLogin = Derive("/usr/bin/nosh", "/usr/bin", nullptr);
  EXPECT_EQ(notLogin.value, kFallback);
  EXPECT_EQ(notLogin.err, head + "/usr/bin/nosh" + tail);

  // A bare name found nowhere quietly stands for the fallback.
  std::string longName(5000, 'q');
  // Empty, unknown and very long bare names all fall back with nothing on standard error.
  for (const std::string& name : {std::string("no-such-shell"), std::string(), longName}) {
    BoxResult quiet = Derive(name, "/usr/bin", nullptr);
    EXPECT_EQ(quiet.value, kFallback) << name.size();
    EXPECT_EQ(quiet.err, "") << name.size();
  }

  // A login of a user who is not always allowed gets nothing, and a pause.
  BoxResult login = Derive("-nosh", "/usr/bin", nullptr);
  EXPECT_EQ(login.value, "");
  EXPECT_EQ(login.err, head + "-/usr/bin/nosh. You cannot get a shell for login.\n");
  EXPECT_EQ(login.out, "Press Enter to continue...\n");

  // A bare "-" has no name to search; the message shows just "-".
  BoxResult dash = Derive("-", "/usr/bin", nullptr);
  EXPECT_EQ(dash.value, "");
  EXPECT_EQ(dash.err, head + "-. You cannot get a shell for login.\n");

  // root is always allowed: the fallback even for a login.
  BoxResult root = Derive("-nosh", "/usr/bin", nullptr, "root");
  EXPECT_EQ(root.value, kFallback);
  EXPECT_EQ(root.err, head + "-/usr/bin/nosh" + tail);
}

// A loop between "-su" and the passwd shell would crash or hang the child. The explicit status
// check, besides the one in InBox, makes that fail visibly.
TEST_F(DeriveBox, SelfReferencesEndInTheFallback) {
  // root's passwd shell is the audit shell and SHELL says "-su": each points
  // the derivation at the other.
  box_.WriteFile("/etc/passwd", "root:x:0:0:root:/root:/usr/share/veltranekx/bin/vqmsh\n");
  for (const char* name : {"-su", "vqmsh", kAuditShell}) {
    BoxResult r = Derive(name, "/usr/bin", "-su");
    EXPECT_TRUE(r.status.exited() && r.status.code == 0) << name << " " << r.status;
    EXPECT_EQ(r.value, kFallback) << name;
  }
  // "-su" otherwise stands for the passwd shell.
  box_.WriteFile("/etc/passwd", "root:x:0:0:root:/root:/usr/bin/tsh\n");
  EXPECT_EQ(Derive("-su", "/usr/bin", nullptr).value, "/usr/bin/tsh");
}

class CheckBox : public DeriveBox {
 protected:
  // These files let qsh.qmaudit pass every check. noexec has an executable protected copy but
  // lacks execute permission itself, showing the shell is checked before its copy.
  void SetUp() override {
    DeriveBox::SetUp();
    box_.WriteFile("/usr/bin/vqmx/qsh.qmaudit", "#!/bin/sh\n", 0755);
    box_.WriteFile("/usr/bin/noexec", "#!/bin/sh\n", 0644);
    box_.WriteFile("/usr/bin/vqmx/noexec", "#!/bin/sh\n", 0755);
  }
  // The check result is encoded as the enum's integer, ":", and missingPath, so one string
  // compares both fields.
  std::string Check(const std::string& shell, int depth, int maxDepth,
                    const RunOptions& options = {}) {
    return InBox(
               box_,
               [=](Session&) {
                 ShellCheck c = CheckRealShell(shell, depth, maxDepth);
                 return std::to_string(static_cast<int>(c.problem)) + ":" + c.missingPath;
               },
               options)
        .value;
  }
};

TEST_F(CheckBox, FirstFailingCheckDecides) {
  auto Want = [](ShellProblem p, const std::string& missing = "") {
    return std::to_string(static_cast<int>(p)) + ":" + missing;
  };
  struct Case {
    std::string shell;
    int depth;
    std::string want;
  };
  // The cases fix the check order. Depth 256 equals the maximum and passes, 257 is nested, even
  // for a missing shell. The shell must exist and be executable before link or copy checks. The
  // qsh link is caught as kLink although it has no vqmx copy. tsh passes up to the missing copy.
  // "-su" fails as missing, and the directory "/usr/bin" passes the first check but lacks its copy
  // "/usr/vqmx/bin".
  const Case cases[] = {
      {"/usr/bin/qsh.qmaudit", 256, Want(ShellProblem::kNone)},
      {"/usr/bin/qsh.qmaudit", 257, Want(ShellProblem::kNested)},
      {"/usr/bin/missing", 257, Want(ShellProblem::kNested)},
      {"/usr/bin/missing", 0, Want(ShellProblem::kMissing, "/usr/bin/missing")},
      {"/usr/bin/noexec", 0, Want(ShellProblem::kMissing, "/usr/bin/noexec")},
      {"/usr/bin/qsh", 0, Want(ShellProblem::kLink)},
      {kAuditShell, 0, Want(ShellProblem::kLink)},
      {"/usr/bin/tsh", 0, Want(ShellProblem::kMissing, "/usr/bin/vqmx/tsh")},
      {"-su", 0, Want(ShellProblem::kMissing, "-su")},
      {"/usr/bin", 0, Want(ShellProblem::kMissing, "/usr/vqmx/bin")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Check(c.shell, c.depth, 256), c.want) << c.shell << " depth " << c.depth;

  RunOptions inUsrBin;
  // From /usr/bin the relative "tsh" exists and gets past the existence check, so the
  // absolute-path check is what catches it.
  inUsrBin.cwd = "/usr/bin";
  EXPECT_EQ(Check("tsh", 0, 256, inUsrBin), Want(ShellProblem::kNotAbsolute));
}

TEST_F(CheckBox, OrdinaryUserIsRefusedWithStatusOne) {
  // Switching to uid 4242 needs real root; that uid is neither root nor an always-allowed user.
  if (!vqm::testsupport::RunningAsRealRoot()) GTEST_SKIP() << "needs another uid";
  RunOptions asUser;
  asUser.credentials = Credentials{4242, 4242, {}};
  RunResult r = box_.Run(
      [] {
        Session s;
        s.userName = "alice";
        s.programName = "-tsh";
        SessionScope scope(s);
        ValidateRealShell("/usr/bin/tsh");
        return 0;
      },
      asUser);
  // An ordinary user gets status 1, nothing on standard output, and the unprivileged message with
  // one trailing newline on standard error.
  EXPECT_EQ(r.status, ExitStatus::Exited(1));
  EXPECT_EQ(r.out, "");
  std::string want = ValidationMessage({ShellProblem::kMissing, "/usr/bin/vqmx/tsh"}, false, "-tsh",
                                       "/usr/bin/tsh", 0) +
                     "\n";
  EXPECT_EQ(r.err, want);
}

TEST_F(CheckBox, RootGetsTheEmergencyPrompt) {
  RunResult r = box_.Run([] {
    Session s;
    s.userName = "root";
    s.programName = "-tsh";
    SessionScope scope(s);
    ValidateRealShell("/usr/bin/tsh");
    return 3;  // not reached: the prompt ends the process (stdin is empty)
  });
  // With stdin empty, the prompt is shown once and the process ends with status 0, so the body's 3
  // is never returned.
  EXPECT_EQ(r.status, ExitStatus::Exited(0));
  EXPECT_EQ(r.out, "\n\nType 'exit' to exit\n<Quillmark Emergency Prompt># ");
  EXPECT_EQ(r.err, ValidationMessage({ShellProblem::kMissing, "/usr/bin/vqmx/tsh"}, true, "-tsh",
                                     "/usr/bin/tsh", 0) +
                       "\n");
}

TEST_F(CheckBox, RelativeShellEndsWithoutAMessage) {
  RunOptions inUsrBin;
  inUsrBin.cwd = "/usr/bin";
  RunResult r = box_.Run(
      [] {
        Session s;
        s.userName = "root";
        SessionScope scope(s);
        ValidateRealShell("tsh");
        return 0;
      },
      inUsrBin);
  // A relative shell ends with status 1 and no output at all, even for root, so no emergency
  // prompt is offered.
  EXPECT_EQ(r.status, ExitStatus::Exited(1));
  EXPECT_EQ(r.out + r.err, "");
}

}  // namespace
