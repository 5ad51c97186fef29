// Recorded terminal output and typed input as plain text lines, for text
// export, `cat --timestamps` and the context line of a search hit.
//
// Output goes through a one-line model of the terminal: escape sequences are
// dropped, carriage return goes back to the line's start, backspace and the
// cursor-left/right/column sequences move within the line, erase-to-end cuts
// it, and later text overwrites earlier text, so a progress bar or a line the
// shell redrew ends as it was last seen. Typed input is shown as it was
// typed: control keys in caret form (^C, ^[[A), Enter ends a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vt_scan.h"

namespace qmreplay {

class LineRenderer : private TokenSink {
 public:
  // Called for each finished line (without its newline).
  using LineFn = std::function<void(std::string_view line)>;
  explicit LineRenderer(LineFn on_line) : on_line_(std::move(on_line)) {}

  void Feed(std::string_view chunk);
  // Hands on the last line when it is not empty.
  void Finish();
  // True while the current line has no character yet.
  bool AtLineStart() const { return Width() == 0; }

 private:
  void OnToken(const Token& token) override;
  void Put(std::string_view cell);
  void PutAscii(std::string_view run);
  void EndLine();
  // The line's width in cells, and the cell operations of both forms below.
  size_t Width() const { return wide_ ? cells_.size() : narrow_.size(); }
  void Cut(size_t width);
  void Erase(size_t at, size_t n);
  void InsertBlanks(size_t at, size_t n);
  void Widen();

  LineFn on_line_;
  VtScanner scanner_;
  // One character each: a UTF-8 sequence or a stray byte, at most 4 bytes,
  // kept inline so drawing a character allocates nothing.
  struct Cell {
    char bytes[4] = {' ', 0, 0, 0};
    uint8_t len = 1;
    bool blank() const { return len == 1 && bytes[0] == ' '; }
  };
  // The line. While every cell holds one byte (most lines), it is kept as
  // one byte per cell in narrow_ and handed on as it is; the first wider
  // character moves it to cells_ (wide_) until the line ends.
  std::string narrow_;
  std::vector<Cell> cells_;
  bool wide_ = false;
  size_t col_ = 0;
  std::string pending_;  // an incomplete UTF-8 sequence at a chunk's end
  std::string line_;     // the finished line handed to on_line_
};

// Typed input made visible: printable text and tabs as they are, Enter
// (CR, LF or CR LF) as a line end, every other control byte in caret
// notation ("^C", DEL as "^?", ESC as "^["), and bytes that are not UTF-8 as
// "\xHH". A character cut across two chunks is kept until it completes.
class InputRenderer {
 public:
  // The visible form of `chunk`, appended to `out`.
  void Feed(std::string_view chunk, std::string& out);
  // Ends the stream: a cut-off character is shown byte by byte.
  void Finish(std::string& out);

 private:
  std::string pending_;
  bool after_cr_ = false;
};

// Plain text of one output fragment (escape sequences dropped, controls
// interpreted as LineRenderer does), its lines joined with '\n'.
std::string PlainText(std::string_view fragment);

}  // namespace qmreplay
