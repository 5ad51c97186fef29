// Audit level resolution. The level texts and list entries are pure; the
// policy itself reads fixed paths (the configuration, the list files, the
// directory-client library), so it runs in the sandbox with the stand-in
// library installed where the real one would be.
#include "vqmfw/qm_auditlevel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/sandbox.h"
#include "vqm/paths.h"
#include "vqmfw_testing/standins.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vqm::testsupport::RunResult;
using vqm::testsupport::Sandbox;
using vqmfw_testing::InstallVapi;
using vqmfw_testing::Vapi;

TEST(ParseAuditLevel, Vocabulary) {
  struct Case {
    std::string text;
    int want;
  };
  // "01" reads as 1 after its leading zero, the 23-digit value is over ParseUid's 18 digits, 4097
  // characters are one past the length cap, and "no_audit " fails because blanks are kept.
  const Case cases[] = {
      {"audit_if_possible", AUDIT_IF_POSSIBLE},
      {"no_audit", NO_AUDIT},
      {"NO_AUDIT", NO_AUDIT},
      {"Audit_Required", AUDIT_REQUIRED},
      {"use_sysrights", USE_SYSRIGHTS},
      {"0", AUDIT_IF_POSSIBLE},
      {"1", NO_AUDIT},
      {"01", NO_AUDIT},
      {"2", -1},  // only 0 and 1 have numbers
      {"3", -1},
      {"1x", -1},
      {"-1", -1},
      {"not_set", -1},
      {"no_audit ", -1},
      {"", -1},
      {"99999999999999999999999", -1},
      {std::string(4097, '1'), -1},
  };
  // The text is quoted in the message, so a trailing blank is visible.
  for (const auto& c : cases) EXPECT_EQ(ParseAuditLevel(c.text), c.want) << "'" << c.text << "'";
}

TEST(AuditLevelName, OutsideTheVocabularyIsNotSet) {
  EXPECT_STREQ(AuditLevelName(AUDIT_REQUIRED), "audit_required");
  // -1, 4 and 99 all lie outside the four levels.
  for (int v : {-1, 4, 99}) EXPECT_STREQ(AuditLevelName(v), "not_set");
}

TEST(ParseUserProperty, Entries) {
  // Without a level, uid or type an entry reads back use_sysrights, uid -1 and type 1; a bad level
  // only falls back, while a bad uid or a fifth field marks it malformed.
  struct Case {
    std::string entry;
    bool parsed;
    std::string name;
    int level;
    long uid;
    int type;
    bool malformed;
  };
  // Without a context the default level is use_sysrights.
  const Case cases[] = {
      {"alice", true, "alice", USE_SYSRIGHTS, -1, 1, false},
      {"alice:audit_required", true, "alice", AUDIT_REQUIRED, -1, 1, false},
      {" alice : no_audit : 1001 : aduser ", true, "alice", NO_AUDIT, 1001, 2, false},
      {"user2::1001", true, "user2", USE_SYSRIGHTS, 1001, 1, false},
      {"bob:2", true, "bob", USE_SYSRIGHTS, -1, 1, false},  // invalid level: the default
      {"bob:bogus::", true, "bob", USE_SYSRIGHTS, -1, 1, false},
      {"carol:0:12:localuser", true, "carol", AUDIT_IF_POSSIBLE, 12, 1, false},
      {"carol:0:12:nisuser", true, "carol", AUDIT_IF_POSSIBLE, 12, 0, false},
      {"1001", true, "", USE_SYSRIGHTS, 1001, 1, false},
      {"1001:no_audit", true, "", NO_AUDIT, 1001, 1, false},
      // A uid that is not a plain number never matches anyone.
      {"dave:1:10x1", true, "dave", NO_AUDIT, -1, 1, true},
      {"dave:1:x", true, "dave", NO_AUDIT, -1, 1, true},
      {"1001x", true, "", USE_SYSRIGHTS, -1, 1, true},
      {"dave:1:99999999999999999999999", true, "dave", NO_AUDIT, -1, 1, true},
      {"erin:1:5:localuser:extra", true, "erin", NO_AUDIT, 5, 1, true},
      {"", true, "", USE_SYSRIGHTS, -1, 1, false},
      {std::string(4095, 'a'), true, std::string(4095, 'a'), USE_SYSRIGHTS, -1, 1, false},
      {std::string(4096, 'a'), false, "", 0, 0, 0, false},
      {std::string(100000, ':'), false, "", 0, 0, 0, false},
  };
  // 4095 characters are accepted and 4096 refused, which places the entry cap; the 100000 colons
  // are refused by length before any splitting.
  for (const auto& c : cases) {
    SCOPED_TRACE("entry '" + c.entry.substr(0, 60) + "'");
    std::unique_ptr<UserProperty> p = parseUserProperty(nullptr, c.entry.c_str());
    // ASSERT ends the case on a wrong null, so the field checks never read a missing property.
    ASSERT_EQ(p != nullptr, c.parsed);
    if (!p) continue;
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->level, c.level);
    EXPECT_EQ(p->uid, c.uid);
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->malformed, c.malformed);
  }
  EXPECT_EQ(parseUserProperty(nullptr, nullptr), nullptr);
}

// --- Policy in the sandbox ---------------------------------------------------

constexpr const char kEmergencyLog[] = "/var/log/veltraneqm_client.log";

struct Fixture {
  std::string config;                     // empty: no configuration file
  std::optional<std::string> userIgnore;  // content of /etc/veltranekx/user.ignore
  std::optional<Vapi> vapi;               // installed directory-client library
  std::string answers;                    // its answers
  // Used only when userIgnore is set; 0666 makes the file fail the ownership checks.
  mode_t userIgnoreMode = 0644;
};

void Apply(Sandbox& box, const Fixture& s) {
  // An empty config writes nothing, so "" in a case means no configuration file at all.
  if (!s.config.empty()) box.WriteFile(vqm::paths::kConfigFile, s.config);
  if (s.userIgnore) box.WriteFile(vqm::paths::kUserIgnore, *s.userIgnore, s.userIgnoreMode);
  if (s.vapi) InstallVapi(box, *s.vapi, s.answers);
}

// "user=level " for each user, as QMCGetAuditLevel answers inside.
std::string Levels(Sandbox& box, const std::vector<std::string>& users) {
  // The policy runs in the sandbox's child process so it reads the sandbox's fixed paths; each
  // user adds "name=level " with a trailing space, e.g. "alice=3 ", returned through stdout.
  RunResult r = box.Run([users] {
    vfw::Logger::Ptr logger = vfw::Logger::Get("test.policy");
    std::string out;
    for (const auto& u : users)
      out += u + "=" + std::to_string(QMCGetAuditLevel(logger, u.c_str())) + " ";
    std::fputs(out.c_str(), stdout);
    return 0;
  });
  // A failed or crashed child fails the test and shows its stderr.
  EXPECT_EQ(r.status.code, 0) << r.status << r.err;
  return r.out;
}

// Expected strings use numeric levels: an audit_required entry reads 2, no_audit 1,
// audit_if_possible 0, and an unconfigured user 3 (use_sysrights).
TEST(QMCGetAuditLevel, PolicyTable) {
  struct Case {
    const char* what;
    Fixture setup;
    std::vector<std::string> users;
    std::string want;
  };
  // zed's 7 lies outside the four levels, so the directory client's answer is dropped and zed gets
  // 3.
  const std::string vapiSays =
      "user frank 0 2\nuser gina 0 1\nuser user1 0 1\nuser user2 0 2\n"
      "user zed 0 7\n";
  // Traces: the empty name answers 1 before any list is read; ivan:2 keeps the default
  // use_sysrights and then conflicts, giving 0; in the world-writable case user.ignore is refused,
  // user1 is unlisted and the directory client's 1 wins; "open 5" fails the session open, and with
  // no lookup or no loadable library the answer is 3.
  const Case cases[] = {
      {"nothing configured, no directory client", {}, {"alice", ""}, "alice=3 =1 "},
      {"skip list beats an override entry",
       {"qmsh.user.skiplist: alice bob\n", "alice:audit_required\n", Vapi::kFull, vapiSays},
       {"alice", "bob"},
       "alice=1 bob=1 "},
      {"an override entry answers without the directory client",
       {"", "user1:audit_required\n", Vapi::kFull, vapiSays},
       {"user1"},
       "user1=2 "},
      {"empty level: the override level, then the conflict level",
       {"", "user2::1001\n", Vapi::kFull, vapiSays},
       {"user2"},
       "user2=0 "},
      {"compatibility keeps use_sysrights for the directory client",
       {"nss.audit.compat: true\n", "user2::1001\n", Vapi::kFull, vapiSays},
       {"user2"},
       "user2=2 "},
      {"configured override level",
       {"nss.user.override.auditlevel: no_audit\n", "user2::1001\n", std::nullopt, ""},
       {"user2", "other"},
       "user2=1 other=3 "},
      {"override level from user.ignore.audit.level",
       {"user.ignore.audit.level: audit_required\n", "user2\n", std::nullopt, ""},
       {"user2"},
       "user2=2 "},
      {"a configured override list replaces user.ignore",
       {"nss.user.override.userlist: carol:audit_required dave\n", "carol:no_audit\ndave\n",
        std::nullopt, ""},
       {"carol", "dave"},
       "carol=2 dave=0 "},  // dave: use_sysrights there, conflicting in user.ignore
      {"alternate-zone level for unlisted users",
       {"nss.alt.zone.auditlevel: audit_required\n", "carol:no_audit\n", std::nullopt, ""},
       {"carol", "erin"},
       "carol=1 erin=2 "},
      {"an invalid alternate-zone level defers to the directory client",
       {"nss.alt.zone.auditlevel: sometimes\n", std::nullopt, Vapi::kFull, vapiSays},
       {"frank"},
       "frank=2 "},
      {"conflict level",
       {"nss.user.conflict.auditlevel: no_audit\n", "erin:use_sysrights\n", std::nullopt, ""},
       {"erin"},
       "erin=1 "},
      {"a use_sysrights conflict level means audit_if_possible",
       {"nss.user.conflict.auditlevel: use_sysrights\n", "erin:use_sysrights\n", Vapi::kFull,
        "user erin 0 2\n"},
       {"erin"},
       "erin=0 "},
      {"level texts in entries",
       {"", "gina:NO_AUDIT\nhank:1\nivan:2\n", std::nullopt, ""},
       {"gina", "hank", "ivan"},
       "gina=1 hank=1 ivan=0 "},
      {"directory client answers, fails, or answers nonsense",
       {"", std::nullopt, Vapi::kFull, vapiSays},
       {"frank", "gina", "unknown", "zed"},
       "frank=2 gina=1 unknown=3 zed=3 "},
      {"directory client cannot open a session",
       {"", std::nullopt, Vapi::kFull, "open 5\n" + vapiSays},
       {"frank"},
       "frank=3 "},
      {"directory client without the lookup",
       {"", std::nullopt, Vapi::kNoLookup, vapiSays},
       {"frank"},
       "frank=3 "},
      {"a file that is no library",
       {"", std::nullopt, Vapi::kNotALibrary, ""},
       {"frank"},
       "frank=3 "},
      {"a world-writable override list is not read",
       {"", "user1:audit_required\n", Vapi::kFull, vapiSays, 0666},
       {"user1"},
       "user1=1 "},
  };
  // A fresh sandbox per case, so no file carries over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    Apply(box, c.setup);
    EXPECT_EQ(Levels(box, c.users), c.want);
  }
}

TEST(QMCGetAuditLevel, RefusesAWritableLibrary) {
  const std::pair<mode_t, const char*> cases[] = {
      {0777, "frank=3 "},  // anyone could have changed it
      {0775, "frank=3 "},  // so could its group's members
      {0755, "frank=2 "},
  };
  for (const auto& [mode, want] : cases) {
    Sandbox box;
    // Only 0755, writable by root alone, is loaded and gives frank's answer 2.
    InstallVapi(box, Vapi::kFull, "user frank 0 2\n", mode);
    EXPECT_EQ(Levels(box, {"frank"}), want) << std::oct << mode;
  }
}

// The directory-client outcomes are logged on the caller's logger.
TEST(QMCGetAuditLevel, LogsTheDirectoryClientOutcome) {
  struct Case {
    std::optional<Vapi> vapi;
    std::string answers;
    std::string want;
  };
  const Case cases[] = {
      {Vapi::kFull, "user frank 0 2\n",
       "Get audit level for user frank from kxclient successfully: audit_required."},
      {Vapi::kFull, "open 3\n", "VAPI failed in session open for user frank."},
      {Vapi::kFull, "", "VAPI failed to lookup audit level for user frank."},
      {Vapi::kNoLookup, "",
       "VAPI does not support retrieving audit levels. Upgrade VKX to make it available."},
      {std::nullopt, "",
       "Get audit level from kxclient failed for user. Throw an exception: libvapi cannot be "
       "initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Sandbox box;
    if (c.vapi) InstallVapi(box, *c.vapi, c.answers);
    RunResult r = box.Run([] {
      vfw::Logger::Ptr logger = vfw::Logger::Get("test.policy");
      // The outcomes are logged at DEBUG, so without this level none of the awaited lines would
      // appear.
      logger->SetLevel(vfw::DEBUG);
      // Every outcome, failures included, gives a non-negative level, so the child exits 0.
      return QMCGetAuditLevel(logger, "frank") >= 0 ? 0 : 1;
    });
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_TRUE(box.WaitForSyslog(c.want, std::chrono::seconds(5), true)) << c.want;
  }
}

// --- Non-blocking users and uids, and list files that are refused -------------

std::string NonBlocking(Sandbox& box, const std::vector<std::string>& users,
                        const std::vector<long>& uids) {
  // One AuditPolicyContext serves every query; the output is '1' or '0' per user, then '/', then
  // one character per uid.
  RunResult r = box.Run([users, uids] {
    AuditPolicyContext context;
    std::string out;
    for (const auto& u : users) out += VQMIsNonBlockingUser(context.get(), u.c_str()) ? '1' : '0';
    out += '/';
    for (long uid : uids) out += VQMIsNonBlockingUID(context.get(), uid) ? '1' : '0';
    std::fputs(out.c_str(), stdout);
    return 0;
  });
  EXPECT_EQ(r.status.code, 0) << r.status << r.err;
  return r.out;
}

TEST(NonBlocking, UsersAndUids) {
  Sandbox box;
  // The 5000-character line is refused by parseUserProperty and skipped, "not_set" is skipped, and
  // the five-field carol entry is malformed but still matches by name.
  box.WriteFile(vqm::paths::kUserIgnore, "alice\nbob:no_audit:1002\n" + std::string(5000, 'x') +
                                             "\nnot_set\ncarol:1:2:3:4\n");
  box.WriteFile(vqm::paths::kUidIgnore, "1001\n1003x\nbob:1:1004\n-5\n");
  // alice, bob and carol match; "Alice" differs in case, "not_set" is never matched, dave is
  // absent. Uids 1001 and bob's 1004 match; 1003x is malformed, 1002 appears only in user.ignore,
  // and -1 and -5 never match.
  EXPECT_EQ(NonBlocking(box, {"alice", "bob", "carol", "Alice", "not_set", "dave"},
                        {1001, 1003, 1004, 1002, -1, -5}),
            "111000/101000");
}

TEST(NonBlocking, NoListsNoConfiguration) {
  Sandbox box;
  EXPECT_EQ(NonBlocking(box, {"alice"}, {0}), "0/0");
  // A null context answers false without building a temporary one.
  EXPECT_FALSE(VQMIsNonBlockingUser(nullptr, "alice"));
  EXPECT_FALSE(VQMIsNonBlockingUID(nullptr, 0));
}

// Every refused or unreadable list file is logged with its reason and the
// default answer is used. The client log lands in the emergency log file,
// as no daemon runs.
TEST(ListErrors, LoggedWithTheDefaultUsed) {
  struct Case {
    const char* what;
    std::function<void(Sandbox&)> make;
    std::string want;
  };
  const std::string entry = "alice:audit_required\n";
  const std::string security = "Error in parsing user.ignore because of security reason.";
  // A missing file, world-writable, symlink, second hard link and non-root owner are each named in
  // the log; a fifo is reported as error -5 instead.
  const Case cases[] = {
      {"missing", [](Sandbox&) {}, "Error in parsing user.ignore because file does not exist."},
      {"world-writable", [&](Sandbox& b) { b.WriteFile(vqm::paths::kUserIgnore, entry, 0666); },
       security},
      {"symlink",
       [&](Sandbox& b) {
         b.WriteFile("/etc/veltranekx/real.ignore", entry);
         b.Symlink("/etc/veltranekx/real.ignore", vqm::paths::kUserIgnore);
       },
       security},
      {"hard-linked",
       [&](Sandbox& b) {
         b.WriteFile(vqm::paths::kUserIgnore, entry);
         b.Run([] { return ::link(vqm::paths::kUserIgnore, "/etc/veltranekx/second") ? 1 : 0; });
       },
       security},
      {"owned by a user",
       [&](Sandbox& b) { b.WriteFile(vqm::paths::kUserIgnore, entry, 0644, 1000, 1000); },
       security},
      {"fifo",
       [](Sandbox& b) {
         b.MakeDir("/etc/veltranekx");
         b.Run([] { return ::mkfifo(vqm::paths::kUserIgnore, 0644) ? 1 : 0; });
       },
       "Error in parsing user.ignore. Parameter value may not be expected. (error=-5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Making a file owned by uid 1000 needs real root, so that case is skipped otherwise.
    if (std::string(c.what) == "owned by a user" && !vqm::testsupport::RunningAsRealRoot())
      continue;
    Sandbox box;
    box.WriteFile(kEmergencyLog, "", 0644);
    c.make(box);
    // Listed as audit_required in the file, but the file is not read: the
    // alternate-zone level applies, and alice is not non-blocking.
    EXPECT_EQ(Levels(box, {"alice"}), "alice=3 ");
    // The refused file also leaves alice blocking; no uids are asked, hence "0/".
    EXPECT_EQ(NonBlocking(box, {"alice"}, {}), "0/");
    std::string log = box.ReadFile(kEmergencyLog).value_or("");
    // ReadList logs list errors at INFO, hence the "INFO: " prefix.
    EXPECT_THAT(log, HasSubstr("INFO: " + c.want)) << log;
  }
}

TEST(ListErrors, SkipListFileErrors) {
  Sandbox box;
  box.WriteFile(kEmergencyLog, "", 0644);
  box.WriteFile(vqm::paths::kConfigFile, "qmsh.user.skiplist: file:/etc/veltranekx/skip\n");
  // At 0666 the skip list is refused, alice is listed nowhere and gets 3; rewritten at 0644 it is
  // read and alice is skipped with 1.
  box.WriteFile("/etc/veltranekx/skip", "alice\n", 0666);
  EXPECT_EQ(Levels(box, {"alice"}), "alice=3 ");
  EXPECT_THAT(box.ReadFile(kEmergencyLog).value_or(""),
              HasSubstr("Error in parsing qmsh.user.skiplist because of security reason.\n"
                        "Please make sure config file must be:\n1. Owned by root."));
  box.WriteFile("/etc/veltranekx/skip", "alice\n", 0644);
  EXPECT_EQ(Levels(box, {"alice"}), "alice=1 ");
}

// The local policy's trail at DEBUG, which an administrator reads to see why
// a user got a level.
TEST(GetAuditLevel, ExplainsItsAnswer) {
  Sandbox box;
  box.WriteFile(kEmergencyLog, "", 0644);
  // "log: debug" raises the client log level so the DEBUG trail is written.
  box.WriteFile(vqm::paths::kConfigFile, "log: debug\n");
  // "not_set" is skipped with a warning; user2 has no level, so it takes use_sysrights and then,
  // as a conflicting user, audit_if_possible.
  box.WriteFile(vqm::paths::kUserIgnore, "not_set\nuser2::1001\n");
  // The level becomes the child's exit status, so 0 means audit_if_possible.
  RunResult r = box.Run([] { return getAuditLevel(nullptr, "user2"); });
  EXPECT_EQ(r.status.code, AUDIT_IF_POSSIBLE);
  std::string log = box.ReadFile(kEmergencyLog).value_or("");
  for (const char* line : {
           "Reading auditlevel from <user.ignore> list (default use_sysrights)",
           "WARNING: bad record read from user.ignore list: not_set",
           "User user2 found in user.ignore list with audit level use_sysrights",
           "conflicting user user2 found in user.ignore list, apply conflict audit level to "
           "audit_if_possible",
           "user user2 found, effective audit level: audit_if_possible",
       })
    EXPECT_THAT(log, HasSubstr(line));
  // parseUserProperty logs at TRACE, which DEBUG does not include.
  EXPECT_THAT(log, Not(HasSubstr("parsed user property")));  // TRACE only
}

}  // namespace
