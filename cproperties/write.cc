// The write side of the property library: property texts from lists and
// marked values, the new file text from the current one, and the lock file
// and atomic replacement that let several processes change one
// configuration file without losing an update or leaving a torn file.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "cproperties/cproperties.h"
#include "cproperties_internal.h"

namespace cprop {

namespace {

constexpr std::string_view kListSeparators = "\t\v\n\r\f, ";
constexpr std::string_view kKeySeparators = " \r\n\v\f\t:=";

// The lock's patience: 100 attempts 10 ms apart.
constexpr int kLockAttempts = 100;
constexpr auto kLockRetryDelay = std::chrono::milliseconds(10);
// An empty lock file may belong to a writer between creating it and
// writing its pid; only this old is it surely abandoned.
constexpr time_t kEmptyLockStaleSeconds = 61;

// A configuration file larger than this is not one.
constexpr size_t kMaxConfigSize = 16u << 20;

const char* controlEscape(char c) {
  switch (c) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return nullptr;
  }
}

void appendHexEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// A restored name directly followed by a name character would swallow it
// on the next load; a one-digit name ends by itself.
void appendAfterName(std::string& out, std::string_view name, std::string_view rest, size_t& i) {
  if (i < rest.size() && isNameChar(static_cast<unsigned char>(rest[i])) &&
      !(name.size() == 1 && name[0] >= '0' && name[0] <= '9')) {
    appendHexEscape(out, static_cast<unsigned char>(rest[i]));
    ++i;
  }
}

size_t nameLength(std::string_view text, size_t from) {
  if (from < text.size() && text[from] >= '0' && text[from] <= '9') return 1;
  size_t len = 0;
  while (from + len < text.size() && isNameChar(static_cast<unsigned char>(text[from + len])))
    ++len;
  return len;
}

// A marked reference or literal dollar of a mode-0 item at item[i] (a
// '$'), in written form; escape decoding and quote removal have already
// turned every marked literal dollar into "$$", a reference is '$NAME$'.
void appendUnmarked(std::string& out, std::string_view item, size_t& i) {
  const size_t len = nameLength(item, i + 1);
  const std::string_view name = item.substr(i + 1, len);
  if (len == 0) {
    // "$$", or a dollar before a non-name character: a literal dollar.
    out += "\\$";
    i += (i + 1 < item.size() && item[i + 1] == '$') ? 2 : 1;
    return;
  }
  out += '$';
  out += name;
  i += 1 + len;
  if (i < item.size() && item[i] == '$') {
    ++i;
    appendAfterName(out, name, item, i);
  }
}

bool needsQuotes(std::string_view item, bool first) {
  if (item.empty()) return true;
  for (const char c : item) {
    if (kListSeparators.find(c) != std::string_view::npos && c != ',') return true;
  }
  return first && listFilePath(item).has_value();
}

// Everything written goes to the ".new" file; a short write is retried.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    text.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

int codeFromWriteErrno(int e) {
  switch (e) {
    case EROFS: return -30;
    case EACCES:
    case EPERM: return -1;
    case ENOMEM: return -12;
    case ENOENT: return -2;
    default: return -5;
  }
}

SaveOutcome failure(int code, std::string message) { return SaveOutcome{code, std::move(message)}; }

SaveOutcome systemFailure(std::string what, int e) {
  return failure(codeFromWriteErrno(e), std::move(what) + ": " + std::strerror(e));
}

}  // namespace

// ---------------------------------------------------------------- texts

std::string unexpandReferences(std::string_view marked) {
  std::string out;
  out.reserve(marked.size());
  bool dq = false;
  bool sq = false;
  size_t i = 0;
  const size_t n = marked.size();
  while (i < n) {
    const char c = marked[i];
    if (c == '\\') {
      if (marked.substr(i, 4) == "\\$\\$") {
        out += "\\$";
        i += 4;
        continue;
      }
      out += c;
      if (i + 1 < n) out += marked[i + 1];
      i += 2;
      continue;
    }
    if (c == '"' && !sq) {
      dq = !dq;
    } else if (c == '\'' && !dq) {
      sq = !sq;
    } else if (c == '$') {
      if (sq) {
        out += '$';
        i += (i + 1 < n && marked[i + 1] == '$') ? 2 : 1;
        continue;
      }
      const size_t len = nameLength(marked, i + 1);
      const std::string_view name = marked.substr(i + 1, len);
      out += '$';
      out += name;
      i += 1 + len;
      if (i < n && marked[i] == '$') {
        ++i;
        if (!name.empty()) appendAfterName(out, name, marked, i);
      }
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string listToText(const std::vector<std::string>& items, int mode) {
  std::string out;
  for (size_t k = 0; k < items.size(); ++k) {
    const std::string_view item = items[k];
    const bool quoted = needsQuotes(item, k == 0);
    if (k > 0) out += ' ';
    if (quoted) out += '"';
    size_t i = 0;
    while (i < item.size()) {
      const char c = item[i];
      if (c == '$' && mode == 0) {
        appendUnmarked(out, item, i);
        continue;
      }
      if (const char* esc = controlEscape(c)) {
        out += esc;
      } else if (c == '"' || c == '\'' || c == '\\' || c == '$') {
        out += '\\';
        out += c;
      } else if (c == ',' && !quoted) {
        out += "\\,";
      } else {
        out += c;
      }
      ++i;
    }
    if (quoted) out += '"';
  }
  return out;
}

std::string writtenValue(std::string_view intervalue, bool marked) {
  const std::string text = marked ? unexpandReferences(intervalue) : std::string(intervalue);
  std::string out;
  out.reserve(text.size());
  size_t trailingBackslashes = 0;
  for (const char c : text) {
    if (const char* esc = controlEscape(c)) {
      out += esc;
      trailingBackslashes = 0;
      continue;
    }
    out += c;
    trailingBackslashes = (c == '\\') ? trailingBackslashes + 1 : 0;
  }
  if (trailingBackslashes % 2 == 1) out += '\\';
  return out;
}

std::string writtenKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (const char* esc = controlEscape(c)) {
      out += esc;
    } else if (c == '\\' || kKeySeparators.find(c) != std::string_view::npos ||
               (i == 0 && (c == '#' || c == '!'))) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

SaveOutcome buildSavedText(std::string_view current, const std::vector<SaveEntry>& entries,
                           bool marked,
                           const std::function<std::optional<std::string>(std::string)>& loadValue,
                           std::string* out) {
  std::vector<bool> written(entries.size(), false);
  auto find = [&entries](std::string_view key) -> size_t {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (equalsIgnoreCase(entries[i].name, key)) return i;
    }
    return entries.size();
  };
  auto lineFor = [marked](std::string_view key, const SaveEntry& e,
                          std::string* line) -> SaveOutcome {
    *line = writtenKey(key);
    // A property without a value is written as its key alone, which is
    // how the file states one.
    if (e.intervalue) {
      *line += ": ";
      *line += writtenValue(*e.intervalue, marked);
    }
    if (line->size() > kMaxLine) {
      return failure(-22, "Line too long for parameter " + e.name + " (" +
                              std::to_string(line->size()) + " characters, at most " +
                              std::to_string(kMaxLine) + ")");
    }
    return {};
  };

  std::string text;
  text.reserve(current.size() + 256);
  // The current text is walked with the loader's own line reader so that a
  // continued setting is judged as the one logical line it is; the physical
  // lines it came from are copied verbatim when it is kept.
  std::string buffer(current);
  UniqueFile stream(buffer.empty() ? nullptr : fmemopen(buffer.data(), buffer.size(), "r"));
  if (!buffer.empty() && !stream)
    return systemFailure("Unable to read the configuration text", errno);
  bool previousEmpty = false;
  long start = 0;
  std::string logical;
  while (stream) {
    const LineStatus st = getLine(stream.get(), logical, true);
    if (st == LineStatus::kEof) break;
    if (st == LineStatus::kError) return failure(-5, "Error to read line from file");
    const long end = ftell(stream.get());
    std::string raw(current.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    start = end;
    if (raw.empty() || raw.back() != '\n') raw += '\n';

    const bool empty = raw == "\n";
    if (empty && previousEmpty) continue;
    previousEmpty = empty;

    const auto setting = loadSetting(logical);
    if (!setting) {
      text += raw;
      continue;
    }
    const size_t idx = find(setting->key);
    if (idx == entries.size()) continue;  // deleted in memory
    written[idx] = true;
    std::optional<std::string> fileValue;
    if (setting->value) fileValue = loadValue(*setting->value);
    if (setting->value && !fileValue) {
      // The file's value cannot be judged; keep the line as the file has it.
      text += raw;
      continue;
    }
    if (fileValue == entries[idx].value) {
      text += raw;
      continue;
    }
    // The file's own spelling of the key stays.
    std::string line;
    if (SaveOutcome o = lineFor(setting->key, entries[idx], &line); !o.ok()) return o;
    text += line;
    text += '\n';
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (written[i]) continue;
    std::string line;
    if (SaveOutcome o = lineFor(entries[i].name, entries[i], &line); !o.ok()) return o;
    text += line;
    text += '\n';
  }
  *out = std::move(text);
  return {};
}

// ---------------------------------------------------------------- writer

ConfigWriter::~ConfigWriter() {
  if (lock_.valid()) {
    // Unlinked before the flock is dropped (with the descriptor), so that
    // a waiter that gets the flock finds the path gone or renewed.
    unlinkat(dir_.get(), lockName_.c_str(), 0);
  }
}

SaveOutcome ConfigWriter::Begin(const std::string& path, std::unique_ptr<ConfigWriter>* out) {
  if (path.empty() || path.back() == '/') return failure(-22, "No configuration file named");
  std::unique_ptr<ConfigWriter> w(new ConfigWriter());
  w->path_ = path;
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  w->base_ = slash == std::string::npos ? path : path.substr(slash + 1);
  w->lockName_ = w->base_ + ".lock";

  w->dir_ = UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!w->dir_) return systemFailure("Unable to open the directory " + dir, errno);
  struct stat st {};
  if (fstat(w->dir_.get(), &st) != 0)
    return systemFailure("Unable to examine the directory " + dir, errno);
  // Whoever may write the directory may swap the file, the lock or the
  // new file under the writer.
  if (st.st_uid > 4 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return failure(-125, "Directory [" + dir +
                             "] is not owned by root or is writable by others. Not writing " +
                             path);
  }

  const std::string lockPath = path + ".lock";
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    UniqueFd fd(openat(w->dir_.get(), w->lockName_.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      // Blocking: only a waiter probing this file for staleness can hold
      // the flock now, and only for a moment.
      while (flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
      const std::string pid = std::to_string(getpid()) + "\n";
      if (!writeAll(fd.get(), pid)) {
        const int e = errno;
        unlinkat(w->dir_.get(), w->lockName_.c_str(), 0);
        return systemFailure("Unable to create lock file " + lockPath, e);
      }
      w->lock_ = std::move(fd);
      *out = std::move(w);
      return {};
    }
    if (errno != EEXIST) return systemFailure("Unable to create lock file " + lockPath, errno);

    // Is the existing lock abandoned? Its holder keeps a flock on it for
    // as long as it lives; a probe that gets the flock while the path
    // still names the same file knows the holder is gone.
    UniqueFd probe(openat(w->dir_.get(), w->lockName_.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!probe) {
      if (errno == ENOENT) continue;  // released meanwhile: try again at once
    } else if (flock(probe.get(), LOCK_EX | LOCK_NB) == 0) {
      struct stat held {};
      struct stat named {};
      const bool same =
          fstat(probe.get(), &held) == 0 &&
          fstatat(w->dir_.get(), w->lockName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino;
      if (!same) continue;
      const bool abandoned =
          held.st_size > 0 || time(nullptr) - held.st_atime >= kEmptyLockStaleSeconds;
      if (abandoned) {
        unlinkat(w->dir_.get(), w->lockName_.c_str(), 0);
        continue;
      }
    }
    probe.reset();
    std::this_thread::sleep_for(kLockRetryDelay);
  }
  return failure(-16, "Unable to create lock file " + lockPath + ": another writer holds it");
}

SaveOutcome ConfigWriter::ReadCurrent(std::string* content) {
  FILE* raw = nullptr;
  const int rc = secureOpen(path_.c_str(), kSecureCheckAll, &raw);
  UniqueFile file(raw);
  switch (rc) {
    case kSecureOpenOk: break;
    case kSecureOpenNoEntry:
      return failure(-2, "Unable to open config file " + path_ + ": it does not exist");
    case kSecureOpenNoPermission:
      return failure(-1, "Unable to open config file " + path_ + ": permission denied");
    case kSecureOpenNotRootOwned:
      return failure(-125, "Config file [" + path_ + "] is not owned by root. Not writing it.");
    case kSecureOpenWorldWritable:
      return failure(-125, "Config file [" + path_ + "] is world writable. Not writing it.");
    case kSecureOpenSymlink:
      return failure(-125, "Config file [" + path_ + "] is symlink. Not writing it.");
    case kSecureOpenHardLinks:
      return failure(-125,
                     "Config file [" + path_ + "] has more than one hardlinks. Not writing it.");
    case kSecureOpenNotRegular:
      return failure(-125, "Config file [" + path_ + "] is not a regular file. Not writing it.");
    default: return failure(-5, "Unable to open config file " + path_);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const size_t got = fread(buf, 1, sizeof buf, file.get());
    text.append(buf, got);
    if (text.size() > kMaxConfigSize) return failure(-5, "Config file " + path_ + " is too large");
    if (got < sizeof buf) break;
  }
  if (ferror(file.get())) return failure(-5, "Error to read line from file " + path_);
  *content = std::move(text);
  return {};
}

SaveOutcome ConfigWriter::Replace(std::string_view text) {
  const std::string newName = base_ + ".new";
  const std::string newPath = path_ + ".new";
  // A ".new" file can only be left over from a writer that died: the lock
  // is ours.
  unlinkat(dir_.get(), newName.c_str(), 0);
  UniqueFd fd(openat(dir_.get(), newName.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return systemFailure("Unable to open temporary config file " + newPath, errno);
  auto discard = [this, &newName](SaveOutcome o) {
    unlinkat(dir_.get(), newName.c_str(), 0);
    return o;
  };
  if (!writeAll(fd.get(), text))
    return discard(systemFailure("Unable to write temporary config file " + newPath, errno));
  if (fchmod(fd.get(), 0644) != 0)
    return discard(systemFailure("Unable to set the mode of " + newPath, errno));
  // The data must be on disk before the name points at it, or a crash
  // could leave an empty configuration behind the new name.
  if (fsync(fd.get()) != 0) return discard(systemFailure("Unable to sync " + newPath, errno));
  if (close(fd.release()) != 0)
    return discard(systemFailure("Unable to write temporary config file " + newPath, errno));
  if (renameat(dir_.get(), newName.c_str(), dir_.get(), base_.c_str()) != 0) {
    return discard(systemFailure("Unable to replace config file " + path_, errno));
  }
  // The rename itself is made durable with the directory.
  if (fsync(dir_.get()) != 0 && errno != EINVAL)
    return systemFailure("Unable to sync the directory of " + path_, errno);
  return {};
}

}  // namespace cprop

int checkSettingText(const char* name, const char* text, std::string* why) {
  std::string ignored;
  std::string& reason = why != nullptr ? *why : ignored;
  if (name == nullptr || *name == '\0' || text == nullptr) {
    reason = "a key and a value are needed";
    return -22;
  }
  const std::string line = cprop::writtenKey(name) + ": " + cprop::writtenValue(text, false);
  if (line.size() > cprop::kMaxLine) {
    reason = "the line would be " + std::to_string(line.size()) + " characters long, at most " +
             std::to_string(cprop::kMaxLine) + " are read";
    return -22;
  }
  const auto setting = cprop::loadSetting(line);
  if (!setting || setting->key != name) {
    reason = "the key would not read back as written";
    return -22;
  }
  const std::string_view t(text);
  size_t trailing = 0;
  while (trailing < t.size() && t[t.size() - 1 - trailing] == '\\') ++trailing;
  if (trailing % 2 == 1) {
    reason = "it ends in a lone backslash, which would join the next line";
    return -22;
  }
  // Compared in written form: the loader turns "\n" and the like into the
  // characters, which the writer turns back.
  if (cprop::writtenValue(setting->value.value_or(std::string()), false) !=
      cprop::writtenValue(text, false)) {
    reason =
        "blanks at its start or end, or several in a row outside quotes, would not be kept; "
        "enclose the value in double quotes";
    return -22;
  }
  return 0;
}
