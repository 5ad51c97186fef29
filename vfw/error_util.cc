// The framework's exception family: every construction (but a queue's
// end-of-file) leaves an error line on "util.except", so failures that a
// caller catches and ignores still show up in the log.
#include "vfw/error_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal_util.h"
#include "vfw/log.h"

namespace vfw {
namespace {

constexpr size_t kMaxMessage = 511;  // texts are built in 512-byte buffers

const char* OrEmpty(const char* s) { return s ? s : ""; }

}  // namespace

Base_Exception::Base_Exception(const char* file, int line, const std::string& message,
                               const char* type, int rc, bool log)
    : rc_(rc), message_(message, 0, kMaxMessage) {
  // A queue that shuts down raises end-of-file for every waiting worker;
  // logging those would flood the log with expected events.
  if (!log || std::strcmp(OrEmpty(type), "EndOfFileException") == 0) return;
  try {
    Logger::Ptr logger = Logger::Get("util.except");
    // The record names this constructor as its source; the thrower's
    // location is part of the text.
    if (logger && logger->IsEnabled(ERROR))
      logger->Log(ERROR, "error_util.cpp", 23, "Base_Exception", "%s %s (reference %s:%d rc: %d)",
                  OrEmpty(type), message_.c_str(), OrEmpty(file), line, rc);
  } catch (...) {
    // Failing to log must not turn into a different exception than the one
    // being thrown.
  }
}

BufferFullException::BufferFullException(const char* file, int line, const std::string& message,
                                         const char* type, int rc, bool log)
    : Base_Exception(file, line, message, type, rc, log),
      std::out_of_range(Base_Exception::message()) {}

std::string FormatMessage(const char* fmt, ...) {
  char buf[kMaxMessage + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return n < 0 ? std::string() : std::string(buf);
}

std::string OsErrorMessage(int err, const char* context) {
  // "<context>: <error text>". The context is copied as text, never used as
  // a format: it often holds a path, and a '%' in a path must not be
  // interpreted.
  char buf[256];
  std::string text = context ? context : "OS call failed";
  if (text.size() > kMaxMessage) text.resize(kMaxMessage);
  text += ": ";
  text += detail::ErrorText(err, buf, sizeof buf);
  if (text.size() > kMaxMessage) text.resize(kMaxMessage);
  return text;
}

}  // namespace vfw
