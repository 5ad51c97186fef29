// The audit-trail event through the proxy library at its fixed path, inside
// the sandbox: the stand-in library records the fields it was handed, and
// the loader's log lines say why an event was dropped.
#include "vqmfw/audit_trail_proxy_libloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/sandbox.h"
#include "vfw/properties.h"
#include "vqm/paths.h"
#include "vqmfw_testing/standins.h"

namespace {

using vqm::testsupport::ExitStatus;
using vqm::testsupport::RunOptions;
using vqm::testsupport::RunResult;
using vqm::testsupport::Sandbox;

using vqmfw_testing::AtProxy;
using vqmfw_testing::InstallAtProxy;

constexpr const char* kRecord = vqm::paths::kAtProxyStandinRecord;

// Sends the session-start event twice inside `box` and returns the log
// lines of "atproxy.libloader" in order.
std::vector<std::string> SendTwice(Sandbox& box, const RunOptions& options = {}) {
  // TRACE makes the per-event "Setting audit trail event..." line visible, so every send that
  // reached the library leaves a line.
  box.WriteFile(vqm::paths::kConfigFile, "log: TRACE\n");
  // Both sends run in one child process, so the loader initialises once: load, resolve and version
  // lines appear once and only the per-event lines repeat.
  RunResult r = box.Run(
      [] {
        vfw::Properties::Instance(true);
        // The first text holds a newline, which the expected record shows escaped; type 8 is
        // kATArgText.
        const ATProxyEventArg args[] = {
            {kATArgText, "parent\ncmd"}, {kATArgText, "/dev/pts/7"}, {kATArgEnd, nullptr}};
        SendAuditTrailEvent("Veltrane Commands", 200, args);
        SendAuditTrailEvent("Veltrane Commands", 200, args);
        return 0;
      },
      options);
  EXPECT_EQ(r.status, ExitStatus::Exited(0)) << r.err;
  return vqmfw_testing::AtProxyLoaderLines(box);
}

// The expected record of one send under the default credentials, which give the user name root.
constexpr const char kEvent[] =
    "event\n"
    "product Veltrane Suite\n"
    "application Veltrane Commands\n"
    "id 200\n"
    "user root\n"
    "arg 8 parent\\ncmd\n"
    "arg 8 /dev/pts/7\n"
    "end\n";

TEST(AuditTrailEvent, EachLibraryStateGivesItsFieldsOrLogLines) {
  const std::string lib = vqm::paths::kAuditTrailProxyLibrary;
  struct Case {
    const char* what;
    std::optional<AtProxy> library;  // the stand-in installed, if any
    std::vector<std::string> lines;
    std::string record;
  };
  const Case cases[] = {
      {"absent",
       std::nullopt,
       {"Failed to locate audit trail proxy library " + lib + " (errno=2)",
        "Audit trail proxy library is unavailable.", "Audit trail proxy library is unavailable."},
       ""},
      {"present",
       AtProxy::kCurrent,
       {"Checking AT proxy library version...", "Current: 1.2.0 Minimum: 1.0.0",
        "Setting audit trail event...", "Setting audit trail event..."},
       std::string("check 1.0.0\n") + kEvent + kEvent},
      {"too old",
       AtProxy::kOld,
       {"Checking AT proxy library version...", "Current: 0.9.0 Minimum: 1.0.0",
        "The minimum required library version is 1.0.0, but the audit trail proxy library is "
        "0.9.0.Please use a "
        "compatible audit trail proxy library",
        "Audit trail proxy library is unavailable.", "Audit trail proxy library is unavailable."},
       "check 1.0.0\n"},
      {"without the event entry point",
       AtProxy::kNoEvent,
       {"Failed to find ATProxySetAuditTrailEvent2 in audit trail proxy library " + lib +
            ", reason: " + lib + ": undefined symbol: ATProxySetAuditTrailEvent2",
        "Audit trail proxy library is unavailable.", "Audit trail proxy library is unavailable."},
       ""},
      {"failing events",
       AtProxy::kFailing,
       {"Checking AT proxy library version...", "Current: 1.2.0 Minimum: 1.0.0",
        "Setting audit trail event...",
        "Failed to send audit trail event (eventID: 200). Return code: 5",
        "Setting audit trail event...",
        "Failed to send audit trail event (eventID: 200). Return code: 5"},
       std::string("check 1.0.0\n") + kEvent + kEvent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    if (c.library) {
      InstallAtProxy(box, *c.library);
    } else {
      // With no library, the record is created empty and writable, so "" shows that nothing was
      // called rather than that the file is missing.
      box.WriteFile(kRecord, "", 0666);
    }
    const std::vector<std::string> lines = SendTwice(box);
    EXPECT_EQ(lines, c.lines);
    // A missing record reads as "<missing>", which no case expects, so an absent file fails the
    // check.
    EXPECT_EQ(box.ReadFile(kRecord).value_or("<missing>"), c.record);
  }
}

TEST(AuditTrailEvent, ALibraryOthersCouldHaveChangedIsNotLoaded) {
  Sandbox box;
  // Mode 0775 lets the group write the library, so IsRootOnlyFile refuses it before dlopen and the
  // record stays empty.
  InstallAtProxy(box, AtProxy::kCurrent, 0775);
  const std::vector<std::string> lines = SendTwice(box);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], std::string("Failed to load audit trail proxy library ") +
                          vqm::paths::kAuditTrailProxyLibrary +
                          ", reason: not a regular file owned by root and writable only by root");
  EXPECT_EQ(box.ReadFile(kRecord).value_or("<missing>"), "");
}

TEST(AuditTrailEvent, AUidWithoutAPasswdEntryIsNamedByNumber) {
  // Running the child under another uid needs real root.
  if (!vqm::testsupport::RunningAsRealRoot()) GTEST_SKIP() << "needs root";
  Sandbox box;
  InstallAtProxy(box, AtProxy::kCurrent);
  RunOptions options;
  // The test relies on uid 4242 having no passwd entry in the sandbox, so the user is sent as "uid
  // 4242" after a DEBUG line.
  options.credentials = vqm::testsupport::Credentials{4242, 4242, {}};
  const std::vector<std::string> lines = SendTwice(box, options);
  EXPECT_THAT(lines,
              ::testing::Contains(
                  "Failed to get username of 4242 when sending audit trail event (eventID: 200)"));
  EXPECT_THAT(box.ReadFile(kRecord).value_or(""), ::testing::HasSubstr("\nuser uid 4242\n"));
}

}  // namespace
