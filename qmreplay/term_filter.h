// The terminal-safety filter: recorded output is hostile input for the
// reviewer's terminal. A session could set the reviewer's window title or
// clipboard, make the terminal answer a query (the answer then arrives as
// typed input in the reviewer's own shell), switch on mouse or focus
// reports, or send device control strings. The filter passes what draws
// (text, the usual C0 controls, cursor movement, colours, erasing, scrolling
// regions, character sets, the alternate screen) and drops everything else,
// counting what it dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vt_scan.h"

namespace qmreplay {

// True when `token` only draws and may reach the reviewer's terminal.
bool IsDrawingToken(const Token& token);

class TerminalFilter : private TokenSink {
 public:
  // Appends the safe part of `chunk` to `out`.
  void Feed(std::string_view chunk, std::string& out);
  // Ends the stream (an unfinished sequence is dropped).
  void Finish(std::string& out);
  // Sequences and controls dropped so far.
  size_t removed() const { return removed_; }

 private:
  void OnToken(const Token& token) override;

  VtScanner scanner_;
  std::string* out_ = nullptr;
  size_t removed_ = 0;
};

}  // namespace qmreplay
