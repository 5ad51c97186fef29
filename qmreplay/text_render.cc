#include "text_render.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "byte_scan.h"
#include "utf8.h"

namespace qmreplay {

namespace {

// The first numeric parameter of a control sequence, or `def` when absent
// or zero (as terminals read a count).
size_t CountParam(std::string_view params, size_t def) {
  const std::string_view first = params.substr(0, params.find(';'));
  size_t n = 0;
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
  if (ec != std::errc() || end != first.data() + first.size() || n == 0) return def;
  return std::min<size_t>(n, 4096);
}

// The length of the complete control sequence at `p` when it leaves the
// line as it is (colours and other attributes, most sequences in any
// output), else 0. Only ESC [, parameter bytes and a final byte are taken:
// anything else, and every sequence that can move or edit within the line,
// is left to the scanner and OnToken. However long, a sequence ends at its
// final byte, so one over the scanner's limit is passed over all the same.
size_t InertSequenceLength(const char* p, size_t n) {
  if (n < 3 || p[0] != '\x1b' || p[1] != '[') return 0;
  size_t j = 2;
  while (j < n && static_cast<unsigned char>(p[j]) - 0x30u < 0x10u) ++j;
  if (j == n || static_cast<unsigned char>(p[j]) - 0x40u > 0x3Eu) return 0;
  switch (p[j]) {
    case 'C':
    case 'D':
    case 'G':
    case 'K':
    case 'P':
    case '@': return 0;
    default: return j + 1;
  }
}

}  // namespace

void LineRenderer::Widen() {
  cells_.clear();
  cells_.reserve(narrow_.size());
  for (const char b : narrow_) {
    Cell c;
    c.bytes[0] = b;
    cells_.push_back(c);
  }
  narrow_.clear();
  wide_ = true;
}

void LineRenderer::Cut(size_t width) {
  if (wide_) {
    cells_.resize(std::min(width, cells_.size()));
  } else {
    narrow_.resize(std::min(width, narrow_.size()));
  }
}

void LineRenderer::Erase(size_t at, size_t n) {
  if (wide_) {
    cells_.erase(cells_.begin() + static_cast<std::ptrdiff_t>(at),
                 cells_.begin() + static_cast<std::ptrdiff_t>(std::min(cells_.size(), at + n)));
  } else {
    narrow_.erase(at, n);
  }
}

void LineRenderer::InsertBlanks(size_t at, size_t n) {
  if (wide_) {
    cells_.insert(cells_.begin() + static_cast<std::ptrdiff_t>(at), n, Cell{});
  } else {
    narrow_.insert(at, n, ' ');
  }
}

void LineRenderer::Put(std::string_view cell) {
  if (!wide_ && cell.size() == 1) {
    PutAscii(cell);  // a stray byte takes one cell too
    return;
  }
  if (!wide_) Widen();
  if (cells_.size() < col_) cells_.resize(col_);
  Cell c;
  c.len = static_cast<uint8_t>(std::min(cell.size(), sizeof c.bytes));
  std::copy_n(cell.data(), c.len, c.bytes);
  if (col_ < cells_.size()) {
    cells_[col_] = c;
  } else {
    cells_.push_back(c);
  }
  ++col_;
}

// One cell for each byte of `run`.
void LineRenderer::PutAscii(std::string_view run) {
  const size_t n = run.size();
  if (!wide_) {
    if (narrow_.size() <= col_) {
      narrow_.append(col_ - narrow_.size(), ' ');
      narrow_.append(run);
    } else {
      if (narrow_.size() < col_ + n) narrow_.resize(col_ + n);
      std::copy_n(run.data(), n, narrow_.data() + col_);
    }
  } else {
    if (cells_.size() < col_ + n) cells_.resize(col_ + n);
    for (size_t k = 0; k < n; ++k) {
      Cell& cell = cells_[col_ + k];
      cell.bytes[0] = run[k];
      cell.len = 1;
    }
  }
  col_ += n;
}

void LineRenderer::EndLine() {
  if (wide_) {
    size_t end = cells_.size();
    while (end > 0 && cells_[end - 1].blank()) --end;
    line_.clear();
    for (size_t i = 0; i < end; ++i) line_.append(cells_[i].bytes, cells_[i].len);
    cells_.clear();
    wide_ = false;
  } else {
    // The line is handed on in place; its room comes back for the next one.
    std::swap(line_, narrow_);
    narrow_.clear();
    size_t end = line_.size();
    while (end > 0 && line_[end - 1] == ' ') --end;
    line_.resize(end);
  }
  col_ = 0;
  on_line_(line_);
}

void LineRenderer::OnToken(const Token& token) {
  // A character cut off by something that is not its continuation is shown
  // as far as it came.
  if (!pending_.empty() && token.kind != TokenKind::kText) {
    Put(pending_);
    pending_.clear();
  }
  switch (token.kind) {
    case TokenKind::kText: {
      std::string joined;
      std::string_view s = token.bytes;
      if (!pending_.empty()) {
        joined = pending_ + std::string(s);
        pending_.clear();
        s = joined;
      }
      while (!s.empty()) {
        // A run of ASCII (text holds no control bytes) goes in cell by cell
        // without decoding.
        if (const size_t ascii = AsciiPrefix(s.data(), s.size())) {
          PutAscii(s.substr(0, ascii));
          s.remove_prefix(ascii);
          continue;
        }
        const Utf8Char c = DecodeUtf8(s);
        if (c.status == Utf8Status::kIncomplete) {
          pending_ = std::string(s);
          break;
        }
        Put(s.substr(0, c.length));
        s.remove_prefix(c.length);
      }
      break;
    }
    case TokenKind::kControl:
      switch (token.bytes[0]) {
        case '\r': col_ = 0; break;
        case '\n': EndLine(); break;
        case '\b':
          if (col_ > 0) --col_;
          break;
        case '\t': col_ = (col_ / 8 + 1) * 8; break;
        default: break;
      }
      break;
    case TokenKind::kCsi:
      if (token.private_marker != 0 || !token.intermediates.empty()) break;
      switch (token.final_byte) {
        case 'C': col_ += CountParam(token.params, 1); break;
        case 'D': col_ -= std::min(col_, CountParam(token.params, 1)); break;
        case 'G': col_ = CountParam(token.params, 1) - 1; break;
        case 'K':
          if (token.params.empty() || token.params == "0") {
            Cut(col_);
          } else if (token.params == "2") {
            Cut(0);
          }
          break;
        case 'P':
          if (col_ < Width()) Erase(col_, CountParam(token.params, 1));
          break;
        case '@':
          if (col_ < Width()) InsertBlanks(col_, CountParam(token.params, 1));
          break;
        default: break;
      }
      break;
    case TokenKind::kEscape:
    case TokenKind::kString: break;
  }
}

void LineRenderer::Feed(std::string_view chunk) {
  // Printable ASCII and line ends between sequences, most of any output,
  // are drawn here as the scanner would hand them on. Everything else goes
  // to the scanner in pieces that end where a sequence most likely ends (at
  // a final byte); it reads any split of the stream the same, so a piece
  // that ends too early only means another piece.
  const char* p = chunk.data();
  const size_t n = chunk.size();
  size_t i = 0;
  while (i < n) {
    if (scanner_.AtGround() && pending_.empty()) {
      if (const size_t run = PrintableAsciiPrefix(p + i, n - i)) {
        PutAscii(chunk.substr(i, run));
        i += run;
        continue;
      }
      if (p[i] == '\r') {
        col_ = 0;
        ++i;
        continue;
      }
      if (p[i] == '\n') {
        EndLine();
        ++i;
        continue;
      }
      if (const size_t skip = InertSequenceLength(p + i, n - i)) {
        i += skip;
        continue;
      }
    }
    size_t end = std::min(n, i + 2);
    while (end<n&& static_cast<unsigned char>(p[end]) - 0x40u> 0x3Eu) ++end;
    end = std::min(n, end + 1);
    scanner_.Feed(chunk.substr(i, end - i), *this);
    i = end;
  }
}

void LineRenderer::Finish() {
  scanner_.Finish(*this);
  if (!pending_.empty()) {
    Put(pending_);
    pending_.clear();
  }
  if (Width() > 0) EndLine();
}

void InputRenderer::Feed(std::string_view chunk, std::string& out) {
  std::string joined;
  if (!pending_.empty()) {
    joined = pending_ + std::string(chunk);
    pending_.clear();
    chunk = joined;
  }
  while (!chunk.empty()) {
    const auto b = static_cast<unsigned char>(chunk[0]);
    const bool cr_lf = after_cr_ && b == '\n';
    after_cr_ = b == '\r';
    if (b == '\r' || b == '\n') {
      if (!cr_lf) out += '\n';
      chunk.remove_prefix(1);
      continue;
    }
    if (b == '\t') {
      out += '\t';
    } else if (b < 0x20) {
      out += '^';
      out += static_cast<char>(b + 0x40);
    } else if (b == 0x7F) {
      out += "^?";
    } else {
      const Utf8Char c = DecodeUtf8(chunk);
      if (c.status == Utf8Status::kIncomplete) {
        pending_ = std::string(chunk);
        return;
      }
      // C1 controls are valid UTF-8 but act on some terminals.
      if (c.status == Utf8Status::kValid && !(c.code >= 0x80 && c.code <= 0x9F)) {
        out.append(chunk.substr(0, c.length));
        chunk.remove_prefix(c.length);
        continue;
      }
      for (size_t i = 0; i < (c.status == Utf8Status::kValid ? c.length : 1); ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(chunk[i]));
        out += hex;
      }
      chunk.remove_prefix(c.status == Utf8Status::kValid ? c.length : 1);
      continue;
    }
    chunk.remove_prefix(1);
  }
}

void InputRenderer::Finish(std::string& out) {
  const std::string rest = std::move(pending_);
  pending_.clear();
  for (unsigned char b : rest) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", b);
    out += hex;
  }
}

std::string PlainText(std::string_view fragment) {
  std::string text;
  bool first = true;
  LineRenderer r([&](std::string_view line) {
    if (!first) text += '\n';
    first = false;
    text += line;
  });
  r.Feed(fragment);
  r.Finish();
  return text;
}

}  // namespace qmreplay
