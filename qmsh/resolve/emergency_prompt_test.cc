// The emergency prompt: line rules as tables, the prompt itself on a pty.
#include "emergency_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/process.h"

namespace {

using vqm::testsupport::ExitStatus;
using vqm::testsupport::Process;
using vqm::testsupport::SpawnOptions;

TEST(SplitPromptWords, BlanksTabsAndBackslashes) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* line;
    Words want;
  };
  const Case cases[] = {
      {"ls  -l", {"ls", "-l"}},
      {"ls\t\t-l \t x", {"ls", "-l", "x"}},
      {"cp my\\ shell /tmp", {"cp", "my shell", "/tmp"}},
      {"a\\\tb", {"a\tb"}},
      {"a\\\\b", {"a\\b"}},
      {"a\\b", {"ab"}},
      {"\\ ", {" "}},
      {"a \\", {"a"}},  // a trailing backslash adds nothing
      {"a\\", {"a"}},
      {"\\", {}},
      {"", {}},
      {"   ", {}},
      {"'a b'", {"'a", "b'"}},  // no quoting beyond the backslash
  };
  for (const auto& c : cases) EXPECT_EQ(SplitPromptWords(c.line), c.want) << c.line;
}

TEST(TrimPromptLine, BlanksAndTabsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"  exit\t ", "exit"}, {"\t \t", ""}, {"", ""}, {" a b ", "a b"}, {"\rx\r", "\rx\r"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimPromptLine(in), want) << in;
}

constexpr const char kPrompt[] = "<Quillmark Emergency Prompt># ";

Process StartPrompt() {
  SpawnOptions o;
  o.body = []() -> int { EmergencyPrompt(); };
  return vqm::testsupport::Spawn(std::move(o));
}

TEST(EmergencyPrompt, RunsCommandsUntilExit) {
  Process p = StartPrompt();
  ASSERT_TRUE(p.WaitFor(std::string("\r\n\r\nType 'exit' to exit\r\n") + kPrompt));
  EXPECT_EQ(p.Output().find("\r\n\r\nType"), 0u) << p.Output();

  p.Type("/usr/bin/printf [%s] a  -l\n");
  EXPECT_TRUE(p.WaitFor("[a][-l]"));
  ASSERT_TRUE(p.WaitFor(kPrompt));

  p.Type("/usr/bin/printf <%s> my\\ shell\n");
  EXPECT_TRUE(p.WaitFor("<my shell>"));
  ASSERT_TRUE(p.WaitFor(kPrompt));

  p.Type("\n");  // nothing to run: straight back to the prompt
  ASSERT_TRUE(p.WaitFor(kPrompt));

  p.Type("no-such-command-here --x\n");
  EXPECT_TRUE(
      p.WaitFor("unable to execute: no-such-command-here --x Error: 2 (No such file or "
                "directory)\r\n"));
  ASSERT_TRUE(p.WaitFor(kPrompt));

  p.Type("  exit \t\n");
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
}

TEST(EmergencyPrompt, EndOfInputEndsWithStatusZero) {
  Process p = StartPrompt();
  ASSERT_TRUE(p.WaitFor(kPrompt));
  p.Type("\x04");  // ^D on an empty line: end of file
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
}

TEST(EmergencyPrompt, LeavesTheNextLinesToTheCommand) {
  // On a pipe all lines arrive at once: the prompt must not read beyond its
  // own line, or the command it runs loses its input.
  SpawnOptions o;
  o.pty = false;
  o.stdio = {vqm::testsupport::StdioChoice::Pipe(), vqm::testsupport::StdioChoice::Pipe(),
             vqm::testsupport::StdioChoice::Pipe()};
  o.body = []() -> int { EmergencyPrompt(); };
  Process p = vqm::testsupport::Spawn(std::move(o));
  p.WriteStdin("/bin/sh -c read\\ line\\;echo\\ got:$line\nfor-the-command\nexit\n");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), ExitStatus::Exited(0));
  EXPECT_EQ(p.Output(vqm::testsupport::Stream::kStdout),
            std::string("\n\nType 'exit' to exit\n") + kPrompt + "got:for-the-command\n" + kPrompt);
}

}  // namespace
