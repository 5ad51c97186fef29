// Password shielding (the DataBuffer and its prompt patterns) and the
// obfuscation of configured secrets in recorded output.
#include "obfuscation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "session.h"

// ---------------------------------------------------------------------------
// CompiledRegex

CompiledRegex::CompiledRegex(const char* text, int cflags, int* code) {
  int rc = ::regcomp(&re_, text, cflags);
  valid_ = rc == 0;
  if (code) *code = rc;
}

CompiledRegex::CompiledRegex(CompiledRegex&& other) noexcept
    : re_(other.re_), valid_(std::exchange(other.valid_, false)) {}

CompiledRegex& CompiledRegex::operator=(CompiledRegex&& other) noexcept {
  if (this != &other) {
    if (valid_) ::regfree(&re_);
    re_ = other.re_;
    valid_ = std::exchange(other.valid_, false);
  }
  return *this;
}

CompiledRegex::~CompiledRegex() {
  if (valid_) ::regfree(&re_);
}

// ---------------------------------------------------------------------------
// DataBuffer

namespace {

// At least one second between two real-time instants (a clock that went
// backwards counts as no pause).
bool PausedASecond(const timespec& last, const timespec& now) {
  long long ns = (static_cast<long long>(now.tv_sec) - last.tv_sec) * 1000000000LL +
                 (static_cast<long long>(now.tv_nsec) - last.tv_nsec);
  return ns >= 1000000000LL;
}

}  // namespace

DataBuffer::DataBuffer(int size)
    : ring_(static_cast<size_t>(size > 7 ? size : 8), '\0'),
      linear_(ring_.size(), '\0'),
      capacity_(static_cast<int>(ring_.size()) - 1) {}

void DataBuffer::append(std::span<const char> bytes) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  append(bytes, now);
}

void DataBuffer::append(std::span<const char> bytes, const timespec& now) {
  if (PausedASecond(lastAppend_, now)) {
    std::fill_n(ring_.begin(), capacity_, '\0');
    count_ = head_ = 0;
  }
  lastAppend_ = now;

  const size_t cap = static_cast<size_t>(capacity_);
  if (bytes.size() >= cap) {
    // Only the newest `cap` bytes survive, in order from the ring's start.
    std::memcpy(ring_.data(), bytes.data() + (bytes.size() - cap), cap);
    head_ = 0;
    count_ = capacity_;
    return;
  }
  size_t first = std::min(bytes.size(), cap - static_cast<size_t>(head_));
  std::memcpy(ring_.data() + head_, bytes.data(), first);
  std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
  count_ = static_cast<int>(std::min(static_cast<size_t>(count_) + bytes.size(), cap));
  head_ = static_cast<int>((static_cast<size_t>(head_) + bytes.size()) % cap);
}

bool DataBuffer::check() {
  for (const char* pattern : later_) addPattern(pattern);
  later_.clear();
  const char* text = ring_.data();
  if (count_ == capacity_) {
    // The two copies cover [0, capacity_); linear_[capacity_] stays the zero
    // it was made with, so the text is terminated.
    size_t tail = static_cast<size_t>(capacity_ - head_);
    std::memcpy(linear_.data(), ring_.data() + head_, tail);
    std::memcpy(linear_.data() + tail, ring_.data(), static_cast<size_t>(head_));
    text = linear_.data();
  }
  // The ring can hold keys typed at /dev/tty (a password answered to ssh's
  // own prompt), so the log names only how much it holds, never its text.
  QLog(SL_TRACE, "data stored in DataBuffer (%d bytes). checking patterns",
       static_cast<int>(std::strlen(text)));
  // The text ends at its first zero byte; a required byte found behind one
  // only costs the regular expression.
  const size_t length = static_cast<size_t>(count_);
  for (const PromptPattern& p : patterns_) {
    if (p.required != '\0' && std::memchr(text, p.required, length) == nullptr) continue;
    if (::regexec(p.re.get(), text, 0, nullptr, 0) == 0) return true;
  }
  return false;
}

void DataBuffer::clear() {
  std::fill_n(ring_.begin(), capacity_, '\0');
  count_ = head_ = 0;
  lastAppend_ = {};
}

bool DataBuffer::addPattern(const std::string& text) {
  int rc = 0;
  CompiledRegex re(text.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB, &rc);
  if (!re.valid()) {
    QLog(SL_DEBUG, "%s is not a valid extended regular expression. Pattern ignored.", text.c_str());
    return false;
  }
  // Each alternative of the built-in prompt ends in a colon.
  const char required = text == kDefaultPromptPattern ? ':' : '\0';
  patterns_.push_back({std::move(re), required});
  return true;
}

void DataBuffer::addPatternLater(const char* text) { later_.push_back(text); }

std::string DataBuffer::contents() const {
  if (count_ < capacity_) return std::string(ring_.data(), static_cast<size_t>(count_));
  std::string out(ring_.data() + head_, static_cast<size_t>(capacity_ - head_));
  out.append(ring_.data(), static_cast<size_t>(head_));
  return out;
}

void AddPromptPatterns(PasswordShield& shield, Session& s) {
  shield.buffer.addPatternLater(kDefaultPromptPattern);
  std::string extra = s.GetString("qmsh.auditstdin.except", "");
  if (!extra.empty()) shield.buffer.addPattern(extra);
}

// ---------------------------------------------------------------------------
// Output obfuscation

namespace {

// One punctuation character. Inside a POSIX bracket expression a backslash
// is an ordinary character and the first ']' closes the bracket, so the
// set is written with ']' first and '-' last instead of escaping them.
constexpr char kPunctuationClass[] = "[]~`!@#$%^&*(_=+[{}|\\:;\"'<,>.?/-]";

// Regular-expression text for one character of the plain pattern language;
// null for a character outside it.
const char* PlainPiece(char c) {
  switch (c) {
    case 'A': return "[A-Z]";
    case 'a': return "[a-z]";
    case 'D': return "[a-zA-z]";  // the second range deliberately ends at 'z'
    case 'n': return "[0-9]";
    case 's': return kPunctuationClass;
    case 'd': return ".";
    case '(': return "\\(";
    case ')': return "\\)";
    case '-': return "\\-";
    case '.': return "\\.";
    case ',': return ",";
    case '_': return "_";
    default: return nullptr;
  }
}

std::vector<std::string> NonEmptyValues(Session& s, const char* key) {
  std::vector<std::string> out;
  if (!s.config) return out;  // no file: the empty default applies
  s.lastPropertyError = 0;
  const ValueList* list = s.config->getValueList(key, "", &s.lastPropertyError);
  if (!list) return out;
  for (auto& v : list->values())
    if (!v.empty()) out.push_back(std::move(v));
  return out;
}

// "\"a\", \"b\", " as the log lines show a list.
std::string QuotedList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += "\"" + i + "\", ";
  return out;
}

}  // namespace

std::vector<std::string> ConvertPatternsToRegex(const std::vector<std::string>& plain) {
  std::vector<std::string> out;
  for (const auto& pattern : plain) {
    std::string regex;
    bool ok = true;
    for (char c : pattern) {
      const char* piece = PlainPiece(c);
      if (!piece) {
        ok = false;
        break;
      }
      regex += piece;
    }
    if (!ok) continue;
    QLog(SL_TRACE, "=== Converting %s to %s", pattern.c_str(), regex.c_str());
    out.push_back(std::move(regex));
  }
  return out;
}

std::vector<std::string> MergePatternLists(std::vector<std::string> regexes,
                                           const std::vector<std::string>& converted) {
  // std::string compares byte-wise as unsigned char, shorter prefix first.
  size_t i = 0;
  size_t j = 0;
  while (i < regexes.size() && j < converted.size()) {
    if (converted[j] < regexes[i]) {
      regexes.insert(regexes.begin() + static_cast<std::ptrdiff_t>(i), converted[j]);
      ++j;
    }
    ++i;
  }
  regexes.insert(regexes.end(), converted.begin() + static_cast<std::ptrdiff_t>(j),
                 converted.end());
  return regexes;
}

void LoadObfuscationPatterns(ObfuscationPatterns& out, Session& s) {
  out = ObfuscationPatterns{};

  out.regexTexts = NonEmptyValues(s, "qmsh.obfuscate.regex");
  for (const auto& r : out.regexTexts) {
    QLog(SL_DEBUG, "Get obfuscate regex pattern: %s", r.c_str());
    out.obfuscationEnabled = true;
  }
  QLog(SL_DEBUG, "Get obfuscate regex patterns %s from command line",
       QuotedList(out.regexTexts).c_str());

  const std::vector<std::string> plainTexts = NonEmptyValues(s, "qmsh.obfuscate.pattern");
  for (const auto& p : plainTexts) {
    QLog(SL_DEBUG, "Get obfuscate pattern: %s", p.c_str());
    out.obfuscationEnabled = true;
  }
  QLog(SL_DEBUG, "Get obfuscate patterns %s from command line", QuotedList(plainTexts).c_str());

  std::vector<std::string> converted = ConvertPatternsToRegex(plainTexts);
  QLog(SL_DEBUG, "Regexised obfuscate pattern %s from command line", QuotedList(converted).c_str());

  out.regexTexts = MergePatternLists(std::move(out.regexTexts), converted);

  for (const auto& text : out.regexTexts) {
    int rc = 0;
    CompiledRegex re(text.c_str(), REG_EXTENDED | REG_NEWLINE, &rc);
    if (rc == REG_ESPACE) {
      QLog(SL_WARNING, "Memory allocation for data obfuscation failure.");
      break;
    }
    if (re.valid()) out.compiled.push_back(std::move(re));
  }
}

void ObfuscateStdout(ObfuscationPatterns& patterns, std::span<char> chunk) {
  const int length = static_cast<int>(chunk.size());
  if (length < 1) {
    QLog(SL_DEBUG, "The length of buffer (%d) is unexpected.", length);
    return;
  }
  if (!patterns.obfuscationEnabled) return;
  QLog(SL_TRACE, "Obfuscate sensitive data(stdout) (%d bytes)\n", length);

  for (const auto& re : patterns.compiled) {
    // Each pattern sees the chunk as earlier patterns left it.
    try {
      patterns.scratch.resize(chunk.size() + 1);
    } catch (const std::bad_alloc&) {
      QLog(SL_WARNING, "Memory allocation (%d bytes) failure when obfuscating data.", length + 1);
      return;
    }
    char* copy = patterns.scratch.data();
    std::memcpy(copy, chunk.data(), chunk.size());
    copy[chunk.size()] = '\0';

    size_t pos = 0;
    while (pos < chunk.size()) {
      regmatch_t m{};
      if (::regexec(re.get(), copy + pos, 1, &m, 0) != 0) {
        // The copy is scanned as zero-terminated strings: go on after the
        // end of this one.
        pos += std::strlen(copy + pos) + 1;
        continue;
      }
      std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(pos + m.rm_so),
                chunk.begin() + static_cast<std::ptrdiff_t>(pos + m.rm_eo), '*');
      // An empty match at the scan position would match there forever.
      pos += m.rm_eo > 0 ? static_cast<size_t>(m.rm_eo) : 1;
    }
  }
}

void ReleaseObfuscationPatterns(ObfuscationPatterns& patterns) {
  if (patterns.obfuscationEnabled) patterns.compiled.clear();
}
