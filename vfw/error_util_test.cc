/*
 * Tests for the exception family and its two message builders: each case raises an exception,
 * through VFW_THROW or a direct constructor, and then compares the exact syslog lines the
 * construction produced, their priority, and the exception's rc, message and what() text. The
 * fixture puts the loggers back to their built-in settings before and after every test, so a test
 * that reconfigures levels cannot leak into the next one.
 */
#include "vfw/error_util.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <string>
#include <vector>

#include "syslog_capture_for_test.h"
#include "vfw/log.h"

namespace vfw {
namespace {

using testing::SyslogCapture;

class ExceptionTest : public ::testing::Test {
 protected:
  // ReconfigureLevels runs before Clear because reconfiguring writes lines of its own, such as the
  // configuration logger's WARN that the circular buffer is not enabled; clearing afterwards
  // leaves only what the test itself produces.
  void SetUp() override {
    Logger::ReconfigureLevels(&kDefaults);
    SyslogCapture::Clear();
  }
  void TearDown() override { Logger::ReconfigureLevels(&kDefaults); }
  // Passing an empty map explicitly keeps ReconfigureLevels from reading the global properties, so
  // every setting takes its default: root level INFO, facility auth, no showmore flags and the
  // ring switched off.
  static inline const PropertyMap kDefaults{};
  SyslogCapture capture_;
};

// Throws `E` through the macro every throw site uses and returns what was
// caught as the family's base, with the line of the throw.
template <typename E>
std::pair<std::string, int> ThrowAndCatch(const char* typeName, int rc, const std::string& msg) {
  int line = 0;
  try {
    // The throw sits on the next line, so the __LINE__ that VFW_THROW records equals this value,
    // and the expected "reference file:line" text can be built from it.
    line = __LINE__ + 1;
    VFW_THROW(E, typeName, rc, msg);
  } catch (const Base_Exception& e) {
    EXPECT_EQ(e.rc(), rc);
    EXPECT_EQ(e.message(), msg);
    EXPECT_STREQ(e.what(), msg.c_str());
    return {e.message(), line};
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

TEST_F(ExceptionTest, EveryTypeButEndOfFileLogsOneErrorLine) {
  struct Case {
    const char* type;
    std::pair<std::string, int> (*raise)(const char*, int, const std::string&);
    bool logged;
  } cases[] = {
      {"vfw::SystemException", &ThrowAndCatch<SystemException>, true},
      {"vfw::IOException", &ThrowAndCatch<IOException>, true},
      {"vfw::NotFoundException", &ThrowAndCatch<NotFoundException>, true},
      {"vfw::AlreadyException", &ThrowAndCatch<AlreadyException>, true},
      {"BadDataException", &ThrowAndCatch<BadDataException>, true},
      {"vfw::TryAgainException", &ThrowAndCatch<TryAgainException>, true},
      {"QueueInterrupted", &ThrowAndCatch<QueueInterrupted>, true},
      {"BufferFullException", &ThrowAndCatch<BufferFullException>, true},
      {"EndOfFileException", &ThrowAndCatch<EndOfFileException>, false},
  };
  for (const Case& c : cases) {
    SyslogCapture::Clear();
    // Every type gets the same rc and message, so only the type text differs between the expected
    // lines.
    auto [message, line] = c.raise(c.type, 11, "Queue is shutting down");
    auto lines = SyslogCapture::Lines();
    if (!c.logged) {
      EXPECT_TRUE(lines.empty()) << c.type;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.type;
    // Under default settings the body is the padded level, the logger name and the text; showmore
    // 0 adds no quoted source field, and the file is the test's base name taken by VFW_THROW.
    EXPECT_EQ(lines[0].text, std::string("ERROR util.except ") + c.type +
                                 " Queue is shutting down (reference error_util_test.cc:" +
                                 std::to_string(line) + " rc: 11)");
    // ERROR maps to LOG_ERR and the root facility defaults to auth; LogV ORs the two into one
    // priority.
    EXPECT_EQ(lines[0].priority, LOG_AUTH | LOG_ERR);
  }
}

TEST_F(ExceptionTest, LrpcExceptionAndLoggerConfiguration) {
  struct Case {
    PropertyMap props;
    bool log;
    const char* expected;  // null: nothing logged
  } cases[] = {
      {{}, true, "ERROR util.except vfw::IOException Move x to y failed (reference a.cpp:5 rc: 0)"},
      // The record's own source is fixed: it names the constructor, not the thrower.
      {{{"logger.showmore", "7"}},
       true,
       "ERROR util.except \"error_util.cpp:23:Base_Exception()\" vfw::IOException Move x to y "
       "failed (reference a.cpp:5 rc: 0)"},
      {{{"log.util.except", "FATAL"}}, true, nullptr},
      {{}, false, nullptr},
  };
  // "logger.showmore" = 7 sets bits 1, 2 and 4 (file, line, function), hence the quoted
  // constructor source. With "log.util.except" = FATAL, ERROR is below the syslog level; the
  // inherited ring level is still INFO, so IsEnabled passes, but the ring is off under these
  // properties and the line is dropped there too.
  for (const Case& c : cases) {
    Logger::ReconfigureLevels(&c.props);
    SyslogCapture::Clear();
    { IOException e("a.cpp", 5, "Move x to y failed", "vfw::IOException", 0, c.log); }
    auto texts = SyslogCapture::Texts();
    // The streamed texts.front() is only evaluated when the expectation fails, that is, when texts
    // is not empty.
    if (c.expected)
      EXPECT_EQ(texts, std::vector<std::string>{c.expected});
    else
      EXPECT_TRUE(texts.empty()) << texts.front();
  }
  // LRPC2Exception always logs and supplies its own type text, so only file, line, message and rc
  // come from the caller.
  Logger::ReconfigureLevels(&kDefaults);
  SyslogCapture::Clear();
  { LRPC2Exception e("lrpc2iface.cpp", 77, "send failed", 402); }
  EXPECT_EQ(
      SyslogCapture::Texts(),
      std::vector<std::string>{
          "ERROR util.except LRPC2Exception send failed (reference lrpc2iface.cpp:77 rc: 402)"});
}

TEST_F(ExceptionTest, MessagesAreCutAt511Characters) {
  std::string longText(700, 'm');
  IOException e("f.cpp", 1, longText, "vfw::IOException", 0, false);
  EXPECT_EQ(e.message(), longText.substr(0, 511));
  // FormatMessage's 512-byte buffer makes vsnprintf stop at 511 characters.
  EXPECT_EQ(FormatMessage("%s", longText.c_str()), longText.substr(0, 511));
  EXPECT_EQ(FormatMessage("runqueue full %ld", 42L), "runqueue full 42");
  // The context is cut to 511 before ": " and the system text are appended, and the whole is cut
  // again, so a 600-character context yields exactly its first 511 characters.
  std::string ctx(600, 'c');
  EXPECT_EQ(OsErrorMessage(ENOENT, ctx.c_str()), ctx.substr(0, 511));
}

TEST_F(ExceptionTest, OsErrorMessageIsContextColonSystemText) {
  EXPECT_EQ(OsErrorMessage(ENOENT), "OS call failed: No such file or directory");
  EXPECT_EQ(OsErrorMessage(EACCES, "PumpData error reading"),
            "PumpData error reading: Permission denied");
  // A context naming a path may contain '%': it is text, not a format.
  EXPECT_EQ(OsErrorMessage(ENOENT, "open /tmp/100%s%n"),
            "open /tmp/100%s%n: No such file or directory");
}

// BufferFullException derives from both Base_Exception and std::out_of_range, both built from the
// same message, so a handler sees the same text whichever base it names.
TEST_F(ExceptionTest, BufferFullIsAlsoOutOfRange) {
  try {
    VFW_THROW(BufferFullException, "BufferFullException", 0,
              FormatMessage("runqueue full %ld", 8L));
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "runqueue full 8");
  }
  try {
    VFW_THROW(BufferFullException, "BufferFullException", 0, "runqueue full 9");
  } catch (const Base_Exception& e) {
    EXPECT_STREQ(e.what(), "runqueue full 9");
  }
  try {
    VFW_THROW(BufferFullException, "BufferFullException", 0, "runqueue full 10");
  } catch (const VFWException& e) {
    EXPECT_STREQ(e.what(), "runqueue full 10");
  }
}

}  // namespace
}  // namespace vfw
