// Where the framework's syslog traffic goes. Every framework write and the
// one openlog call pass through these two hooks, so unit tests can observe
// the exact lines in-process instead of reading the system log.
// Not for production callers: the defaults are ::syslog and ::openlog.
#pragma once

#include <string>

namespace vfw::detail {

// line is the finished message; the default writes syslog(priority, "%s", line).
using SyslogWriteFn = void (*)(int priority, const char* line);
using SyslogOpenFn = void (*)(const char* ident, int option, int facility);

// Each setter installs `fn` (null restores the default) and returns the
// previous hook.
SyslogWriteFn SetSyslogWriteForTest(SyslogWriteFn fn);
SyslogOpenFn SetSyslogOpenForTest(SyslogOpenFn fn);

// Sends one line through the current write hook.
void SyslogWrite(int priority, const char* line);

// The program name used as syslog identity, in "logger.openlog.<prog>" and
// "logger.facility.<prog>", and in ring headers; fixed for the process.
const std::string& ProgramName();

// Lets the next destination set-up call openlog again (it normally does so
// once per process).
void ResetSyslogOpenedForTest();

}  // namespace vfw::detail
