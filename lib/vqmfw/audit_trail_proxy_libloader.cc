// The audit-trail proxy library: found at a fixed path, loaded once per
// process, accepted only when it offers every entry point and a version the
// shell can use, and called under one mutex.

#include "vqmfw/audit_trail_proxy_libloader.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vqm/paths.h"
#include "vqm/trusted_file.h"

namespace {

// The single logger name used by the loader instance and by SendAuditTrailEvent, so every line
// about one event, from loading to sending, lands on the same logger.
constexpr const char kLoggerName[] = "atproxy.libloader";
constexpr const char kProduct[] = "Veltrane Suite";
// The lowest library version accepted; Instance hands these three to atProxyCheckVersion, which
// logs them as the minimum and passes them to the library's own check.
constexpr int kMinMajor = 1;
constexpr int kMinMinor = 0;
constexpr int kMinPatch = 0;

// The real uid's user name, or "uid N" when it has none.
std::string UserNameOf(uid_t uid, bool* found) {
  // getpwuid_r writes the entry's strings into this caller-owned buffer; if an entry needs more
  // than 16384 bytes the call fails and the user is named by number instead.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      pw.pw_name != nullptr) {
    *found = true;
    // pw_name points into buf, so it is copied into the returned string before buf is freed.
    return pw.pw_name;
  }
  *found = false;
  // Example: uid 4242 with no passwd entry gives "uid 4242", and that text is what the library is
  // handed as the user.
  return "uid " + std::to_string(uid);
}

}  // namespace

// Keeps the dlopen handle out of the header; the deleter closes the library with dlclose when the
// handle is reset or the loader is destroyed.
struct ATProxyLibLoader::Handle {
  struct Close {
    void operator()(void* h) const noexcept {
      if (h != nullptr) dlclose(h);
    }
  };
  std::unique_ptr<void, Close> dl;
};

ATProxyLibLoader::ATProxyLibLoader()
    : log_(vfw::Logger::Get(kLoggerName)), handle_(std::make_unique<Handle>()) {}

ATProxyLibLoader::~ATProxyLibLoader() = default;

// Creates the loader on the first call and runs the initialisation steps while holding both the
// creation mutex and the loader's own mutex, so a concurrent caller waits and then gets the
// finished instance. Each step runs only when the previous one succeeded, so a refused library
// never reaches dlsym and unresolved entry points are never called. The flags record where it
// stopped, and nothing is retried later in the process.
ATProxyLibLoader::Ptr ATProxyLibLoader::Instance() {
  static std::mutex creation;
  static Ptr instance;
  std::lock_guard<std::mutex> lock(creation);
  if (!instance) {
    instance.reset(new ATProxyLibLoader());  // the constructor is private
    std::lock_guard<std::mutex> init(instance->mu_);
    instance->loaded_ = instance->loadLibrary();
    instance->resolved_ = instance->loaded_ && instance->resolveSymbols();
    instance->versionAccepted_ =
        instance->resolved_ && instance->atProxyCheckVersion(kMinMajor, kMinMinor, kMinPatch);
  }
  return instance;
}

// Both checks run before dlopen, so a missing or refused file fails with a DEBUG line before any
// of the library's code can run.
bool ATProxyLibLoader::loadLibrary() {
  const char* path = vqm::paths::kAuditTrailProxyLibrary;
  struct stat st {};
  if (stat(path, &st) != 0) {
    VFW_LOG(log_, vfw::DEBUG, "Failed to locate audit trail proxy library %s (errno=%d)", path,
            errno);
    return false;
  }
  // Code loaded here runs with the shell's rights (root's, at a root
  // login): only a library that only root can have changed is trusted.
  if (!vqm::IsRootOnlyFile(st)) {
    VFW_LOG(
        log_, vfw::DEBUG,
        "Failed to load audit trail proxy library %s, reason: not a regular file owned by root and "
        "writable only by root",
        path);
    return false;
  }
  // Clears any earlier error so that the dlerror after a failed dlopen reports this call.
  dlerror();
  // RTLD_LOCAL keeps the library's symbols out of the global namespace, so only dlsym on this
  // handle reaches them.
  handle_->dl.reset(dlopen(path, RTLD_LAZY | RTLD_LOCAL));
  if (!handle_->dl) {
    const char* reason = dlerror();
    VFW_LOG(log_, vfw::DEBUG, "Failed to load audit trail proxy library %s, reason: %s", path,
            reason != nullptr ? reason : "unknown");
    return false;
  }
  return true;
}

bool ATProxyLibLoader::resolveSymbols() {
  void* dl = handle_->dl.get();
  bool all = true;
  // Looks up one name and casts it to the type of the member it is stored in. A missing name logs
  // and clears `all`, but the remaining names are still tried, so each missing entry point gets
  // its own log line.
  auto resolve = [&](const char* name, auto& fn) {
    dlerror();
    void* sym = dlsym(dl, name);
    if (sym == nullptr) {
      const char* reason = dlerror();
      VFW_LOG(log_, vfw::DEBUG, "Failed to find %s in audit trail proxy library %s, reason: %s",
              name, vqm::paths::kAuditTrailProxyLibrary, reason != nullptr ? reason : "unknown");
      all = false;
      return;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  // Example: a library without ATProxySetAuditTrailEvent2 fills the first four members, logs once
  // and makes the result false.
  resolve("BATProxyGetVersion", getVersion_);
  resolve("ATProxyCheckVersion", checkVersion_);
  resolve("ATProxyInitATContext", initContext_);
  resolve("ATProxyFreeATContext", freeContext_);
  resolve("ATProxySetAuditTrailEvent2", setEvent_);
  return all;
}

// Logs the library's version beside the minimum, then lets the library decide through its own
// check in a temporary context; only that return code counts, and the context is freed whatever it
// returns.
bool ATProxyLibLoader::atProxyCheckVersion(int major, int minor, int patch) {
  VFW_LOG(log_, vfw::DEBUG, "Checking AT proxy library version...");
  int curMajor = 0;
  int curMinor = 0;
  int curPatch = 0;
  if (getVersion_(&curMajor, &curMinor, &curPatch) != 0) {
    VFW_LOG(log_, vfw::DEBUG, "Failed to get the version of audit trail proxy library %s",
            vqm::paths::kAuditTrailProxyLibrary);
    return false;
  }
  VFW_LOG(log_, vfw::DEBUG, "Current: %d.%d.%d Minimum: %d.%d.%d", curMajor, curMinor, curPatch,
          major, minor, patch);
  ATProxyContext context = nullptr;
  if (initContext_(&context) != 0) {
    VFW_LOG(log_, vfw::DEBUG, "Failed to initialise an audit trail proxy context");
    return false;
  }
  const int rc = checkVersion_(context, major, minor, patch);
  freeContext_(context);
  if (rc != 0) {
    VFW_LOG(
        log_, vfw::INFO,
        "The minimum required library version is %d.%d.%d, but the audit trail proxy library is "
        "%d.%d.%d.Please use a compatible audit trail proxy library",
        major, minor, patch, curMajor, curMinor, curPatch);
    return false;
  }
  return true;
}

// Reads the flags under the mutex Instance held while setting them.
bool ATProxyLibLoader::isAvailable() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loaded_ && resolved_ && versionAccepted_;
}

int ATProxyLibLoader::atProxySetAuditTrailEvent(const char* product, const char* application,
                                                int eventId, const char* user,
                                                const ATProxyEventArg* args) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked again because the method is public; -1 then means the library was never called.
  if (!(loaded_ && resolved_ && versionAccepted_)) return -1;
  VFW_LOG(log_, vfw::TRACE, "Setting audit trail event...");
  ATProxyContext context = nullptr;
  // Each event gets a fresh context; a failing init returns its code and there is nothing to free.
  if (const int rc = initContext_(&context); rc != 0) return rc;
  const int rc = setEvent_(context, product, application, eventId, user, args);
  freeContext_(context);
  return rc;
}

void SendAuditTrailEvent(const char* application, int eventId, const ATProxyEventArg* args) {
  const ATProxyLibLoader::Ptr loader = ATProxyLibLoader::Instance();
  const vfw::Logger::Ptr log = vfw::Logger::Get(kLoggerName);
  if (!loader->isAvailable()) {
    VFW_LOG(log, vfw::DEBUG, "Audit trail proxy library is unavailable.");
    return;
  }
  // The real uid names the user; without a passwd entry the event still goes out, under "uid N".
  const uid_t uid = getuid();
  bool found = false;
  const std::string user = UserNameOf(uid, &found);
  if (!found) {
    VFW_LOG(log, vfw::DEBUG,
            "Failed to get username of %s when sending audit trail event (eventID: %d)",
            std::to_string(uid).c_str(), eventId);
  }
  // A null args becomes a list holding only the end marker and a null application becomes an empty
  // string, so the library is never handed null for either.
  static constexpr ATProxyEventArg kNoArgs[] = {{kATArgEnd, nullptr}};
  const int rc =
      loader->atProxySetAuditTrailEvent(kProduct, application != nullptr ? application : "",
                                        eventId, user.c_str(), args != nullptr ? args : kNoArgs);
  // A failure is only logged; the caller learns nothing and the event is lost.
  if (rc != 0) {
    VFW_LOG(log, vfw::DEBUG, "Failed to send audit trail event (eventID: %d). Return code: %d",
            eventId, rc);
  }
}
