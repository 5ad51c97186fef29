// The property library's own trace file. It is switched on per process by
// VFW_PROPERTIES2_DEBUG (the level only; the file is always the fixed
// per-process path) and written without a lock: pieces of concurrent
// messages may interleave, which is acceptable for a debugging aid.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cproperties_internal.h"
#include "vqm/paths.h"

namespace cprop {

namespace {

std::string_view levelName(int level) {
  switch (level) {
    case kTraceNone: return "NONE   ";
    case kTraceError: return "ERROR  ";
    case kTraceWarning: return "WARNING";
    case kTraceInfo: return "INFO   ";
    case kTraceDebug: return "DEBUG  ";
    case kTraceTrace: return "TRACE  ";
    case kTraceLock: return "LOCK   ";
    default: return "NONE   ";
  }
}

// A short write is completed with one more write; a trace is best effort.
void writePiece(int fd, std::string_view s) {
  ssize_t w = ::write(fd, s.data(), s.size());
  if (w >= 0 && static_cast<size_t>(w) < s.size()) {
    s.remove_prefix(static_cast<size_t>(w));
    w = ::write(fd, s.data(), s.size());
  }
  (void)w;
}

}  // namespace

Tracer::Tracer() {
  const char* env = getenv("VFW_PROPERTIES2_DEBUG");
  if (env == nullptr) return;
  char* end = nullptr;
  const long level = strtol(env, &end, 10);
  level_ = (level > kTraceLock) ? kTraceLock : (level < 0 ? -1 : static_cast<int>(level));
  char path[sizeof(vqm::paths::kPropertiesTrace) + 24];
  snprintf(path, sizeof(path), vqm::paths::kPropertiesTrace, static_cast<int>(getpid()));
  // O_CLOEXEC: the shell executes the user's real shell, which must not
  // inherit a descriptor on a root file.
  fd_.reset(::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
}

std::string Tracer::format(int level, std::string_view op, int line,
                           std::initializer_list<Frag> parts) {
  char lineHex[16];
  snprintf(lineHex, sizeof(lineHex), "%X", static_cast<unsigned>(line));
  std::string s;
  s.reserve(96);
  s += levelName(level);
  s += " : ";
  s += op;
  s += " (";
  s += lineHex;
  s += ") : ";
  for (const Frag& f : parts) s += f.view();
  s += '\n';
  return s;
}

void Tracer::write(int level, std::string_view op, std::initializer_list<Frag> parts,
                   int line) const {
  if (!on(level)) return;
  // Built into one piece first so that a message is one write in the
  // common case and interleaves with others only at its boundaries.
  try {
    writePiece(fd_.get(), format(level, op, line, parts));
  } catch (...) {
    // Out of memory while tracing: drop the message, never the operation.
  }
}

}  // namespace cprop
