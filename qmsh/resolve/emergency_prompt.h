// The last-resort command prompt for privileged users whose real shell
// cannot be used, so that they can repair the system. Nothing typed here is
// recorded: no audit session exists yet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Prompts, runs each line as a command in its own child and waits for it.
// Ends the process with status 0 on "exit" or at the end of input.
[[noreturn]] void EmergencyPrompt();

// "Press Enter to continue..." and one character from standard input.
void PressEnterToContinue();

// `line` without leading and trailing blanks and tabs.
std::string TrimPromptLine(std::string_view line);

// Splits a line into words at blanks and tabs; a backslash makes the next
// character part of the word (and is itself dropped); runs of separators
// produce no empty words.
std::vector<std::string> SplitPromptWords(std::string_view line);
