// The tokenizer follows the usual VT500-style parser: C0 controls inside an
// escape or control sequence act at once (they are handed on as their own
// tokens while the sequence keeps gathering), CAN and SUB cancel a sequence,
// ESC starts a new one, and a control string ends at ST, BEL or CAN/SUB.
#include "vt_scan.h"

#include <algorithm>

#include "byte_scan.h"

namespace qmreplay {

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1A;
constexpr unsigned char kDel = 0x7F;

bool IsC0(unsigned char b) { return b < 0x20; }
bool IsC1(unsigned char b) { return b >= 0x80 && b <= 0x9F; }

// The string introducer an escape final (or a C1 byte) opens, or 0.
char StringIntroducer(unsigned char b) {
  switch (b) {
    case ']':
    case 0x9D: return ']';
    case 'P':
    case 0x90: return 'P';
    case '_':
    case 0x9F: return '_';
    case '^':
    case 0x9E: return '^';
    case 'X':
    case 0x98: return 'X';
    case 'k': return 'k';  // screen and tmux take ESC k ... ST as a window title
    default: return 0;
  }
}

}  // namespace

void VtScanner::Reset() {
  state_ = State::kGround;
  seq_.clear();
  string_len_ = 0;
  introducer_ = 0;
}

void VtScanner::Emit(TokenSink& sink, TokenKind kind) {
  Token t;
  t.kind = kind;
  t.bytes = seq_;
  if (kind == TokenKind::kEscape && seq_.size() >= 2) {
    const unsigned char last = static_cast<unsigned char>(seq_.back());
    if (last >= 0x30 && last <= 0x7E) {
      t.final_byte = static_cast<char>(last);
      t.intermediates = std::string_view(seq_).substr(1, seq_.size() - 2);
    } else {
      t.intermediates = std::string_view(seq_).substr(1);
    }
  }
  sink.OnToken(t);
  Reset();
}

void VtScanner::EmitCsi(TokenSink& sink, bool valid) {
  Token t;
  t.kind = TokenKind::kCsi;
  t.bytes = seq_;
  std::string_view s(seq_);
  // Skip the introducer: ESC [, the C1 byte 0x9B, or its UTF-8 form C2 9B.
  if (!s.empty() && static_cast<unsigned char>(s[0]) == kEsc)
    s.remove_prefix(2);
  else if (!s.empty() && static_cast<unsigned char>(s[0]) == 0xC2)
    s.remove_prefix(2);
  else if (!s.empty())
    s.remove_prefix(1);
  if (!s.empty() && (s[0] == '<' || s[0] == '=' || s[0] == '>' || s[0] == '?')) {
    t.private_marker = s[0];
    s.remove_prefix(1);
  }
  size_t p = 0;
  while (p < s.size() && s[p] >= 0x30 && s[p] <= 0x3F) ++p;
  t.params = s.substr(0, p);
  size_t i = p;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  t.intermediates = s.substr(p, i - p);
  // Anything left besides the final byte means the sequence was malformed.
  if (valid && i + 1 == s.size()) t.final_byte = s[i];
  sink.OnToken(t);
  Reset();
}

void VtScanner::EmitString(TokenSink& sink, bool truncated) {
  Token t;
  t.kind = TokenKind::kString;
  t.bytes = seq_;
  t.introducer = introducer_;
  t.truncated = truncated;
  sink.OnToken(t);
  Reset();
}

// Called in the escape state with the byte after ESC (or a C1 introducer).
void VtScanner::StartSequence(unsigned char b) {
  if (b == '[' || b == 0x9B) {
    state_ = State::kCsi;
  } else if (char intro = StringIntroducer(b)) {
    state_ = State::kString;
    introducer_ = intro;
    string_len_ = 0;
  }
}

void VtScanner::Feed(std::string_view chunk, TokenSink& sink) {
  size_t text_start = 0;
  auto flush_text = [&](size_t end) {
    if (end > text_start) {
      Token t;
      t.kind = TokenKind::kText;
      t.bytes = chunk.substr(text_start, end - text_start);
      sink.OnToken(t);
    }
  };
  auto control = [&](unsigned char b) {
    const char c = static_cast<char>(b);
    Token t;
    t.kind = TokenKind::kControl;
    t.bytes = std::string_view(&c, 1);
    sink.OnToken(t);
  };
  // A C1 control, from a stray byte or from the UTF-8 pair C2 xx; `lead`
  // tells whether the pair's first byte belongs to it.
  auto c1 = [&](unsigned char b, bool lead) {
    seq_.clear();
    if (lead) seq_.push_back(static_cast<char>(0xC2));
    seq_.push_back(static_cast<char>(b));
    if (b == 0x9B || StringIntroducer(b)) {
      StartSequence(b);
    } else {
      Emit(sink, TokenKind::kControl);
    }
  };

  // The bytes every sequence state treats alike: ESC abandons the sequence
  // (handed on by `abandon`) and starts a new one, CAN and SUB cancel it,
  // other C0 controls act at once, DEL is ignored. True when `b` was one.
  auto in_sequence = [&](unsigned char b, const auto& abandon) {
    if (b == kEsc) {
      abandon();
      seq_.assign(1, static_cast<char>(b));
      state_ = State::kEscape;
    } else if (b == kCan || b == kSub) {
      Reset();
      control(b);
    } else if (IsC0(b)) {
      control(b);
    } else {
      return b == kDel;
    }
    return true;
  };

  for (size_t i = 0; i < chunk.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(chunk[i]);
    switch (state_) {
      case State::kGround:
        if (b >= 0x20 && b < 0x7F) {
          // Printable ASCII, most of any output: the run is passed over at
          // once and stays in the text token.
          i += PrintableAsciiPrefix(chunk.data() + i + 1, chunk.size() - i - 1);
          utf8_left_ = 0;
          continue;
        }
        if (b == kEsc) {
          flush_text(i);
          seq_.assign(1, static_cast<char>(b));
          state_ = State::kEscape;
          utf8_left_ = 0;
        } else if (IsC0(b) || b == kDel) {
          flush_text(i);
          control(b);
          utf8_left_ = 0;
        } else if (b == 0xC2 && utf8_left_ == 0) {
          flush_text(i);
          state_ = State::kC2;
        } else if (IsC1(b) && utf8_left_ == 0) {
          flush_text(i);
          c1(b, false);
        } else {
          if (b >= 0xC0) {
            utf8_left_ = b >= 0xF8 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
          } else if (b >= 0x80 && utf8_left_ > 0) {
            --utf8_left_;
          } else {
            utf8_left_ = 0;
          }
          continue;  // stays in the text run
        }
        text_start = i + 1;
        break;

      case State::kC2:
        state_ = State::kGround;
        if (IsC1(b)) {
          c1(b, true);
          text_start = i + 1;
        } else {
          // Plain text after all: the lead byte goes out on its own, then
          // this byte is scanned again as its continuation.
          Token t;
          t.kind = TokenKind::kText;
          t.bytes = "\xC2";
          sink.OnToken(t);
          utf8_left_ = 1;
          text_start = i;
          --i;
        }
        break;

      case State::kEscape:
      case State::kEscapeInter:
        if (in_sequence(b, [&] { Emit(sink, TokenKind::kEscape); })) {
        } else if (b >= 0x20 && b <= 0x2F) {
          if (seq_.size() < kSequenceLimit) seq_.push_back(static_cast<char>(b));
          state_ = State::kEscapeInter;
        } else if (b >= 0x30 && b <= 0x7E) {
          seq_.push_back(static_cast<char>(b));
          if (state_ == State::kEscape && (b == '[' || StringIntroducer(b))) {
            StartSequence(b);
          } else {
            Emit(sink, TokenKind::kEscape);
          }
        } else {
          // A byte no sequence can hold: the sequence is abandoned and the
          // byte scanned again as output.
          Emit(sink, TokenKind::kEscape);
          --i;
        }
        text_start = i + 1;
        break;

      case State::kCsi:
        if (in_sequence(b, [&] { EmitCsi(sink, false); })) {
        } else if (b >= 0x20 && b <= 0x3F) {
          // Parameters and intermediates are taken as a run; beyond the
          // limit they are dropped (the sequence can no longer be valid).
          size_t end = i + 1;
          while (end < chunk.size() && static_cast<unsigned char>(chunk[end]) - 0x20u < 0x20u)
            ++end;
          seq_.append(chunk.data() + i,
                      std::min(end - i, kSequenceLimit - std::min(kSequenceLimit, seq_.size())));
          i = end - 1;
        } else if (b >= 0x40 && b <= 0x7E) {
          seq_.push_back(static_cast<char>(b));
          EmitCsi(sink, seq_.size() <= kSequenceLimit);
        } else {
          EmitCsi(sink, false);
          --i;
        }
        text_start = i + 1;
        break;

      case State::kString:
        if (b == kEsc) {
          state_ = State::kStringEsc;
        } else if (b == kBel) {
          EmitString(sink, false);
        } else if (b == kCan || b == kSub) {
          EmitString(sink, false);
          control(b);
        } else {
          if (seq_.size() < 2 + kStringKeep) seq_.push_back(static_cast<char>(b));
          if (++string_len_ > kStringLimit) {
            EmitString(sink, true);
          }
        }
        text_start = i + 1;
        break;

      case State::kStringEsc:
        if (b == '\\') {
          EmitString(sink, false);
        } else {
          // ESC ends the string and starts a new sequence with this byte.
          EmitString(sink, false);
          seq_.assign(1, static_cast<char>(kEsc));
          state_ = State::kEscape;
          --i;
        }
        text_start = i + 1;
        break;
    }
  }
  if (state_ == State::kGround) flush_text(chunk.size());
}

void VtScanner::Finish(TokenSink& sink) {
  switch (state_) {
    case State::kGround: break;
    case State::kC2: {
      Token t;
      t.kind = TokenKind::kText;
      t.bytes = "\xC2";
      sink.OnToken(t);
      break;
    }
    case State::kEscape:
    case State::kEscapeInter: Emit(sink, TokenKind::kEscape); break;
    case State::kCsi: EmitCsi(sink, false); break;
    case State::kString:
    case State::kStringEsc: EmitString(sink, true); break;
  }
  Reset();
  utf8_left_ = 0;
}

}  // namespace qmreplay
