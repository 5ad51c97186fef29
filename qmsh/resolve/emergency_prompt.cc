// The emergency prompt.
#include "emergency_prompt.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char kPrompt[] = "<Quillmark Emergency Prompt># ";
constexpr const char kExitWord[] = "exit";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Reads one line from standard input a byte at a time, so that nothing
// beyond the line is taken from a pipe: the commands run here read the same
// descriptor. False at end of input (with nothing read) or on a read error.
bool ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// In the child: executes the words, never returns.
[[noreturn]] void RunCommand(const std::string& line, std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  int err = errno;
  std::printf("unable to execute: %s Error: %d (%s)\n", line.c_str(), err, std::strerror(err));
  std::fflush(stdout);
  _exit(1);
}

}  // namespace

std::string TrimPromptLine(std::string_view line) {
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  return std::string(line);
}

std::vector<std::string> SplitPromptWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\') {
      if (++i == line.size()) break;  // a trailing backslash adds nothing
      word.push_back(line[i]);
      inWord = true;
    } else if (IsBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

void EmergencyPrompt() {
  Out("\n");
  Out("\n");
  Out("Type 'exit' to exit\n");
  for (;;) {
    Out(kPrompt);
    std::string raw;
    if (!ReadLine(raw)) std::exit(0);
    std::string line = TrimPromptLine(raw);
    if (line == kExitWord) std::exit(0);

    std::vector<std::string> words;
    try {
      words = SplitPromptWords(line);
    } catch (const std::bad_alloc&) {
      Out("Memory allocation error\n");
      continue;
    }
    if (words.empty()) continue;  // nothing to run

    pid_t pid = ::fork();
    if (pid == 0) RunCommand(line, words);
    if (pid < 0) continue;
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void PressEnterToContinue() {
  std::fputs("Press Enter to continue...\n", stdout);
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
  }
}
