// A push tokenizer for the byte stream a terminal program writes: it splits
// recorded output into text, single control bytes, escape sequences, control
// sequences (CSI) and control strings (OSC, DCS, APC, PM, SOS), keeping its
// state between chunks so that a sequence cut across two recorded events is
// seen whole. It interprets nothing: the terminal-safety filter decides what
// reaches the reviewer's terminal, the text renderer what becomes a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmreplay {

enum class TokenKind {
  kText,     // printable bytes (UTF-8 or not), never a control byte
  kControl,  // one C0 control byte or DEL, or a C1 control (0x80-0x9F) given
             // either as one stray byte or as its two-byte UTF-8 form
  kEscape,   // ESC, optional intermediates (0x20-0x2F), final byte
  kCsi,      // ESC [ (or C1 CSI), private marker, parameters, intermediates, final
  kString,   // a control string; `introducer` tells which
};

struct Token {
  TokenKind kind = TokenKind::kText;
  // The bytes as recorded: the whole sequence for kControl, kEscape and kCsi;
  // for kString only the introducer and at most the first kStringKeep bytes
  // of the body (the body is never passed on, and can be large).
  std::string_view bytes;
  // kCsi: the private marker ('?', '>', '<', '=' or 0), the parameter
  // bytes, the intermediates and the final byte. kEscape: intermediates and
  // final. kString: introducer is ']' OSC, 'P' DCS, '_' APC, '^' PM, 'X' SOS,
  // 'k' the screen-style title string.
  char private_marker = 0;
  std::string_view params;
  std::string_view intermediates;
  char final_byte = 0;
  char introducer = 0;
  // kString: the string reached no terminator within kStringLimit bytes (or
  // the stream ended); its remaining bytes are scanned as ordinary output.
  bool truncated = false;
};

// What a consumer of tokens implements.
class TokenSink {
 public:
  virtual ~TokenSink() = default;
  virtual void OnToken(const Token& token) = 0;
};

class VtScanner {
 public:
  // A control string longer than this is cut off: a recording that opens a
  // string and never closes it must not hide the rest of the session.
  static constexpr size_t kStringLimit = 64 * 1024;
  // Body bytes of a control string kept in Token::bytes (for diagnostics).
  static constexpr size_t kStringKeep = 64;
  // A control sequence longer than this is not a real one; it is reported as
  // a kCsi token with final byte 0 (which no consumer keeps).
  static constexpr size_t kSequenceLimit = 256;

  // Scans `chunk`, handing every complete token to `sink` in order. Text
  // tokens point into `chunk`; the others into the scanner's own buffer; both
  // are valid only during the call to OnToken.
  void Feed(std::string_view chunk, TokenSink& sink);
  // Ends the stream: an unfinished sequence or string is handed on as it is
  // (a string marked truncated).
  void Finish(TokenSink& sink);
  // True between tokens: no sequence, string or character is open.
  bool AtGround() const { return state_ == State::kGround && utf8_left_ == 0; }

 private:
  enum class State {
    kGround,
    kC2,           // saw 0xC2 in text: a C1 control in UTF-8 may follow
    kEscape,       // saw ESC
    kEscapeInter,  // ESC and intermediates
    kCsi,
    kString,
    kStringEsc,  // ESC inside a string: ST (ESC \) may follow
  };
  void Emit(TokenSink& sink, TokenKind kind);
  void EmitString(TokenSink& sink, bool truncated);
  void EmitCsi(TokenSink& sink, bool valid);
  void StartSequence(unsigned char byte);
  void Reset();

  State state_ = State::kGround;
  std::string seq_;        // the sequence being gathered
  size_t string_len_ = 0;  // body length of the current string
  int utf8_left_ = 0;      // continuation bytes still expected in text
  char introducer_ = 0;
};

}  // namespace qmreplay
