// The step-aside outcomes: the QM_AUDIT state each reason leaves for the
// real shell, and log lines with every field filled in.
#include "startup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "client/simple_log.h"

namespace {

TEST(StepAsideTest, EachReasonHasItsAuditStateAndAFilledInLine) {
  Session s;
  s.userName = "alice";
  s.shellPath = "/bin/bash";
  // One set of facts serves every case: the reason text ends the disk-full and spool-limit lines,
  // and EMFILE fills the no-channels and no-signal-pipe lines.
  const StepAsideFacts facts{.err = EMFILE, .reason = "user (alice) is always allowed"};
  // The expected error text is strerror's message followed by the number in parentheses, for
  // example "Too many open files (24)" on Linux.
  const std::string emfile =
      std::string(std::strerror(EMFILE)) + " (" + std::to_string(EMFILE) + ")";
  struct Case {
    StepAsideReason why;
    int auditState;
    int level;
    std::string mustContain;
  };
  const Case cases[] = {
      {StepAsideReason::kNoChannels, 2, SL_WARNING, emfile + " for user alice."},
      {StepAsideReason::kDaemonSkipped, 3, SL_DEBUG, "backend was told to skip this session."},
      {StepAsideReason::kDiskFull, 5, SL_DEBUG, "audit data, and user (alice) is always allowed."},
      {StepAsideReason::kSpoolLimit, 6, SL_DEBUG,
       "upper limit, and user (alice) is always allowed."},
      {StepAsideReason::kNoDaemon, 4, SL_WARNING,
       "The current user (alice) is allowed to continue. Quillmark will start the user's "
       "executable (/bin/bash) and is not audited."},
      {StepAsideReason::kNoSignalPipe, 7, SL_WARNING, emfile + " for user alice."},
  };
  for (const Case& c : cases) {
    // Each case has its own audit state, so that number names the failing reason.
    SCOPED_TRACE(c.auditState);
    EXPECT_EQ(StepAsideAuditState(c.why), c.auditState);
    auto [level, line] = StepAsideLogLine(c.why, s, facts);
    EXPECT_EQ(level, c.level);
    // Only a fragment is checked, so the wording around it may change.
    EXPECT_NE(line.find(c.mustContain), std::string::npos) << line;
    // A brace left in the line would be a template field that was never filled in.
    EXPECT_EQ(line.find('{'), std::string::npos) << line;
  }
}

}  // namespace
