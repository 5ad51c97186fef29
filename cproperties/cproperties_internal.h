// Internal building blocks of the property-file library: the text rules of
// the file format (line reading, setting parsing, escapes, quotes, list
// splitting), the descriptor-level checks behind secureOpen, the list-file
// and kset-file readers, and the trace writer.
//
// They are pure functions over strings and streams so that the tests and the
// fuzzer can reach each rule directly, and so that the writing side of the
// library can reuse exactly the rules the loader applies.
#pragma once

#include "vqm/unique_fd.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cprop {

// Longest text a line buffer holds (the buffer is 1024 bytes with its NUL).
inline constexpr size_t kMaxLine = 1023;

inline constexpr char kUnknown[] = "<unknown>";

// ---------------------------------------------------------------- owners

using vqm::UniqueFd;

struct FileCloser {
  void operator()(FILE* f) const noexcept {
    if (f != nullptr) fclose(f);
  }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// ---------------------------------------------------------------- characters

// Blanks of the value normaliser and of trimming: space, \t \n \v \f \r.
bool isBlank(unsigned char c);
// Letters, digits and '_' (ASCII only, independent of the locale).
bool isNameChar(unsigned char c);
// ASCII case-insensitive equality and prefix test.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

// ---------------------------------------------------------------- lines

enum class LineStatus { kLine, kEof, kError };

// One physical line. At most kMaxLine characters are kept; the rest of an
// overlong line is consumed and dropped (never read as a line of its own).
// A NUL byte ends the text the way it ends a C string; the bytes up to the
// newline are still consumed.
struct PhysicalLine {
  std::string text;
  bool truncated = false;       // characters were dropped after `text`
  char firstDropped = '\0';     // the first of them
  bool oddBackslashes = false;  // the whole line ends in an unescaped '\'
};
LineStatus readPhysicalLine(FILE* stream, PhysicalLine& line, size_t room = kMaxLine);

// A logical line: comment lines (first character '#' or '!') read as empty
// when `skipComments`; a line ending in an unescaped backslash continues on
// the next physical line (the backslash becomes a blank) in the remaining
// room of the same 1023-character buffer. Continuations that no longer fit
// are still consumed, so an endless continuation ends at end of file.
LineStatus getLine(FILE* stream, std::string& out, bool skipComments);

// ---------------------------------------------------------------- settings

struct Setting {
  std::string key;
  std::optional<std::string> value;  // raw value (before expansion); none for "key" alone
};
// Splits a logical line into key and raw value; none when it holds no setting.
std::optional<Setting> loadSetting(std::string_view line);

// Outside quotes: \f \n \r \t \v, \xHH and '\c' (any other c) become one
// character; a trailing backslash stays. Quoted text is left as it is.
std::string decodeEscapes(std::string_view text);
// True when the whole text is one quoted span ('...' or "...").
bool isWhollyQuoted(std::string_view text);
// Removes the quotes of a wholly quoted text, decoding escapes inside double
// quotes; any other text is returned unchanged.
std::string removeQuotes(std::string_view text);
// The value of an entry from its intervalue: escape decoding, then quotes.
std::string valueFromIntervalue(std::string_view intervalue);

// `$` references. With `expand` the reference is replaced by lookup(name)
// (enclosing quotes removed); without, it is kept in the marked form
// ('$NAME$', "$$" inside single quotes, '\$\$' for an escaped dollar).
template <typename Lookup>
std::string expandReferences(std::string_view text, bool expand, Lookup&& lookup);

// Items of a list text: split at "\t\v\n\r\f, " unless the separator is
// escaped or inside quotes; each item escape-decoded and unquoted.
std::vector<std::string> splitListText(std::string_view text);

// The path of a "file:" list value (backslashes inside the marker are
// ignored), or none when the text is not such a reference.
std::optional<std::string_view> listFilePath(std::string_view text);

// Membership in a default list text without a properties object: tokens
// separated by commas and blanks, escapes compared as their decoded
// character, whole-token match only.
bool defaultTextContains(std::string_view text, std::string_view str);

// Items of a list file (no escapes; '#'/'!' lines skipped; commas and blanks
// separate). A piece cut by the line limit is dropped rather than returned
// as a shorter, different name.
LineStatus readListFile(FILE* stream, std::vector<std::string>& items);

// ---------------------------------------------------------------- time

// getTime's arithmetic (see CProperties2::getTime). `value` is none when the
// property is missing. `warning` receives the trace text to write, if any.
struct TimeResult {
  int seconds = 0;
  int code = 0;
  enum class Note { kNone, kBadUnit, kNegative } note = Note::kNone;
  char badUnit = '\0';
};
TimeResult computeTime(const std::optional<std::string>& value, char unit, int def);
// Seconds per unit letter, 0 for an unknown letter.
int timeUnitFactor(char unit);

// ---------------------------------------------------------------- files

// The checks of secureOpen on an already opened descriptor; on success the
// descriptor is turned into a stream in *out. Split out so that a path that
// changes between open() and the checks can be tested.
int secureCheckFd(UniqueFd fd, const char* path, unsigned checks, UniqueFile* out);

struct KsetFile {
  const char* path;
  const char* name;
  bool zone;
};
// The four kset files, in load order.
const KsetFile* ksetFiles(size_t* count);

// Content of a one-line kset file, or "<unknown>". `problem` receives the
// trace text of a failure ("Error to open kset file: " ..., "Unexpected size
// of file.").
std::string readKsetFile(const char* path, bool zone, std::string* problem);
// The content rules alone (control characters, trimming, zone DN).
std::optional<std::string> ksetValueFromContent(std::string_view content, bool zone);

// ---------------------------------------------------------------- writing

// The inverse of marking (expandReferences without expansion) on a stored
// text: '$NAME$' becomes '$NAME', "$$" inside single quotes and outside them
// '$', '\$\$' becomes '\$'. A letter, digit or '_' that directly follows a
// restored name is written as '\xHH' so that the name still ends where it
// did (a one-digit name ends by itself). A '$NAME' that is not marked is
// taken as already written and kept.
std::string unexpandReferences(std::string_view marked);

// List items as one property text whose list reading gives the same items:
// items joined by single spaces; an item with a blank or another list
// separator in it, an empty item, or a first item that would read as a
// "file:" reference is enclosed in double quotes, otherwise its commas are
// written '\,'; tab, LF, VT, FF, CR become \t \n \v \f \r; '"', '\'' and
// '\' get a backslash. Mode 1: every '$' is written '\$'. Mode 0: the items
// are in the marked form of an object loaded without expansion; references
// are restored and literal dollars ("$$") written '\$'.
std::string listToText(const std::vector<std::string>& items, int mode);

// The text a stored intervalue is written as: references restored when the
// object keeps them marked (`marked`), control characters turned back into
// the escapes the loader made them from, and a trailing lone backslash
// doubled so that it cannot join the following line.
std::string writtenValue(std::string_view intervalue, bool marked);
// A property name as written: separators, backslashes and control
// characters escaped, and a leading '#' or '!' escaped, so that the line
// reads back with exactly this key (a key that is one quoted span cannot be
// written: the loader removes its quotes).
std::string writtenKey(std::string_view name);

// One property as the writer sees it.
struct SaveEntry {
  std::string name;
  std::optional<std::string> value;
  std::optional<std::string> intervalue;
};

// What a failed write was, with a line for the administrator. The codes
// are negative errno values: -16 the lock stayed busy, -30 read-only file
// system, -125 the file or its directory is not safe to write, -2 the file
// does not exist, -1 no permission, -22 a setting cannot be written, -12 no
// memory, -5 any other failure.
struct SaveOutcome {
  int code = 0;
  std::string message;
  bool ok() const { return code == 0; }
};

// The new file text: the current text `current` with each setting line
// kept when its value (as `loadValue` gives it from the raw file value)
// still equals the property's value, rewritten when it differs, dropped
// when the key is no longer a property; then the properties the file did
// not hold, in the order given. Runs of empty lines shrink to one. Fails
// with -22 when a line to write would exceed the line limit.
SaveOutcome buildSavedText(std::string_view current, const std::vector<SaveEntry>& entries,
                           bool marked,
                           const std::function<std::optional<std::string>(std::string)>& loadValue,
                           std::string* out);

// The lock and the atomic replacement of one configuration file. Begin
// checks the directory (owner uid 0 to 4, not writable by group or others)
// and takes the lock file path + ".lock": created exclusively with mode
// 0600 and held with flock() while it exists, so a lock whose holder died
// is recognised at once and removed; an empty lock file (a holder that died
// before writing its pid) counts as stale after 61 seconds. A busy lock is
// retried every 10 ms, 100 times. The destructor removes the lock.
class ConfigWriter {
 public:
  ~ConfigWriter();
  ConfigWriter(const ConfigWriter&) = delete;
  ConfigWriter& operator=(const ConfigWriter&) = delete;

  static SaveOutcome Begin(const std::string& path, std::unique_ptr<ConfigWriter>* out);
  // The current content, opened with every check of secureOpen.
  SaveOutcome ReadCurrent(std::string* content);
  // Writes `text` to path + ".new" (mode 0644), syncs it, renames it over
  // the file and syncs the directory. On failure the file is untouched and
  // the ".new" file removed.
  SaveOutcome Replace(std::string_view text);

 private:
  ConfigWriter() = default;
  std::string path_, base_, lockName_;
  UniqueFd dir_;
  UniqueFd lock_;
};

// ---------------------------------------------------------------- tracing

enum TraceLevel : int {
  kTraceNone = 0,
  kTraceError = 1,
  kTraceWarning = 2,
  kTraceInfo = 3,
  kTraceDebug = 4,
  kTraceTrace = 5,
  kTraceLock = 6,
};

// A message fragment; an absent (null) or empty fragment is written "null".
class Frag {
 public:
  Frag(const char* s) : sv_(s == nullptr ? std::string_view() : std::string_view(s)) {}  // NOLINT
  Frag(std::string_view s) : sv_(s) {}                                                   // NOLINT
  Frag(const std::string& s) : sv_(s) {}                                                 // NOLINT
  std::string_view view() const { return sv_.empty() ? std::string_view("null") : sv_; }

 private:
  std::string_view sv_;
};

class Tracer {
 public:
  // Reads VFW_PROPERTIES2_DEBUG; when set, opens the per-process trace file.
  Tracer();
  // For tests: an explicit level (capped like the variable's) and descriptor.
  Tracer(int level, UniqueFd fd)
      : level_(level > kTraceLock ? int{kTraceLock} : level), fd_(std::move(fd)) {}

  bool on(int level) const { return fd_.get() >= 0 && level <= level_; }
  void write(int level, std::string_view op, std::initializer_list<Frag> parts,
             int line = __builtin_LINE()) const;
  static std::string format(int level, std::string_view op, int line,
                            std::initializer_list<Frag> parts);

 private:
  int level_ = 0;
  UniqueFd fd_;
};

// ---------------------------------------------------------------- template

template <typename Lookup>
std::string expandReferences(std::string_view text, bool expand, Lookup&& lookup) {
  std::string out;
  out.reserve(text.size());
  bool dq = false;
  bool sq = false;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 < n && text[i + 1] == '$') {
        // Escaped dollar: decoding turns "\$" into "$" later; the marked
        // form doubles it so that the writer can tell it from a reference.
        out += expand ? "\\$" : "\\$\\$";
        i += 2;
        continue;
      }
      out += c;
      if (i + 1 < n) out += text[i + 1];
      i += 2;
      continue;
    }
    if (c == '"' && !sq) {
      dq = !dq;
    } else if (c == '\'' && !dq) {
      sq = !sq;
    } else if (c == '$') {
      if (sq) {
        out += expand ? "$" : "$$";
        ++i;
        continue;
      }
      size_t len = 0;
      if (i + 1 < n && text[i + 1] >= '0' && text[i + 1] <= '9') {
        len = 1;
      } else {
        while (i + 1 + len < n && isNameChar(static_cast<unsigned char>(text[i + 1 + len]))) ++len;
      }
      const std::string_view name = text.substr(i + 1, len);
      if (expand) {
        if (!name.empty()) out += removeQuotes(lookup(name));
      } else {
        out += '$';
        out += name;
        out += '$';
      }
      i += 1 + len;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace cprop
