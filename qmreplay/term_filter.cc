// What counts as drawing is an allow-list: a sequence this file does not know
// is dropped, since an unknown sequence is exactly where a terminal's query
// or setting may hide.
#include "term_filter.h"

#include <algorithm>
#include <charconv>

namespace qmreplay {

namespace {

constexpr unsigned char kEnq = 0x05;  // makes a terminal send its answerback text

// CSI finals without private marker or intermediates that move the cursor,
// edit, erase, scroll, set colours and margins, or save/restore the cursor.
constexpr std::string_view kDrawingCsiFinals = "@ABCDEFGHIJKLMPSTXZ`abdefghlmrsu";

// DEC private modes that only change how output is drawn: cursor keys (1),
// reverse video (5), origin (6), autowrap (7), cursor blink and visibility
// (12, 25), reverse wrap (45), the alternate screen (47, 1047, 1048, 1049),
// left/right margins (69), synchronised output (2026). Mouse, focus and
// paste reports and keyboard settings are not among them: those make the
// reviewer's terminal type into the reviewer's own shell.
constexpr int kDrawingPrivateModes[] = {1, 5, 6, 7, 12, 25, 45, 47, 69, 1047, 1048, 1049, 2026};
// ANSI modes: only insert mode (4). Keyboard lock (2), local echo (12) and
// new-line mode (20) change the reviewer's typing.
constexpr int kDrawingAnsiModes[] = {4};

// Every ';'-separated parameter is a number in `allowed` (empty ones are
// skipped).
template <size_t N>
bool ModesAllowed(std::string_view params, const int (&allowed)[N]) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    const std::string_view one = params.substr(0, semi);
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (one.empty()) continue;
    int mode = 0;
    const auto [end, ec] = std::from_chars(one.data(), one.data() + one.size(), mode);
    if (ec != std::errc() || end != one.data() + one.size()) return false;
    if (std::find(std::begin(allowed), std::end(allowed), mode) == std::end(allowed)) return false;
  }
  return true;
}

bool IsDrawingCsi(const Token& t) {
  // Only the 7-bit form: how a terminal takes a C1 CSI depends on its mode.
  if (t.bytes.empty() || t.bytes[0] != '\x1b' || t.final_byte == 0) return false;
  const char f = t.final_byte;
  if (!t.intermediates.empty()) {
    if (t.private_marker != 0) return false;
    if (t.intermediates == " ") return f == 'q' || f == '@' || f == 'A';  // cursor style, shifts
    return t.intermediates == "!" && f == 'p';                            // soft reset
  }
  switch (t.private_marker) {
    case 0:
      if (kDrawingCsiFinals.find(f) == std::string_view::npos) return false;
      if (f == 'h' || f == 'l') return ModesAllowed(t.params, kDrawingAnsiModes);
      // CSI u restores the cursor; with parameters it is a keyboard setting.
      if (f == 'u') return t.params.empty();
      return true;
    case '?':
      if (f == 'J' || f == 'K') return true;
      if (f == 'h' || f == 'l' || f == 's' || f == 'r') {
        return ModesAllowed(t.params, kDrawingPrivateModes);
      }
      return false;
    default: return false;
  }
}

bool IsDrawingEscape(const Token& t) {
  const char f = t.final_byte;
  if (f == 0) return false;
  if (t.intermediates.empty()) {
    // Save/restore cursor, keypad modes, index, next line, tab set, reverse
    // index, single and locking shifts, full reset.
    return std::string_view("78=>DEHMNOcno|}~").find(f) != std::string_view::npos;
  }
  if (t.intermediates.size() != 1) return false;
  switch (t.intermediates[0]) {
    case '(':
    case ')':
    case '*':
    case '+':
    case '-':
    case '.':
    case '/': return true;                  // character set designation
    case '#': return f >= '3' && f <= '8';  // double-size lines, screen alignment
    case '%': return f == '@' || f == 'G';  // UTF-8 on and off
    default: return false;
  }
}

}  // namespace

bool IsDrawingToken(const Token& token) {
  switch (token.kind) {
    case TokenKind::kText: return true;
    case TokenKind::kControl:
      return token.bytes.size() == 1 && static_cast<unsigned char>(token.bytes[0]) < 0x80 &&
             static_cast<unsigned char>(token.bytes[0]) != kEnq;
    case TokenKind::kEscape: return IsDrawingEscape(token);
    case TokenKind::kCsi: return IsDrawingCsi(token);
    case TokenKind::kString: return false;
  }
  return false;
}

void TerminalFilter::OnToken(const Token& token) {
  if (IsDrawingToken(token)) {
    out_->append(token.bytes);
  } else {
    ++removed_;
  }
}

void TerminalFilter::Feed(std::string_view chunk, std::string& out) {
  out_ = &out;
  scanner_.Feed(chunk, *this);
  out_ = nullptr;
}

void TerminalFilter::Finish(std::string& out) {
  out_ = &out;
  scanner_.Finish(*this);
  out_ = nullptr;
}

}  // namespace qmreplay
