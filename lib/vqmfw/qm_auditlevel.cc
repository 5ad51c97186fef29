// Audit level resolution: the local list policy, the directory client, and
// the non-blocking users and uids.
#include "vqmfw/qm_auditlevel.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "qmproto/message_table.h"
#include "vapi_abi.h"
#include "vfw/error_util.h"
#include "vfw/properties.h"
#include "vqm/paths.h"
#include "vqm/trusted_file.h"

namespace {

// Texts longer than this are rejected by ParseAuditLevel before they are lowercased; the tests
// check that 4097 characters answer -1.
constexpr size_t kLevelTextMax = 4096;

// These keys and their sentinel are compared as text throughout: "not_set" is the default passed
// for unset keys and also the entry FindEntry skips, so a key set to "not_set" counts as unset.
constexpr const char kSkipListKey[] = "qmsh.user.skiplist";
constexpr const char kOverrideListKey[] = "nss.user.override.userlist";
constexpr const char kUserIgnoreKey[] = "user.ignore";
constexpr const char kUidIgnoreKey[] = "uid.ignore";
constexpr const char kNotSet[] = "not_set";
constexpr const char kUserIgnoreDefault[] = "file:/etc/veltranekx/user.ignore";
constexpr const char kUidIgnoreDefault[] = "file:/etc/veltranekx/uid.ignore";

// Each default list source is "file:" followed by a path; dropping those five characters must give
// the path constant the rest of the product uses, so the two cannot drift apart.
static_assert(std::string_view(kUserIgnoreDefault).substr(5) == vqm::paths::kUserIgnore);
static_assert(std::string_view(kUidIgnoreDefault).substr(5) == vqm::paths::kUidIgnore);

// A list borrowed from a properties object, given back at scope end.
class ListRef {
 public:
  // The list may be null, and then nothing is released.
  ListRef(CProperties2* props, const ValueList* list) : props_(props), list_(list) {}
  ~ListRef() {
    if (list_) props_->releaseValue(list_);
  }
  // A copy would release the same list twice; ReadList can still return one because a returned
  // prvalue is elided under C++17, so no copy or move is needed.
  ListRef(const ListRef&) = delete;
  ListRef& operator=(const ListRef&) = delete;
  const ValueList* get() const { return list_; }
  // An absent list reads as empty, so callers can loop without a null check; FindEntry's hasValue
  // tells the two cases apart.
  std::vector<std::string> values() const {
    return list_ ? list_->values() : std::vector<std::string>{};
  }

 private:
  CProperties2* props_;
  const ValueList* list_;
};

// Reads the list `key` (default text `def`); a read error is logged at
// INFO with the key's name, and the list the library fell back to is used.
ListRef ReadList(ClientContext* context, const char* key, const char* def) {
  int code = 0;
  const ValueList* list = context->properties->getValueList(key, def, &code);
  // After a non-zero code `list` is whatever the library fell back to, possibly null, and callers
  // decide from that pointer alone. Code -5 gets a second line; the tests see it when the list
  // path is a fifo.
  if (code != 0) {
    CLIENT_LOG(context, SL_INFO, "%s", vfw::PropertyErrorText(key, code).c_str());
    if (code == -5)
      CLIENT_LOG(context, SL_INFO, "%s", vfw::ParameterValueErrorText(key, code).c_str());
  }
  return ListRef(context->properties, list);
}

std::string ReadText(ClientContext* context, const char* key, const char* def) {
  // When the property call gives nothing, the default text itself comes back, so comparisons with
  // kNotSet work for unset keys.
  return ClientGetProperty(context, key, def).value_or(def);
}

// A configured level; `fallback` when the text is not a valid level.
int ReadLevel(ClientContext* context, const char* key, const char* def, int fallback) {
  // Invalid text falls back silently: "sometimes" as the alternate-zone level gives USE_SYSRIGHTS.
  int level = ParseAuditLevel(ReadText(context, key, def));
  return level < 0 ? fallback : level;
}

int OverrideLevel(ClientContext* context) {
  // The second key is read only while the first is unset; a first key holding invalid text such as
  // "bogus" yields USE_SYSRIGHTS without consulting the second. This level is the default of every
  // entry parsed with a context, so it decides entries like "user2::1001" that carry no level.
  std::string text = ReadText(context, "nss.user.override.auditlevel", kNotSet);
  if (text == kNotSet) text = ReadText(context, "user.ignore.audit.level", kNotSet);
  int level = ParseAuditLevel(text);
  return level < 0 ? USE_SYSRIGHTS : level;
}

bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A uid field: a plain decimal number that fits a long; nullopt otherwise.
std::optional<long> ParseUid(std::string_view s) {
  // At most 18 digits always fit a long, so the loop cannot overflow; longer text, a sign or any
  // non-digit gives nullopt. Leading zeros count towards the 18, and "01" reads as 1.
  if (!AllDigits(s) || s.size() > 18) return std::nullopt;
  long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The temporary context of a call made without one.
class ContextFor {
 public:
  // Without a given context a default AuditPolicyContext is built in place and lives exactly as
  // long as this holder, so the pointer from get() must not outlive it.
  explicit ContextFor(ClientContext* given) : context_(given) {
    if (!context_) {
      temporary_.emplace();
      context_ = temporary_->get();
    }
  }
  ClientContext* get() const { return context_; }

 private:
  std::optional<AuditPolicyContext> temporary_;
  ClientContext* context_;
};

// Walks the entries of the list `key` until `match` accepts one; logs the
// entries that do not parse (naming the caller and `who` was looked for).
// Returns the matching entry or null, and through `hasValue` whether the
// list had any value.
std::unique_ptr<UserProperty> FindEntry(ClientContext* context, const char* caller, const char* key,
                                        const char* def, const std::string& who,
                                        bool (*match)(const UserProperty&, const char*, long),
                                        const char* name, long uid, bool* hasValue) {
  // hasValue reports whether the list exists, not whether it has entries: an existing list without
  // a match still gives true, which callers treat as "not listed" rather than "no list".
  ListRef list = ReadList(context, key, def);
  *hasValue = list.get() != nullptr;
  for (const std::string& item : list.values()) {
    // Entries are walked in order and the first match wins, so a later duplicate is never seen.
    if (item == kNotSet) {
      CLIENT_LOG(context, SL_DEBUG, "WARNING: bad record read from %s list: %s", key, item.c_str());
      continue;
    }
    // Null comes back only for an entry parseUserProperty refuses, such as one that is too long;
    // malformed entries are still returned and can match by name.
    std::unique_ptr<UserProperty> p = parseUserProperty(context, item.c_str());
    if (!p) {
      CLIENT_LOG(context, SL_DEBUG,
                 "WARN: %s: no user property for %s from parseUserProperty for list %s!!", caller,
                 who.c_str(), key);
      continue;
    }
    if (match(*p, name, uid)) return p;
  }
  return nullptr;
}

// Exact, case-sensitive comparison: "Alice" does not match an "alice" entry. Entries given by uid
// carry an empty name.
bool NameMatches(const UserProperty& p, const char* name, long) { return p.name == name; }
// Entries whose uid was missing or malformed hold -1 and never match, not even a query for uid -1.
bool UidMatches(const UserProperty& p, const char*, long uid) { return p.uid >= 0 && p.uid == uid; }

// --- The directory client ----------------------------------------------------

struct DlCloser {
  // unique_ptr never calls its deleter on null, so dlclose only receives handles dlopen returned.
  void operator()(void* handle) const { ::dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, DlCloser>;

constexpr const char kVapiNotInitialized[] = "libvapi cannot be initialized";

// Loads the API library; null when it is not installed, which is how most
// hosts run, so that is no error worth an error line. The library runs
// inside every audited user's shell, so it is taken only from a root-owned
// file nobody else can write.
LibraryHandle LoadVapi(const vfw::Logger::Ptr& logger) {
  std::string path = std::string(vqm::paths::kProductLibDir) + kVapiLibraryName;
  // `fail` logs and then throws; it is typed to return LibraryHandle only so each path can read
  // `return fail(...)`. Every failure except a missing file throws, and QMCGetAuditLevel catches
  // it.
  auto fail = [&](const char* why) -> LibraryHandle {
    VFW_LOG(logger, vfw::DEBUG, "Load %s failed: %s", path.c_str(), why);
    VFW_THROW(vfw::SystemException, "vfw::SystemException", 0, kVapiNotInitialized);
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT is the quiet case that returns null; any other stat error throws.
    if (errno != ENOENT) return fail(std::strerror(errno));
    VFW_LOG(logger, vfw::DEBUG, "Load %s failed: %s", path.c_str(), std::strerror(ENOENT));
    return nullptr;
  }
  // The tests expect the library refused at mode 0777 and 0775 and used at 0755.
  if (!vqm::IsRootOnlyFile(st))
    return fail("not a root-owned regular file that only root may write");
  // RTLD_NOW resolves every symbol at load, so an unresolvable dependency fails here instead of
  // inside a later call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
  LibraryHandle lib(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!lib) {
    const char* err = ::dlerror();
    return fail(err ? err : "unknown error");
  }
  return lib;
}

int DirectoryClientLevel(const vfw::Logger::Ptr& logger, const char* userName) {
  LibraryHandle lib = LoadVapi(logger);
  // The line speaks of an exception although none is thrown here; it repeats the text logged when
  // LoadVapi throws, and the tests look for it.
  if (!lib) {
    VFW_LOG(logger, vfw::DEBUG,
            "Get audit level from kxclient failed for user. Throw an exception: %s",
            kVapiNotInitialized);
    return USE_SYSRIGHTS;
  }
  // These pointers are valid only while `lib` is held; it is released at return, after
  // close(session).
  auto open = reinterpret_cast<VkxSessionOpenFn>(::dlsym(lib.get(), kVkxSessionOpen));
  auto close = reinterpret_cast<VkxSessionCloseFn>(::dlsym(lib.get(), kVkxSessionClose));
  // Missing open or close throws, while a missing lookup only falls back, so a library without the
  // lookup answers USE_SYSRIGHTS.
  if (!open || !close) {
    VFW_THROW(vfw::SystemException, "vfw::SystemException", 0,
              "Some core functions libvapi cannot be initialized");
  }
  auto lookup = reinterpret_cast<VkxGetAuditLevelFn>(::dlsym(lib.get(), kVkxGetAuditLevel));
  if (!lookup) {
    VFW_LOG(logger, vfw::DEBUG,
            "VAPI does not support retrieving audit levels. Upgrade VKX to make it available.");
    return USE_SYSRIGHTS;
  }
  void* session = nullptr;
  if (open(1, 16, &session) != 0) {
    VFW_LOG(logger, vfw::DEBUG, "VAPI failed in session open for user %s.", userName);
    return USE_SYSRIGHTS;
  }
  int level = -1;
  int rc = lookup(session, userName, &level);
  // Closed before the result is checked, so the session is closed on success and failure alike.
  close(session);
  // A level outside the vocabulary is no answer at all.
  if (rc != 0 || level < AUDIT_IF_POSSIBLE || level > USE_SYSRIGHTS) {
    VFW_LOG(logger, vfw::DEBUG, "VAPI failed to lookup audit level for user %s.", userName);
    return USE_SYSRIGHTS;
  }
  VFW_LOG(logger, vfw::DEBUG, "Get audit level for user %s from kxclient successfully: %s.",
          userName, AuditLevelName(level));
  return level;
}

}  // namespace

// Any other value, e.g. -1 or 4, maps to "not_set", which ParseAuditLevel never accepts back.
const char* AuditLevelName(int level) {
  switch (level) {
    case AUDIT_IF_POSSIBLE: return "audit_if_possible";
    case NO_AUDIT: return "no_audit";
    case AUDIT_REQUIRED: return "audit_required";
    case USE_SYSRIGHTS: return "use_sysrights";
  }
  return kNotSet;
}

// Case-insensitive, so "Audit_Required" gives AUDIT_REQUIRED; blanks are not trimmed, so "no_audit
// " gives -1, as does empty text.
int ParseAuditLevel(std::string_view text) {
  if (text.size() > kLevelTextMax) return -1;
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Text starting with a digit is read only as a number, and only 0 and 1 name levels: "2", "1x"
  // and a 23-digit value answer -1. A nullopt compares unequal to both.
  if (!lower.empty() && std::isdigit(static_cast<unsigned char>(lower[0]))) {
    std::optional<long> n = ParseUid(lower);
    if (n == 0) return AUDIT_IF_POSSIBLE;
    if (n == 1) return NO_AUDIT;
    return -1;
  }
  // Only the four level names are compared, so "not_set" never parses.
  for (int level : {AUDIT_IF_POSSIBLE, NO_AUDIT, AUDIT_REQUIRED, USE_SYSRIGHTS})
    if (lower == AuditLevelName(level)) return level;
  return -1;
}

std::unique_ptr<UserProperty> parseUserProperty(ClientContext* context, const char* entry) {
  size_t length = entry ? std::strlen(entry) : 0;
  // The length check runs before any splitting, so an entry of 100000 colons is refused without
  // work.
  if (!entry || length > kUserPropertyMax) {
    CLIENT_LOG(context, SL_WARNING, "WARN: Invalid input user property string parameter: %p %d",
               static_cast<const void*>(entry), static_cast<int>(length));
    return nullptr;
  }
  // Every space and tab is dropped, even inside a field: " alice : no_audit : 1001 : aduser "
  // becomes "alice:no_audit:1001:aduser".
  std::string text;
  for (size_t i = 0; i < length; ++i)
    if (!std::isblank(static_cast<unsigned char>(entry[i]))) text += entry[i];

  std::vector<std::string> fields;
  // Splits at every colon, the last field taking the rest because substr accepts npos. Empty text
  // yields one empty field, so fields[0] always exists. Example: "user2::1001" gives "user2", ""
  // and "1001".
  for (size_t start = 0;;) {
    size_t colon = text.find(':', start);
    fields.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }

  auto p = std::make_unique<UserProperty>();
  // The configured override level is the default only when a configuration exists; the other
  // fields keep their initial values.
  p->level = context && context->properties ? OverrideLevel(context) : USE_SYSRIGHTS;
  const std::string& first = fields[0];
  // A first field starting with a digit is a uid and leaves the name empty; "1001x" is malformed
  // and keeps the initial uid. Anything else, including "-5", is a name.
  if (!first.empty() && std::isdigit(static_cast<unsigned char>(first[0]))) {
    std::optional<long> uid = ParseUid(first);
    if (uid)
      p->uid = *uid;
    else
      p->malformed = true;
  } else {
    p->name = first;
  }
  // An empty or invalid level keeps the default without marking the entry malformed, so "bob:2"
  // parses cleanly.
  if (fields.size() > 1 && !fields[1].empty()) {
    int level = ParseAuditLevel(fields[1]);
    if (level >= 0) p->level = level;
  }
  // A bad third field resets uid to -1 even if the first field set one, so UidMatches can never
  // match it.
  if (fields.size() > 2 && !fields[2].empty()) {
    std::optional<long> uid = ParseUid(fields[2]);
    if (uid)
      p->uid = *uid;
    else {
      p->uid = -1;
      p->malformed = true;
    }
  }
  // An empty type keeps the initial value; an unknown type becomes 0.
  if (fields.size() > 3 && !fields[3].empty()) {
    p->type = fields[3] == "localuser" ? 1 : fields[3] == "aduser" ? 2 : 0;
  }
  // Five or more fields mark the entry malformed, yet it is returned and its earlier fields still
  // count.
  if (fields.size() > 4) p->malformed = true;
  if (p->malformed) CLIENT_LOG(context, SL_WARNING, "WARN: invalid list entry format>>> %s", entry);
  CLIENT_LOG(context, SL_TRACE, "parsed user property: <%s>:%s:%ld:%d", p->name.c_str(),
             AuditLevelName(p->level), p->uid, p->type);
  return p;
}

AuditPolicyContext::AuditPolicyContext() : AuditPolicyContext(nullptr) {}

// The log destination comes from "auditlevel.logdest", defaulting to the emergency log file, and
// the level from "log", defaulting to INFO; the tests write "log: debug" to see the DEBUG trail.
AuditPolicyContext::AuditPolicyContext(CProperties2* configuration) {
  InitClientContext(
      &context_, &kQmMessageTable, kMsgControlLog2, configuration, 0, "auditlevel.logdest",
      (std::string("file ") + vqm::paths::kClientEmergencyLog).c_str(), "log", "INFO");
}

AuditPolicyContext::~AuditPolicyContext() { ReleaseClientContext(&context_, false); }

// Returns 0 when the user is listed and 1 otherwise, including a missing context, name or list. No
// default text is passed, so the list exists only when configured; membership is exact.
int isAuditUserSkipList(ClientContext* context, const char* userName) {
  if (!context || !context->properties || !userName) return 1;
  ListRef list = ReadList(context, kSkipListKey, nullptr);
  if (!list.get()) {
    CLIENT_LOG(context, SL_DEBUG, "No %s list value for checking user %s", kSkipListKey, userName);
    return 1;
  }
  if (!list.get()->contains(userName)) return 1;
  CLIENT_LOG(context, SL_DEBUG, "user %s is in skip username list, It will not be audited.",
             userName);
  return 0;
}

// Decides in order: skip list, then the override list (or user.ignore), then the alternate-zone
// level for unlisted users, then the conflict rule for a USE_SYSRIGHTS result. A null or empty
// name, or a context without properties, answers NO_AUDIT first.
int getAuditLevel(ClientContext* given, const char* userName) {
  if (!userName || !*userName) return NO_AUDIT;
  ContextFor holder(given);
  ClientContext* context = holder.get();
  if (!context->properties) return NO_AUDIT;

  if (isAuditUserSkipList(context, userName) == 0) {
    CLIENT_LOG(context, SL_DEBUG, "User %s is in %s list, use audit level no_audit", userName,
               kSkipListKey);
    return NO_AUDIT;
  }

  // The override list replaces user.ignore only while nss.user.override.userlist is set; otherwise
  // user.ignore falls back to its file.
  std::string overrideKey =
      ReadText(context, kOverrideListKey, kNotSet) == kNotSet ? kUserIgnoreKey : kOverrideListKey;
  const char* overrideDefault = overrideKey == kUserIgnoreKey ? kUserIgnoreDefault : kNotSet;
  // Used here only for the log line; parseUserProperty applies the same level as each entry's
  // default.
  int overrideLevel = OverrideLevel(context);
  int altZoneLevel = ReadLevel(context, "nss.alt.zone.auditlevel", "use_sysrights", USE_SYSRIGHTS);
  CLIENT_LOG(context, SL_DEBUG, "Reading auditlevel from <%s> list (default %s)",
             overrideKey.c_str(), AuditLevelName(overrideLevel));

  bool hasValue = false;
  std::unique_ptr<UserProperty> entry =
      FindEntry(context, __func__, overrideKey.c_str(), overrideDefault,
                std::string(userName) + " or uid -1", NameMatches, userName, -1, &hasValue);
  int level;
  // "No list" and "not in the list" both take the alternate-zone level; only the log line differs.
  if (!hasValue) {
    level = altZoneLevel;
    CLIENT_LOG(context, SL_DEBUG,
               "No %s list value for checking user %s OR uid %ld, use alt zone audit level %s",
               overrideKey.c_str(), userName, -1L, AuditLevelName(level));
  } else if (entry) {
    level = entry->level;
    CLIENT_LOG(context, SL_DEBUG, "User %s found in %s list with audit level %s", userName,
               overrideKey.c_str(), AuditLevelName(level));
  } else {
    level = altZoneLevel;
    CLIENT_LOG(context, SL_DEBUG, "User %s not found in %s list, use alt zone audit level %s",
               userName, overrideKey.c_str(), AuditLevelName(level));
  }

  // A USE_SYSRIGHTS user who also has a user.ignore entry is a conflict and gets the conflict
  // level, unless nss.audit.compat keeps USE_SYSRIGHTS for the directory client. user.ignore is
  // searched even when a configured override list was used above. Example: "user2::1001" in
  // user.ignore, nothing configured: entry level USE_SYSRIGHTS, conflict level audit_if_possible,
  // result 0.
  if (level == USE_SYSRIGHTS) {
    bool conflictList = false;
    std::unique_ptr<UserProperty> conflicting =
        FindEntry(context, __func__, kUserIgnoreKey, kUserIgnoreDefault,
                  std::string(userName) + " or uid -1", NameMatches, userName, -1, &conflictList);
    if (!conflictList) {
      CLIENT_LOG(context, SL_DEBUG, "No %s list value for checking conflicting user %s",
                 kUserIgnoreKey, userName);
    } else if (conflicting) {
      bool compat = context->properties->getBool("nss.audit.compat", false, nullptr);
      int conflictLevel = ReadLevel(context, "nss.user.conflict.auditlevel", "audit_if_possible",
                                    AUDIT_IF_POSSIBLE);
      // The conflict level is never USE_SYSRIGHTS, so without compat a conflicting user is always
      // decided locally.
      if (conflictLevel == USE_SYSRIGHTS) conflictLevel = AUDIT_IF_POSSIBLE;
      level = compat ? USE_SYSRIGHTS : conflictLevel;
      CLIENT_LOG(context, SL_DEBUG,
                 "conflicting user %s found in %s list, apply conflict audit level to %s", userName,
                 kUserIgnoreKey, AuditLevelName(level));
    }
  }

  // "found" refers to the first lookup only, not the conflict lookup.
  CLIENT_LOG(context, SL_DEBUG, "user %s %s, effective audit level: %s", userName,
             entry ? "found" : "not found", AuditLevelName(level));
  return level;
}

int VQMGetOverrideAuditLevelForUser(ClientContext* context, const char* userName) {
  return getAuditLevel(context, userName);
}

bool VQMIsNonBlockingUID(ClientContext* context, long uid) {
  if (!context || !context->properties) return false;
  bool hasValue = false;
  bool found =
      FindEntry(context, __func__, kUidIgnoreKey, kUidIgnoreDefault, "uid " + std::to_string(uid),
                UidMatches, nullptr, uid, &hasValue) != nullptr;
  // An existing list without a match also answers false; only the log line differs.
  if (!hasValue) {
    CLIENT_LOG(context, SL_DEBUG, "No %s list value for checking uid %ld", kUidIgnoreKey, uid);
    return false;
  }
  CLIENT_LOG(context, SL_DEBUG, "%s: uid %ld is %s type.", __func__, uid,
             found ? "non-blocking" : "blocking");
  return found;
}

// Exact name match in user.ignore; a missing context, properties or name answers false.
bool VQMIsNonBlockingUser(ClientContext* context, const char* userName) {
  if (!context || !context->properties || !userName) return false;
  bool hasValue = false;
  bool found = FindEntry(context, __func__, kUserIgnoreKey, kUserIgnoreDefault, userName,
                         NameMatches, userName, -1, &hasValue) != nullptr;
  if (!hasValue) {
    CLIENT_LOG(context, SL_DEBUG, "No %s list value for checking user %s", kUserIgnoreKey,
               userName);
    return false;
  }
  CLIENT_LOG(context, SL_DEBUG, "%s: user %s is %s type.", __func__, userName,
             found ? "non-blocking" : "blocking");
  return found;
}

int QMCGetAuditLevel(const vfw::Logger::Ptr& logger, const char* userName) {
  // The null context makes getAuditLevel build a temporary one for this call.
  return QMCGetAuditLevel(logger, userName, nullptr);
}

int QMCGetAuditLevel(const vfw::Logger::Ptr& logger, const char* userName, ClientContext* context) {
  int level = getAuditLevel(context, userName);
  // Any local answer but USE_SYSRIGHTS is final; only USE_SYSRIGHTS asks the directory client.
  if (level != USE_SYSRIGHTS) return level;
  // Library failures that throw, such as a file that is no library or one writable by others, end
  // here, and the answer stays USE_SYSRIGHTS.
  try {
    return DirectoryClientLevel(logger, userName);
  } catch (const std::exception& e) {
    VFW_LOG(logger, vfw::DEBUG,
            "Get audit level from kxclient failed for user. Throw an exception: %s", e.what());
  }
  return USE_SYSRIGHTS;
}
