// The session-start audit-trail event, reported to the platform's audit
// trail through the optional proxy library libat_proxy.so, loaded at run
// time. The shell never depends on it: without a usable library the event
// is dropped with a log line.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "vfw/log.h"
#include "vqmfw/at_proxy_abi.h"

// Sends one event: `application`, `eventId` and the typed arguments `args`
// (ended by an argument of type kATArgEnd, handed to the library unchanged)
// for the real uid's user, on behalf of the product "Veltrane Suite".
// Nothing is reported to the caller; each failure is one line on the
// framework logger "atproxy.libloader" and the event is lost.
void SendAuditTrailEvent(const char* application, int eventId, const ATProxyEventArg* args);

// The loaded proxy library, one per process, created and initialised on
// first use. Initialisation and every call into the library hold its mutex.
class ATProxyLibLoader {
 public:
  using Ptr = std::shared_ptr<ATProxyLibLoader>;

  // The process's loader, initialised (load, resolve, version check) once.
  static Ptr Instance();

  // True when the library was loaded, every entry point resolved and its
  // version accepted.
  bool isAvailable() const;
  // Calls ATProxySetAuditTrailEvent2 with a fresh context; the library's
  // return code, or -1 when the library is not available.
  int atProxySetAuditTrailEvent(const char* product, const char* application, int eventId,
                                const char* user, const ATProxyEventArg* args);

  ~ATProxyLibLoader();
  ATProxyLibLoader(const ATProxyLibLoader&) = delete;
  ATProxyLibLoader& operator=(const ATProxyLibLoader&) = delete;

 private:
  ATProxyLibLoader();
  // The three steps of initialisation; each false stops it.
  bool loadLibrary();
  bool resolveSymbols();
  bool atProxyCheckVersion(int major, int minor, int patch);

  struct Handle;
  mutable std::mutex mu_;
  vfw::Logger::Ptr log_;
  std::unique_ptr<Handle> handle_;
  BATProxyGetVersionFn getVersion_ = nullptr;
  ATProxyCheckVersionFn checkVersion_ = nullptr;
  ATProxyInitATContextFn initContext_ = nullptr;
  ATProxyFreeATContextFn freeContext_ = nullptr;
  ATProxySetAuditTrailEvent2Fn setEvent_ = nullptr;
  bool loaded_ = false;
  bool resolved_ = false;
  bool versionAccepted_ = false;
};
