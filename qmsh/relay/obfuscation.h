// Keeping secrets out of the audit record while the session itself is
// relayed unchanged.
//
// Password shielding: the most recent output sits in a small ring (the
// DataBuffer) and is matched against prompt patterns; while the output ends
// in a password prompt the typed keys are not recorded, and the chunk with
// the Enter key is recorded as a fixed mask. Output obfuscation: configured
// expressions are searched in every recorded output chunk and their matches
// overwritten with asterisks in the recorded copy only.
#pragma once

#include <regex.h>
#include <time.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Session;

// The built-in password-prompt expression, always the first prompt pattern.
inline constexpr char kDefaultPromptPattern[] =
    "(password[[:alnum:][:blank:][:punct:]]*:[[:space:]]*$)|"
    "(verify[[:alnum:][:blank:][:punct:]]*:[[:space:]]*$)|"
    "(Your answer is[[:space:]]*:[[:space:]]*$)";

// What a shielded answer is recorded as: eight x and a CR.
inline constexpr std::string_view kPasswordMask{"xxxxxxxx\r", 9};

// Owner of one compiled POSIX regular expression (regfree on destruction).
class CompiledRegex {
 public:
  // regcomp's result code (0 on success) lands in *code; valid() tells.
  CompiledRegex(const char* text, int cflags, int* code);
  CompiledRegex(CompiledRegex&& other) noexcept;
  CompiledRegex& operator=(CompiledRegex&& other) noexcept;
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;
  ~CompiledRegex();

  bool valid() const { return valid_; }
  const regex_t* get() const { return &re_; }

 private:
  regex_t re_{};
  bool valid_ = false;
};

// The last `capacity` bytes of output plus the compiled prompt patterns.
class DataBuffer {
 public:
  static constexpr int kDefaultSize = 256;

  // Sizes below 8 allocate 8; capacity is the allocation minus one, so the
  // ring's text is always zero-terminated.
  explicit DataBuffer(int size);
  DataBuffer() : DataBuffer(kDefaultSize) {}

  // Adds output. A pause of a second or more since the previous append
  // (real-time clock) clears the ring first, so output after a pause is
  // matched on its own. The overload with `now` is for tests.
  void append(std::span<const char> bytes);
  void append(std::span<const char> bytes, const timespec& now);
  // True when any prompt pattern matches the buffered text (which ends at
  // its first zero byte).
  bool check();
  // Empties the ring and forgets the time of the last append.
  void clear();
  // Compiles `text` (extended, case-insensitive) and appends it; an invalid
  // expression is logged at DEBUG and ignored (false).
  bool addPattern(const std::string& text);
  // A pattern known to be valid, compiled only when output is first checked:
  // a shell that steps aside never checks, and compiling the built-in prompt
  // pattern costs more than the rest of its identity step.
  void addPatternLater(const char* text);

  int capacity() const { return capacity_; }
  int count() const { return count_; }
  size_t patternCount() const { return patterns_.size() + later_.size(); }
  // The buffered bytes, oldest first.
  std::string contents() const;

 private:
  std::vector<char> ring_;
  std::vector<char> linear_;
  int capacity_;
  int count_ = 0;
  int head_ = 0;
  timespec lastAppend_{};
  struct PromptPattern {
    CompiledRegex re;
    // A byte every match holds ('\0': none known). The check runs on every
    // chunk of output, and the regular expression costs far more than a
    // look for that byte.
    char required = '\0';
  };
  std::vector<PromptPattern> patterns_;
  std::vector<const char*> later_;
};

// Password-shielding state of the relay: the recent output and what it
// implies for the next typed chunk.
struct PasswordShield {
  DataBuffer buffer;
  bool promptSeen = false;  // the latest output ends in a prompt
  bool shieldNext = false;  // the next recorded terminal input becomes the mask
};

// Output obfuscation: configured expressions, compiled in merge order.
struct ObfuscationPatterns {
  bool obfuscationEnabled = false;
  std::vector<std::string> regexTexts;  // after the merge with converted plain patterns
  std::vector<CompiledRegex> compiled;
  std::vector<char> scratch;  // zero-terminated working copy, reused per chunk
};

// Everything this module keeps for one session. Created once at start-up,
// lives for the whole relay.
struct PasswordObfuscation {
  PasswordShield shield;
  ObfuscationPatterns output;
};

// Adds the built-in prompt expression and, when "qmsh.auditstdin.except" is
// not empty, that expression too.
void AddPromptPatterns(PasswordShield& shield, Session& s);

// Reads "qmsh.obfuscate.regex" and "qmsh.obfuscate.pattern", converts the
// plain patterns, merges both lists and compiles them. Expressions that do
// not compile are skipped silently.
void LoadObfuscationPatterns(ObfuscationPatterns& out, Session& s);

// Plain pattern language to extended expressions, in input order; a pattern
// with a character outside the language is dropped.
std::vector<std::string> ConvertPatternsToRegex(const std::vector<std::string>& plain);

// Ordered merge of the converted plain patterns into the regex list.
std::vector<std::string> MergePatternLists(std::vector<std::string> regexes,
                                           const std::vector<std::string>& converted);

// Overwrites every match of every compiled output pattern in `chunk` with
// '*' (the length never changes). A pattern that matches the empty string
// never stalls the scan.
void ObfuscateStdout(ObfuscationPatterns& patterns, std::span<char> chunk);

// Frees the compiled output patterns (clean-up).
void ReleaseObfuscationPatterns(ObfuscationPatterns& patterns);
