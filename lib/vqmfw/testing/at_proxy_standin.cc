// A stand-in for the audit-trail proxy library, for tests only. It records
// every call it receives by appending lines to kAtProxyStandinRecord, so a
// test that
// installed it at the library's fixed path can read what the shell sent:
//
//   check MAJOR.MINOR.PATCH                 (a version check)
//   event                                   (then one line per field)
//   product TEXT / application TEXT / id N / user TEXT / arg TYPE TEXT ...
//   end
//
// Line breaks and backslashes inside texts are written as \n and \\.
// Variants are built from this file with compile definitions:
// AT_STANDIN_VERSION "major,minor,patch", AT_STANDIN_NO_EVENT (the event
// entry point is missing), AT_STANDIN_EVENT_RESULT (what an event returns).
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "vqm/paths.h"
#include "vqmfw/at_proxy_abi.h"

#ifndef AT_STANDIN_VERSION
#define AT_STANDIN_VERSION 1, 2, 0
#endif
#ifndef AT_STANDIN_EVENT_RESULT
#define AT_STANDIN_EVENT_RESULT 0
#endif

namespace {

constexpr int kVersion[] = {AT_STANDIN_VERSION};

struct Context {
  int magic = 0x41545058;
};

[[maybe_unused]] void Escape(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
}

void Record(const std::string& text) {
  const int fd =
      open(vqm::paths::kAtProxyStandinRecord, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t w = write(fd, rest.data(), rest.size());
    if (w <= 0) break;
    rest.remove_prefix(static_cast<size_t>(w));
  }
  close(fd);
}

bool Older(int major, int minor, int patch) {
  if (kVersion[0] != major) return kVersion[0] < major;
  if (kVersion[1] != minor) return kVersion[1] < minor;
  return kVersion[2] < patch;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int BATProxyGetVersion(int* major, int* minor, int* patch) {
  *major = kVersion[0];
  *minor = kVersion[1];
  *patch = kVersion[2];
  return 0;
}

__attribute__((visibility("default"))) int ATProxyCheckVersion(ATProxyContext context, int major,
                                                               int minor, int patch) {
  Record("check " + std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(patch) + "\n");
  if (context == nullptr) return 2;
  return Older(major, minor, patch) ? 1 : 0;
}

__attribute__((visibility("default"))) int ATProxyInitATContext(ATProxyContext* context) {
  // Owned by the caller until ATProxyFreeATContext.
  *context = reinterpret_cast<ATProxyContext>(std::make_unique<Context>().release());
  return 0;
}

__attribute__((visibility("default"))) void ATProxyFreeATContext(ATProxyContext context) {
  std::unique_ptr<Context> owned(reinterpret_cast<Context*>(context));
}

#ifndef AT_STANDIN_NO_EVENT
__attribute__((visibility("default"))) int ATProxySetAuditTrailEvent2(ATProxyContext context,
                                                                      const char* product,
                                                                      const char* application,
                                                                      int eventId, const char* user,
                                                                      const ATProxyEventArg* args) {
  if (context == nullptr || reinterpret_cast<Context*>(context)->magic != 0x41545058) return 3;
  std::string out = "event\nproduct ";
  Escape(out, product);
  out += "\napplication ";
  Escape(out, application);
  out += "\nid " + std::to_string(eventId) + "\nuser ";
  Escape(out, user);
  out += '\n';
  for (const ATProxyEventArg* a = args; a->type != kATArgEnd; ++a) {
    out += "arg " + std::to_string(a->type) + " ";
    Escape(out, a->value != nullptr ? a->value : "(null)");
    out += '\n';
  }
  out += "end\n";
  Record(out);
  return AT_STANDIN_EVENT_RESULT;
}
#endif

}  // extern "C"
