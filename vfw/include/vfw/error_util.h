// The framework's exception family. Constructing one logs an error line on
// the "util.except" logger (except EndOfFileException), so a failure leaves a
// trace even when a caller catches and ignores it.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

class VFWException : public std::exception {
 public:
  const char* what() const noexcept override = 0;
};

namespace vfw {

class Base_Exception : public VFWException {
 public:
  // file: thrower's base name; type: the thrown type's name as text;
  // message is cut at 511 characters.
  Base_Exception(const char* file, int line, const std::string& message, const char* type, int rc,
                 bool log);
  const char* what() const noexcept override { return message_.c_str(); }
  int rc() const noexcept { return rc_; }
  const std::string& message() const noexcept { return message_; }

 private:
  int rc_;
  std::string message_;
};

#define VFW_DECLARE_EXCEPTION(Name)                                                        \
  class Name : public Base_Exception {                                                     \
   public:                                                                                 \
    Name(const char* file, int line, const std::string& message, const char* type, int rc, \
         bool log)                                                                         \
        : Base_Exception(file, line, message, type, rc, log) {}                            \
  };

VFW_DECLARE_EXCEPTION(SystemException)
VFW_DECLARE_EXCEPTION(IOException)
VFW_DECLARE_EXCEPTION(NotFoundException)
VFW_DECLARE_EXCEPTION(AlreadyException)
VFW_DECLARE_EXCEPTION(BadDataException)
VFW_DECLARE_EXCEPTION(TryAgainException)
VFW_DECLARE_EXCEPTION(EndOfFileException)
VFW_DECLARE_EXCEPTION(QueueInterrupted)

class BufferFullException : public Base_Exception, public std::out_of_range {
 public:
  BufferFullException(const char* file, int line, const std::string& message, const char* type,
                      int rc, bool log);
  const char* what() const noexcept override { return Base_Exception::what(); }
};

#undef VFW_DECLARE_EXCEPTION

// printf-style formatting into a 512-byte buffer (at most 511 characters).
std::string FormatMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "<context>: <strerror(err)>" built in two stages; context defaults to
// "OS call failed".
std::string OsErrorMessage(int err, const char* context = nullptr);

}  // namespace vfw

class LRPC2Exception : public vfw::Base_Exception {
 public:
  LRPC2Exception(const char* file, int line, const std::string& message, int rc)
      : Base_Exception(file, line, message, "LRPC2Exception", rc, true) {}
};

// Throws `Type` with the caller's base file name and line, logged.
#define VFW_THROW(Type, TypeName, rc, message) \
  throw Type(vfw::detail::BaseName(__FILE__), __LINE__, (message), (TypeName), (rc), true)

namespace vfw::detail {
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') base = p + 1;
  return base;
}
}  // namespace vfw::detail
