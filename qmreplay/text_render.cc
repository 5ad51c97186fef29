#include "text_render.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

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

}  // namespace

void LineRenderer::Put(std::string_view cell) {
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

void LineRenderer::EndLine() {
  size_t end = cells_.size();
  while (end > 0 && cells_[end - 1].blank()) --end;
  line_.clear();
  line_.reserve(end);
  for (size_t i = 0; i < end; ++i) {
    const Cell& c = cells_[i];
    if (c.len == 1) {
      line_.push_back(c.bytes[0]);
    } else {
      line_.append(c.bytes, c.len);
    }
  }
  cells_.clear();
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
        size_t ascii = 0;
        while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
        if (ascii > 0) {
          if (cells_.size() < col_ + ascii) cells_.resize(col_ + ascii);
          for (size_t k = 0; k < ascii; ++k) {
            Cell& cell = cells_[col_ + k];
            cell.bytes[0] = s[k];
            cell.len = 1;
          }
          col_ += ascii;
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
            if (cells_.size() > col_) cells_.resize(col_);
          } else if (token.params == "2") {
            cells_.clear();
          }
          break;
        case 'P': {
          const size_t n = CountParam(token.params, 1);
          if (col_ < cells_.size()) {
            cells_.erase(
                cells_.begin() + static_cast<std::ptrdiff_t>(col_),
                cells_.begin() + static_cast<std::ptrdiff_t>(std::min(cells_.size(), col_ + n)));
          }
          break;
        }
        case '@':
          if (col_ < cells_.size()) {
            cells_.insert(cells_.begin() + static_cast<std::ptrdiff_t>(col_),
                          CountParam(token.params, 1), Cell{});
          }
          break;
        default: break;
      }
      break;
    case TokenKind::kEscape:
    case TokenKind::kString: break;
  }
}

void LineRenderer::Feed(std::string_view chunk) { scanner_.Feed(chunk, *this); }

void LineRenderer::Finish() {
  scanner_.Finish(*this);
  if (!pending_.empty()) {
    Put(pending_);
    pending_.clear();
  }
  if (!cells_.empty()) EndLine();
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
