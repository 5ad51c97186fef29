/*
 * Exercises the file logger by writing to a fresh file in a scratch directory and matching the
 * file's whole contents. The checks cover the line layout, the level threshold, rejected levels
 * and the cutting of long messages. Further cases cover factory errors, the discard logger, and
 * reading a process's command name, including a name that contains ')'.
 */
#include "client/simple_log.h"
#include "testsupport/scratch.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SimpleLog::CreateFile("vqm.test", path_, &log_), SL_OK); }
  std::string Contents() { return vqm::testsupport::ReadFileContents(path_).value_or(""); }
  vqm::testsupport::TempDir dir_{"simple_log_test"};
  // dir_ is declared first, so the directory exists before Write creates the empty file that
  // CreateFile requires.
  std::string path_ = dir_.Write("log", "", 0600);  // the log file must exist
  std::unique_ptr<SimpleLog> log_;
};

TEST_F(FileLogTest, LineHasTimeIdentityPidLevelAndText) {
  log_->Log(SL_ERROR, "value %d", 42);
  // Matching the whole contents, trailing newline included, proves exactly one line was written,
  // with the pid captured for comparison.
  std::regex line(
      R"(^[A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} vqm\.test\[(\d+)\] ERROR: value 42\n$)");
  std::smatch m;
  std::string text = Contents();
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  EXPECT_EQ(std::stoi(m[1]), getpid());
}

TEST_F(FileLogTest, ThresholdDropsLowerLevels) {
  // A new logger starts at INFO, which SetLevel returns as the previous threshold.
  EXPECT_EQ(log_->SetLevel(SL_WARNING), SL_INFO);
  log_->Log(SL_INFO, "dropped");
  log_->Log(SL_ERROR, "kept");
  std::string text = Contents();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("ERROR: kept"), std::string::npos);
}

TEST_F(FileLogTest, LevelOutsideTableIsIgnored) {
  for (int bad : {-1, 6, 100}) {
    EXPECT_EQ(log_->SetLevel(bad), SL_INFO);
    EXPECT_EQ(log_->level(), SL_INFO);
  }
  EXPECT_FALSE(log_->IsEnabled(6));  // only 0..5 are ever written
}

TEST_F(FileLogTest, LongMessageIsCutButStillOneLine) {
  // Five thousand characters overflow both the message and the line buffers. The first line must
  // end within 1020 bytes, and the next message must still start a line of its own.
  std::string big(5000, 'x');
  log_->Log(SL_ERROR, "%s", big.c_str());
  log_->Log(SL_ERROR, "next");
  std::string text = Contents();
  size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_LE(first + 1, 1020u);
  EXPECT_NE(text.find("ERROR: next\n", first), std::string::npos);
}

TEST(SimpleLogCreate, FileLoggerErrors) {
  std::unique_ptr<SimpleLog> log;
  EXPECT_EQ(SimpleLog::CreateFile("x", "relative/path.log", &log), SL_NOT_ABSOLUTE);
  EXPECT_STREQ(SimpleLogResultText(SL_NOT_ABSOLUTE), "An absolute pathname was not given");
  EXPECT_EQ(log, nullptr);
  EXPECT_EQ(SimpleLog::CreateFile("x", "/nonexistent-dir/x.log", &log), SL_ERRNO);
  EXPECT_EQ(log, nullptr);
  EXPECT_EQ(SimpleLogResultText(12345), nullptr);
}

TEST(SimpleLogCreate, DiscardWritesNothingAndSucceeds) {
  auto log = SimpleLog::CreateDiscard();
  EXPECT_EQ(log->Log(SL_FATAL, "gone"), SL_OK);
}

TEST(ProcessNameTest, ReadsOwnCommandName) {
  std::ifstream comm("/proc/self/comm");
  std::string own;
  std::getline(comm, own);
  EXPECT_EQ(ProcessName(), own);
  EXPECT_EQ(ProcessCommandName(::getpid()), own);
  EXPECT_EQ(ProcessCommandName(-5), "unknown");
  EXPECT_EQ(ProcessCommandName(0), "unknown");
}

TEST(ProcessNameTest, TextUpToTheFirstClosingParenthesis) {
  // PR_GET_NAME fills at most 16 bytes, terminator included.
  char saved[17] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, saved), 0);
  // A ')' inside the name shows the parse stopping at the first closing parenthesis. The old name
  // is restored before the result is checked.
  ASSERT_EQ(::prctl(PR_SET_NAME, "ab) cd"), 0);
  // The main thread's name is the process name in /proc/PID/stat.
  std::string name = ProcessCommandName(::getpid());
  ::prctl(PR_SET_NAME, saved);
  EXPECT_EQ(name, "ab");
}

}  // namespace
