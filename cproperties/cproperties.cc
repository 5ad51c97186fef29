// The properties object: the entry table of one loaded file, the typed
// getters over it, and the result cache that owns everything handed out.
//
// Locks: the entry lock guards the entries, the cache lock the cache; when
// both are held the entry lock is taken first. Both are plain mutexes, so
// expandEnvVariables, which takes the entry lock itself, runs outside it
// while a file is loaded. A value list needs no lock of its own: it is
// complete before the cache publishes it and only read afterwards.

#include "cproperties/cproperties.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "cproperties_internal.h"
#include "vqm/paths.h"

using cprop::equalsIgnoreCase;
using cprop::Frag;
using cprop::kTraceDebug;
using cprop::kTraceError;
using cprop::kTraceInfo;
using cprop::kTraceLock;
using cprop::kTraceTrace;
using cprop::kTraceWarning;
using cprop::Tracer;

// ---------------------------------------------------------------- ValueList

struct ValueList::Impl {
  // Each item is a sequence of strings whose first field is the value. getPropertyList items hold
  // name, value and intervalue, in that order.
  std::vector<Item> items;
};

ValueList::ValueList() : impl_(std::make_unique<Impl>()) {}
ValueList::~ValueList() = default;

size_t ValueList::count() const { return impl_->items.size(); }

const ValueList::Item* ValueList::first() const {
  return impl_->items.empty() ? nullptr : &impl_->items.front();
}

// A null item starts the walk at the first item. The std::less comparisons give a total order even
// for pointers into unrelated arrays, so any pointer outside this vector returns nullptr.
const ValueList::Item* ValueList::next(const Item* item) const {
  if (item == nullptr) return first();
  const auto& items = impl_->items;
  if (items.empty()) return nullptr;
  const Item* begin = items.data();
  const Item* end = begin + items.size();
  // An item of another list (or a stale pointer) has no successor here.
  if (std::less<const Item*>()(item, begin) || !std::less<const Item*>()(item, end)) return nullptr;
  const Item* n = item + 1;
  return n == end ? nullptr : n;
}

const ValueList::Item* ValueList::last() const {
  return impl_->items.empty() ? nullptr : &impl_->items.back();
}

// Returns field i of an item, or nullptr when i is out of range. For a getPropertyList item,
// get(item, 2) is the intervalue and get(item, 3) is nullptr.
const char* ValueList::get(const Item* item, int i) {
  if (item == nullptr || i < 0 || static_cast<size_t>(i) >= item->size()) return nullptr;
  return (*item)[static_cast<size_t>(i)].c_str();
}

// Takes only the first field of each item; an empty item contributes an empty string.
std::vector<std::string> ValueList::values() const {
  std::vector<std::string> out;
  out.reserve(impl_->items.size());
  for (const Item& item : impl_->items) out.push_back(item.empty() ? std::string() : item.front());
  return out;
}

// The comparison is exact and case-sensitive, and it looks only at each item's first field.
bool ValueList::contains(const char* s) const {
  if (s == nullptr) return false;
  for (const Item& item : impl_->items) {
    if (!item.empty() && item.front() == s) return true;
  }
  return false;
}

void ValueList::append(Item item) { impl_->items.push_back(std::move(item)); }

// Compares every field of every item in order; the cache uses this to share one copy of an equal
// unnamed list.
bool ValueList::equalItems(const ValueList& other) const {
  return this == &other || impl_->items == other.impl_->items;
}

// ---------------------------------------------------------------- object

namespace {

// Kset entries hold values read from the kset files. Only expansion and dump read them; the
// getters, size and the delete calls see property entries only.
enum : uint32_t { kKindKset = 0, kKindProperty = 1 };

// The intervalue is the text after reference expansion but before valueFromIntervalue decodes it.
// A key read with no value has both fields empty, and kset entries carry the same text in both.
struct Entry {
  uint32_t kind;
  std::string name;
  std::optional<std::string> intervalue;
  std::optional<std::string> value;
};

// Either a string (never named) or a list (named by its property for
// getValueList, unnamed for getPropertyList).
struct CacheRecord {
  std::optional<std::string> name;
  std::unique_ptr<std::string> str;
  std::unique_ptr<ValueList> list;
  // Deduplication hands one copy to several callers; it is freed when the
  // last of them releases it, so one caller's release cannot pull a result
  // from under another. A list a membership test parsed stays cached with
  // no handout at all.
  unsigned refs = 1;

  // The address handed to callers, which releaseValue matches against: the characters of a string,
  // or the list object itself.
  const void* ptr() const {
    return str ? static_cast<const void*>(str->c_str()) : static_cast<const void*>(list.get());
  }
};

void setCode(int* code, int value) {
  if (code != nullptr) *code = value;
}

// Folds secureOpen results into return codes. The four ownership and link checks all give -125,
// and any unlisted result gives -5.
int codeFromSecureOpen(int rc) {
  switch (rc) {
    case kSecureOpenOk: return 0;
    case kSecureOpenNoEntry: return -2;
    case kSecureOpenNotRootOwned:
    case kSecureOpenWorldWritable:
    case kSecureOpenSymlink:
    case kSecureOpenHardLinks: return -125;
    case kSecureOpenNoPermission: return -1;
    default: return -5;
  }
}

// Lock guard that reports to the trace at level LOCK.
class TracedLock {
 public:
  // Tracing happens after locking and before unlocking, so every traced lock message is emitted
  // while the mutex is held.
  TracedLock(std::mutex& mu, const Tracer& tracer, std::string_view op, bool freelist)
      : mu_(mu), tracer_(tracer), op_(op), freelist_(freelist) {
    mu_.lock();
    tracer_.write(kTraceLock, op_, {freelist_ ? "Take the freelist lock" : "Take the lock"});
  }
  ~TracedLock() {
    tracer_.write(kTraceLock, op_, {freelist_ ? "Release the freelist lock" : "Release the lock"});
    mu_.unlock();
  }
  TracedLock(const TracedLock&) = delete;
  TracedLock& operator=(const TracedLock&) = delete;

 private:
  std::mutex& mu_;
  const Tracer& tracer_;
  std::string_view op_;
  bool freelist_;
};

}  // namespace

struct CProperties2::Impl {
  explicit Impl(int ex) : expand(ex) {}

  // expand and loaded are atomics because they are read and written without either lock.
  std::atomic<int> expand;
  std::atomic<uint32_t> loaded{0};
  // store keeps names unique per kind, so the order only shows in getPropertyList, dump, and
  // writeBack's reversed walk.
  std::list<Entry> entries;      // newest first
  std::list<CacheRecord> cache;  // newest first
  mutable std::mutex entryLock;
  mutable std::mutex cacheLock;
  Tracer tracer;

  // Copying is deleted, so this return relies on guaranteed copy elision to build the guard in
  // place in the caller.
  TracedLock lockEntries(std::string_view op) const { return {entryLock, tracer, op, false}; }
  TracedLock lockCache(std::string_view op) const { return {cacheLock, tracer, op, true}; }

  // Entry lock held.
  Entry* find(uint32_t kind, std::string_view name) {
    for (Entry& e : entries) {
      if (e.kind == kind && equalsIgnoreCase(e.name, name)) return &e;
    }
    return nullptr;
  }
  // Replacing in place keeps an entry's position, so setting an existing name again does not move
  // it to the front.
  void store(uint32_t kind, std::string name, std::optional<std::string> inter,
             std::optional<std::string> value) {
    if (Entry* e = find(kind, name)) {
      e->intervalue = std::move(inter);
      e->value = std::move(value);
      return;
    }
    entries.push_front(Entry{kind, std::move(name), std::move(inter), std::move(value)});
  }

  // Takes the cache lock.
  const char* cacheString(std::string s, std::string_view op) {
    auto lock = lockCache(op);
    for (CacheRecord& r : cache) {
      if (r.str && *r.str == s) {
        ++r.refs;
        return r.str->c_str();
      }
    }
    CacheRecord rec{std::nullopt, std::make_unique<std::string>(std::move(s)), nullptr};
    cache.push_front(std::move(rec));
    return cache.front().str->c_str();
  }
  // Named lists are added only under the entry lock, after cachedList
  // found none of that name, so a named list never meets an equal one;
  // unnamed lists (getPropertyList) share an equal cached copy.
  const ValueList* cachedList(std::string_view name, std::string_view op) {
    auto lock = lockCache(op);
    for (CacheRecord& r : cache) {
      if (r.list && r.name && equalsIgnoreCase(*r.name, name)) {
        ++r.refs;
        return r.list.get();
      }
    }
    return nullptr;
  }
  // Only an unnamed list is compared with cached ones. A named list is always added as a new
  // record, which the entry lock held by valueList makes unique per name.
  const ValueList* cacheList(std::unique_ptr<ValueList> list, std::optional<std::string> name,
                             std::string_view op) {
    auto lock = lockCache(op);
    if (!name) {
      for (CacheRecord& r : cache) {
        if (r.list && !r.name && r.list->equalItems(*list)) {
          ++r.refs;
          return r.list.get();
        }
      }
    }
    CacheRecord rec{std::move(name), nullptr, std::move(list)};
    cache.push_front(std::move(rec));
    return cache.front().list.get();
  }
  // Gives back one handout of a cached list but keeps the list cached even
  // when that was the last one, for the next lookup of its name.
  void handBack(const ValueList* list, std::string_view op) {
    auto lock = lockCache(op);
    for (CacheRecord& r : cache) {
      if (r.list.get() == list) {
        // refs never drops below zero, and a list at zero stays cached until releaseValue or a
        // reload removes it.
        if (r.refs > 0) --r.refs;
        return;
      }
    }
  }
  // Both locks held.
  void clearAll() {
    entries.clear();
    cache.clear();
  }

  // Returns a copy, so the caller can use it after the entry lock is released. A key with no value
  // looks the same as a missing key.
  std::optional<std::string> valueOf(std::string_view name, std::string_view op) {
    auto lock = lockEntries(op);
    const Entry* e = find(kKindProperty, name);
    if (e == nullptr) return std::nullopt;
    return e->value;
  }

  // getValueList's lookup; the list returned counts as one handout.
  const ValueList* valueList(const char* name, const char* def, int* code);

  void enter(std::string_view op, const char* arg) const {
    tracer.write(kTraceTrace, op, {" Enter arg: ", arg});
  }
  void leave(std::string_view op, Frag result) const {
    tracer.write(kTraceTrace, op, {" Return: ", result});
  }
};

// The second creation flag is accepted for callers that pass one and has
// no effect.
CProperties2::CProperties2(int expand, int /*spare*/) : impl_(std::make_unique<Impl>(expand)) {}

CProperties2::~CProperties2() { magic_ = 0; }

// ---------------------------------------------------------------- loading

int CProperties2::loadFromFile(const char* path, int expand) {
  // An invalid object gives -5, and a missing or empty path gives -2, before anything is traced.
  if (!valid()) return -5;
  if (path == nullptr || *path == '\0') return -2;
  constexpr std::string_view op = "loadFromFile";
  impl_->enter(op, path);
  // Both locks are taken, entry lock first as everywhere else, so that no getter sees entries and
  // cache half cleared.
  if (impl_->loaded.load() != 0) {
    // Everything handed out before becomes invalid here, as documented.
    auto entryLock = impl_->lockEntries(op);
    auto cacheLock = impl_->lockCache(op);
    impl_->clearAll();
    impl_->loaded = 0;
  }
  impl_->expand = expand;
  FILE* raw = nullptr;
  // The main file's ownership is its caller's business: every check waived.
  const int rc = secureOpen(path, kSecureCheckNone, &raw);
  cprop::UniqueFile file(raw);
  // The secureOpen result is mapped to a return code, so a missing file returns -2.
  if (rc != kSecureOpenOk) {
    const int code = codeFromSecureOpen(rc);
    impl_->tracer.write(kTraceError, op,
                        {"Cannot open config file: ", path, " code ", std::to_string(code)});
    return code;
  }
  const int code = loadFromStream(file.get(), expand);
  impl_->leave(op, std::to_string(code));
  return code;
}

int CProperties2::loadFromStream(FILE* stream, int expand) {
  if (!valid() || stream == nullptr) return -22;
  constexpr std::string_view op = "loadFromStream";
  Impl& d = *impl_;
  d.enter(op, nullptr);
  // isLoaded reports 0 while the load runs.
  d.loaded = 0;
  d.expand = expand;
  int code = 0;
  try {
    size_t n = 0;
    // The kset files are read before any stream line, so values in the stream can refer to them
    // during expansion. A reported problem is only traced, and the value read is still stored.
    const cprop::KsetFile* files = cprop::ksetFiles(&n);
    for (size_t i = 0; i < n; ++i) {
      std::string problem;
      std::string value = cprop::readKsetFile(files[i].path, files[i].zone, &problem);
      if (!problem.empty()) d.tracer.write(kTraceWarning, op, {problem});
      // The lock is held only for the store, not across the file read.
      auto lock = d.lockEntries(op);
      d.store(kKindKset, files[i].name, value, value);
    }
  } catch (const std::bad_alloc&) {
    d.tracer.write(kTraceError, op, {"Error to allocate memory."});
  }

  std::string line;
  for (;;) {
    cprop::LineStatus st;
    try {
      st = cprop::getLine(stream, line, true);
    } catch (const std::bad_alloc&) {
      d.tracer.write(kTraceError, op, {"Memory allocation error."});
      // Entries read so far are kept, and loaded is still set to 1 below, so a caller must check
      // the returned code rather than isLoaded.
      code = -12;
      break;
    }
    if (st == cprop::LineStatus::kEof) break;
    if (st == cprop::LineStatus::kError) {
      d.tracer.write(kTraceError, "getLine", {"Error to read line from file"});
      d.tracer.write(kTraceError, op, {"Fail to read line from config file."});
      code = -5;
      break;
    }
    try {
      auto setting = cprop::loadSetting(line);
      if (!setting) continue;
      // A key with no value is stored with both texts empty, so getters treat it as unset and
      // return their default.
      if (!setting->value) {
        auto lock = d.lockEntries(op);
        d.store(kKindProperty, std::move(setting->key), std::nullopt, std::nullopt);
        continue;
      }
      std::string inter = std::move(*setting->value);
      // Expansion runs without the entry lock, which expandEnvVariables takes itself. A reference
      // can only see properties stored by earlier lines, and a line whose expansion fails is
      // dropped.
      if (expandEnvVariables(inter) != 0) continue;  // traced there
      std::string value = cprop::valueFromIntervalue(inter);
      auto lock = d.lockEntries(op);
      // A key that appears again replaces the earlier line's texts.
      d.store(kKindProperty, std::move(setting->key), std::move(inter), std::move(value));
    } catch (const std::bad_alloc&) {
      d.tracer.write(kTraceError, op, {"Memory allocation error."});
    }
  }
  d.loaded = 1;
  d.leave(op, std::to_string(code));
  return code;
}

bool CProperties2::reload(const char* path, int* code) {
  if (!valid()) {
    setCode(code, -22);
    return false;
  }
  // The reload keeps the expansion mode of the last load.
  const int rc = loadFromFile(path, impl_->expand.load());
  setCode(code, rc);
  return rc == 0;
}

// With expansion on, a reference resolves to the first non-empty value among a kset entry, the
// environment and an earlier property, else to an empty string. With HOME set and no kset entry of
// that name, it resolves to getenv("HOME").
int CProperties2::expandEnvVariables(std::string& text) {
  if (!valid()) return -22;
  constexpr std::string_view op = "expandEnvVariables";
  Impl& d = *impl_;
  try {
    if (d.expand.load() == 0) {
      text = cprop::expandReferences(text, false, [](std::string_view) { return std::string(); });
      return 0;
    }
    auto lock = d.lockEntries(op);
    text = cprop::expandReferences(text, true, [&d](std::string_view name) -> std::string {
      if (const Entry* k = d.find(kKindKset, name);
          k != nullptr && k->value && !k->value->empty()) {
        return *k->value;
      }
      // The environment is case-sensitive; the tables are not.
      if (const char* env = getenv(std::string(name).c_str()); env != nullptr && *env != '\0')
        return env;
      // A property defined earlier: its intervalue keeps the escapes that
      // the referring value is decoded with once more.
      if (const Entry* p = d.find(kKindProperty, name); p != nullptr) {
        if (p->intervalue && !p->intervalue->empty()) return *p->intervalue;
        if (p->value && !p->value->empty()) return *p->value;
      }
      return std::string();
    });
    return 0;
  } catch (const std::bad_alloc&) {
    // text is assigned only when expandReferences succeeds, so after -12 it still holds its input.
    d.tracer.write(kTraceError, op,
                   {"Memory allocation failure. At following line in config file: ", text});
    return -12;
  }
}

// ---------------------------------------------------------------- getters

const char* CProperties2::getPropertyWithDefault(const char* name, const char* def, int* code) {
  setCode(code, 0);
  if (!valid() || name == nullptr) {
    setCode(code, -22);
    return nullptr;
  }
  constexpr std::string_view op = "getPropertyWithDefault";
  Impl& d = *impl_;
  d.enter(op, name);
  try {
    std::optional<std::string> v = d.valueOf(name, op);
    if (!v) {
      if (def == nullptr) {
        d.leave(op, nullptr);
        return nullptr;
      }
      // The default is copied into the cache too, so every pointer returned comes from the cache
      // and is given back with releaseValue.
      v = def;
    }
    const char* r = d.cacheString(std::move(*v), op);
    d.leave(op, r);
    return r;
  } catch (const std::bad_alloc&) {
    d.tracer.write(kTraceError, op, {"Memory allocation error."});
    setCode(code, -12);
    return nullptr;
  }
}

const char* CProperties2::getProperty(const char* name, int* code) {
  return getPropertyWithDefault(name, nullptr, code);
}

int CProperties2::getInt(const char* name, int def, int* code) {
  setCode(code, 0);
  if (!valid() || name == nullptr) {
    setCode(code, -22);
    return def;
  }
  try {
    const auto v = impl_->valueOf(name, "getInt");
    // Empty text gives def, but non-numeric text such as "abc" gives strtol's 0, not def.
    if (!v || v->empty()) return def;
    const long n = strtol(v->c_str(), nullptr, 10);
    // Out-of-range text clamps like strtol does, not wraps.
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
  } catch (const std::bad_alloc&) {
    setCode(code, -12);
    return def;
  }
}

unsigned CProperties2::getUInt(const char* name, unsigned def, int* code) {
  setCode(code, 0);
  if (!valid() || name == nullptr) {
    setCode(code, -22);
    return def;
  }
  try {
    const auto v = impl_->valueOf(name, "getUInt");
    if (!v || v->empty()) return def;
    // Base 0 accepts prefixes, so "0x10" gives 16 and "010" gives 8. strtoul negates "-1" to
    // ULONG_MAX, which is then clamped to UINT_MAX.
    const unsigned long n = strtoul(v->c_str(), nullptr, 0);
    return n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n);
  } catch (const std::bad_alloc&) {
    setCode(code, -12);
    return def;
  }
}

bool CProperties2::getBool(const char* name, bool def, int* code) {
  setCode(code, 0);
  if (!valid() || name == nullptr) {
    setCode(code, -22);
    return def;
  }
  try {
    const auto v = impl_->valueOf(name, "getBool");
    if (!v) return def;
    // Matching ignores case. Any other text, the empty string included, returns def.
    for (const char* t : {"true", "yes", "1"}) {
      if (equalsIgnoreCase(*v, t)) return true;
    }
    for (const char* f : {"false", "no", "0"}) {
      if (equalsIgnoreCase(*v, f)) return false;
    }
    return def;
  } catch (const std::bad_alloc&) {
    setCode(code, -12);
    return def;
  }
}

int CProperties2::getTime(const char* name, char unit, int def, int* code) {
  setCode(code, 0);
  if (!valid() || name == nullptr) {
    setCode(code, -22);
    // Even on bad arguments, def goes through computeTime with the same unit, so the result is
    // converted as on success.
    return cprop::computeTime(std::nullopt, unit, def).seconds;
  }
  constexpr std::string_view op = "getTime";
  try {
    const auto v = impl_->valueOf(name, op);
    const cprop::TimeResult r = cprop::computeTime(v, unit, def);
    switch (r.note) {
      case cprop::TimeResult::Note::kNone: break;
      case cprop::TimeResult::Note::kBadUnit:
        impl_->tracer.write(
            kTraceWarning, op,
            {"Bad unit specification in property file: ", std::string_view(&r.badUnit, 1)});
        break;
      case cprop::TimeResult::Note::kNegative:
        impl_->tracer.write(kTraceWarning, op,
                            {"Negative time specification in property file for ", name,
                             " is ignored.  Using default."});
        break;
    }
    // The code comes from computeTime and is set after any warning has been traced.
    setCode(code, r.code);
    return r.seconds;
  } catch (const std::bad_alloc&) {
    setCode(code, -12);
    return cprop::computeTime(std::nullopt, unit, def).seconds;
  }
}

// ---------------------------------------------------------------- lists

const ValueList* CProperties2::getValueList(const char* name, const char* def, int* code) {
  setCode(code, 0);
  if (!valid() || name == nullptr) {
    setCode(code, -22);
    return nullptr;
  }
  return impl_->valueList(name, def, code);
}

const ValueList* CProperties2::Impl::valueList(const char* name, const char* def, int* code) {
  constexpr std::string_view op = "getValueList";
  Impl& d = *this;
  d.enter(op, name);
  try {
    // The entry lock is held across the cache lookup and the creation, taken before the cache
    // lock, so the entry-then-cache order holds here too.
    auto lock = d.lockEntries(op);
    // A hit is returned as parsed earlier. setProperty, deleteProperty and delPropertySet leave
    // the cache untouched, so it keeps the old items until releaseValue drops the list or a reload
    // clears it.
    if (const ValueList* cached = d.cachedList(name, op)) return cached;

    // Caches the items under the property's name; no items is no list.
    auto cacheItems = [&d, name, op](std::vector<std::string> items) -> const ValueList* {
      // An empty split returns nullptr with the code still 0.
      if (items.empty()) return nullptr;
      auto list = std::make_unique<ValueList>();
      for (auto& item : items) list->append(ValueList::Item{std::move(item)});
      return d.cacheList(std::move(list), std::string(name), op);
    };

    // The property's text first; when it names a list file that cannot be
    // used, the default text is tried the same way. Two candidates at most,
    // and a list file's items are never read as "file:" references, so no
    // chain of references can recurse.
    std::vector<std::optional<std::string>> sources;
    const Entry* e = d.find(kKindProperty, name);
    // The intervalue is used, not the value, so list parsing sees the escapes. A key with no value
    // adds no candidate, leaving the default as the only one.
    if (e != nullptr && e->intervalue) sources.emplace_back(*e->intervalue);
    sources.emplace_back(def == nullptr ? std::nullopt : std::optional<std::string>(def));

    for (const auto& source : sources) {
      // An empty or absent candidate ends the search. A property defined as empty returns nullptr
      // without trying the default.
      if (!source || source->empty()) {
        d.tracer.write(kTraceDebug, op, {name, " is not defined"});
        return nullptr;
      }
      const auto path = cprop::listFilePath(*source);
      // Text that listFilePath does not take as a file reference is split inline.
      if (!path) return cacheItems(cprop::splitListText(*source));
      const std::string pathText(*path);
      FILE* raw = nullptr;
      // List files get every check, unlike the main file.
      const int rc = secureOpen(pathText.c_str(), kSecureCheckAll, &raw);
      cprop::UniqueFile file(raw);
      if (rc == kSecureOpenOk) {
        std::vector<std::string> items;
        try {
          if (cprop::readListFile(file.get(), items) == cprop::LineStatus::kError) {
            d.tracer.write(kTraceError, op, {"Error to read line from file"});
            setCode(code, -5);
            // A read error moves on to the default candidate.
            continue;
          }
        } catch (const std::bad_alloc&) {
          d.tracer.write(kTraceError, op, {"Memory allocation error."});
          setCode(code, -12);
          return nullptr;
        }
        return cacheItems(std::move(items));
      }
      // Any open failure sets its code, traces a reason and falls through to the next candidate.
      setCode(code, codeFromSecureOpen(rc));
      switch (rc) {
        case kSecureOpenNoEntry:
          d.tracer.write(kTraceError, op, {"Config file does not exist: ", pathText});
          break;
        case kSecureOpenNotRootOwned:
          d.tracer.write(kTraceError, op,
                         {"Config file [", pathText,
                          "]is not owned by root. Skip reading config file for property ", name,
                          ". Please change its owner to root to enhance security."});
          break;
        case kSecureOpenWorldWritable:
          d.tracer.write(kTraceError, op,
                         {"Config file [", pathText,
                          "] is world writable. Skip reading config file for property ", name,
                          ". Please ensure the file is not world writable to enhance security."});
          break;
        case kSecureOpenNoPermission:
          d.tracer.write(kTraceError, op,
                         {"No permission to access config file [", pathText,
                          "]. Skip reading config file for property ", name,
                          ". Please ensure the file is accessible."});
          break;
        case kSecureOpenSymlink:
          d.tracer.write(
              kTraceError, op,
              {"Config file [", pathText, "] is symlink. Skip reading config file for property ",
               name, ". Please ensure the file is not symlink"});
          break;
        case kSecureOpenHardLinks:
          d.tracer.write(kTraceError, op,
                         {"Config file [", pathText,
                          "] has more than one hardlinks. Skip reading config file for property ",
                          name, ". Please ensure the file has only one hardlink"});
          break;
        default:
          d.tracer.write(
              kTraceError, op,
              {"Cannot open config file [", pathText,
               "] due to unknown error. Skip reading config file for property ", name, "."});
          break;
      }
    }
    return nullptr;
  } catch (const std::bad_alloc&) {
    d.tracer.write(kTraceError, op, {"Memory allocation error."});
    setCode(code, -12);
    return nullptr;
  }
}

bool CProperties2::isStringInPropertyList(const char* name, const char* str, const char* def,
                                          int* code) {
  setCode(code, 0);
  if (str == nullptr) {
    setCode(code, -22);
    return false;
  }
  // Without a usable object or name, only the default text is searched, directly and without the
  // cache.
  if (!valid() || name == nullptr) return def != nullptr && cprop::defaultTextContains(def, str);
  const ValueList* list = impl_->valueList(name, def, code);
  // valueList has already tried the default, so no list means false.
  if (list == nullptr) return false;
  // The handout keeps the list alive while it is searched (another holder
  // may release it meanwhile); giving it back afterwards leaves the cache
  // as this test found it, so it never blocks a holder's release from
  // freeing the list, and the next test of the name is still parse-free.
  const bool found = list->contains(str);
  impl_->handBack(list, "isStringInPropertyList");
  return found;
}

bool isStringInPropertyList(CProperties2* props, const char* name, const char* str, const char* def,
                            int* code) {
  setCode(code, 0);
  if (str == nullptr) {
    setCode(code, -22);
    return false;
  }
  // A null object is accepted here and treated like an invalid one.
  if (props == nullptr || !props->valid())
    return def != nullptr && cprop::defaultTextContains(def, str);
  return props->isStringInPropertyList(name, str, def, code);
}

// Matching is case-sensitive, and a name must be longer than the prefix: "db." selects "db.host"
// but not "db." itself. A null prefix selects every property, newest first.
const ValueList* CProperties2::getPropertyList(const char* prefix, int* code) {
  setCode(code, 0);
  if (!valid()) {
    setCode(code, -22);
    return nullptr;
  }
  constexpr std::string_view op = "getPropertyList";
  Impl& d = *impl_;
  try {
    auto lock = d.lockEntries(op);
    auto list = std::make_unique<ValueList>();
    const std::string_view pre = prefix == nullptr ? std::string_view() : std::string_view(prefix);
    for (const Entry& e : d.entries) {
      if (e.kind != kKindProperty) continue;
      if (prefix != nullptr &&
          !(e.name.size() > pre.size() && std::string_view(e.name).substr(0, pre.size()) == pre)) {
        continue;
      }
      list->append(ValueList::Item{e.name, e.value.value_or(std::string()),
                                   e.intervalue.value_or(std::string())});
    }
    // The snapshot is unnamed, so an equal snapshot already cached is shared and its refs are
    // raised.
    return d.cacheList(std::move(list), std::nullopt, op);
  } catch (const std::bad_alloc&) {
    d.tracer.write(kTraceError, op, {"Memory allocation failed in creating property list."});
    setCode(code, -12);
    return nullptr;
  }
}

// ---------------------------------------------------------------- state

uint32_t CProperties2::isLoaded() const { return valid() ? impl_->loaded.load() : 0; }

size_t CProperties2::size() const {
  if (!valid()) return 0;
  auto lock = impl_->lockEntries("size");
  size_t n = 0;
  // Kset entries are not counted.
  for (const Entry& e : impl_->entries) n += (e.kind == kKindProperty) ? 1 : 0;
  return n;
}

// A pointer not found in the cache is ignored. Once a record is erased, every copy handed out for
// it is invalid.
void CProperties2::releaseValue(const void* p) {
  if (!valid() || p == nullptr) return;
  auto lock = impl_->lockCache("releaseValue");
  auto& cache = impl_->cache;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->ptr() == p) {
      // No handout left (a list only membership tests used): just drop it.
      if (it->refs <= 1)
        cache.erase(it);
      else
        --it->refs;
      return;
    }
  }
}

// The text is stored as both value and intervalue, with no expansion or decoding. An empty name
// gives -5, and null arguments give -22.
int CProperties2::setProperty(const char* name, const char* value) {
  if (!valid() || name == nullptr || value == nullptr) return -22;
  if (*name == '\0') return -5;
  try {
    auto lock = impl_->lockEntries("setProperty");
    impl_->store(kKindProperty, name, std::string(value), std::string(value));
    return 0;
  } catch (const std::bad_alloc&) {
    impl_->tracer.write(kTraceError, "setProperty", {"Memory allocation error."});
    return -12;
  }
}

// Only the intervalue changes, so getters still return the old value, while list parsing, later
// expansions and the written text use the new text. A missing name gives -2.
int CProperties2::setPropertyInternal(const char* name, const char* text) {
  if (!valid() || name == nullptr || text == nullptr) return -22;
  try {
    auto lock = impl_->lockEntries("setPropertyInternal");
    Entry* e = impl_->find(kKindProperty, name);
    if (e == nullptr) return -2;
    e->intervalue = text;
    return 0;
  } catch (const std::bad_alloc&) {
    impl_->tracer.write(kTraceError, "setPropertyInternal", {"Memory allocation error."});
    return -12;
  }
}

// Names are unique per kind, so the first case-insensitive match is the only one. Cached lists are
// left as they are.
bool CProperties2::deleteProperty(const char* name, int* code) {
  setCode(code, 0);
  if (!valid() || name == nullptr) {
    setCode(code, -22);
    return false;
  }
  auto lock = impl_->lockEntries("deleteProperty");
  auto& entries = impl_->entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->kind == kKindProperty && equalsIgnoreCase(it->name, name)) {
      entries.erase(it);
      return true;
    }
  }
  return false;
}

// Unlike getPropertyList, this prefix match ignores case and also matches a name equal to the
// prefix. Returns true if anything was removed.
bool CProperties2::delPropertySet(const char* prefix, int* code) {
  setCode(code, 0);
  if (!valid() || prefix == nullptr) {
    setCode(code, -22);
    return false;
  }
  auto lock = impl_->lockEntries("delPropertySet");
  const size_t before = impl_->entries.size();
  impl_->entries.remove_if([prefix](const Entry& e) {
    return e.kind == kKindProperty && cprop::startsWithIgnoreCase(e.name, prefix);
  });
  return impl_->entries.size() != before;
}

void CProperties2::dump(FILE* stream) {
  if (!valid()) return;
  constexpr std::string_view op = "dump";
  auto lock = impl_->lockEntries(op);
  for (const Entry& e : impl_->entries) {
    const char* type = e.kind == kKindProperty ? "PROPERTIES" : "KSET";
    const char* value = e.value ? e.value->c_str() : "null";
    const char* inter = e.intervalue ? e.intervalue->c_str() : "null";
    // A null stream sends each entry to the trace at INFO instead.
    if (stream != nullptr) {
      fprintf(stream, "TYPE: %s NAME: %s VALUE: %s INTERVALUE: %s\n", type, e.name.c_str(), value,
              inter);
    } else {
      impl_->tracer.write(
          kTraceInfo, op,
          {"TYPE: ", type, " NAME: ", e.name, " VALUE: ", e.value ? Frag(*e.value) : Frag(nullptr),
           " INTERVALUE: ", e.intervalue ? Frag(*e.intervalue) : Frag(nullptr)});
    }
  }
}

// ---------------------------------------------------------------- writing

int CProperties2::unExpandEnvVariables(std::string& text) {
  if (!valid()) return -22;
  // With expansion on, the text is returned unchanged.
  if (impl_->expand.load() != 0) return 0;
  try {
    text = cprop::unexpandReferences(text);
    return 0;
  } catch (const std::bad_alloc&) {
    impl_->tracer.write(kTraceError, "unExpandEnvVariables", {"Memory allocation error."});
    return -12;
  }
}

// listToText joins the first fields according to mode. The string is cached and must be given back
// with releaseValue.
const char* CProperties2::valueListToString(const ValueList* list, int mode, int* code) {
  setCode(code, 0);
  if (!valid() || list == nullptr) {
    setCode(code, -22);
    return nullptr;
  }
  constexpr std::string_view op = "valueListToString";
  try {
    return impl_->cacheString(cprop::listToText(list->values(), mode), op);
  } catch (const std::bad_alloc&) {
    impl_->tracer.write(kTraceError, op, {"Memory allocation error."});
    setCode(code, -12);
    return nullptr;
  }
}

int CProperties2::setValueList(const char* name, const ValueList* list, int mode) {
  if (!valid() || name == nullptr) return -22;
  // A null list is accepted and changes nothing.
  if (list == nullptr) return 0;
  try {
    std::string text = cprop::listToText(list->values(), mode);
    // An object that keeps references marked must hold this text marked
    // too, or writing it back would undo a marking it never had.
    if (impl_->expand.load() == 0) {
      if (const int rc = expandEnvVariables(text); rc != 0) return rc;
    }
    return setProperty(name, text.c_str());
  } catch (const std::bad_alloc&) {
    impl_->tracer.write(kTraceError, "setValueList", {"Memory allocation error."});
    return -12;
  }
}

// The intervalue is copied under the lock and converted after it is released. A key with no value
// returns true with an empty string, and a missing key returns false with the code still 0.
bool CProperties2::getWrittenText(const char* name, std::string* out, int* code) {
  setCode(code, 0);
  if (!valid() || name == nullptr || out == nullptr) {
    setCode(code, -22);
    return false;
  }
  try {
    std::optional<std::string> inter;
    {
      auto lock = impl_->lockEntries("getWrittenText");
      const Entry* e = impl_->find(kKindProperty, name);
      if (e == nullptr) return false;
      inter = e->intervalue;
    }
    *out = inter ? cprop::writtenValue(*inter, impl_->expand.load() == 0) : std::string();
    return true;
  } catch (const std::bad_alloc&) {
    setCode(code, -12);
    return false;
  }
}

int CProperties2::writeBack(cprop::ConfigWriter& writer, const std::string& current,
                            std::string* message) {
  constexpr std::string_view op = "saveProperty";
  std::vector<cprop::SaveEntry> entries;
  {
    // The entries are copied out under the lock, so building the text runs without holding it.
    auto lock = impl_->lockEntries(op);
    // Oldest first, so that new properties are appended in the order they
    // were set.
    for (auto it = impl_->entries.rbegin(); it != impl_->entries.rend(); ++it) {
      if (it->kind == kKindProperty)
        entries.push_back(cprop::SaveEntry{it->name, it->value, it->intervalue});
    }
  }
  // Processed as at load time; expandEnvVariables takes the entry lock
  // itself, so it runs outside it.
  auto loadValue = [this](std::string raw) -> std::optional<std::string> {
    if (expandEnvVariables(raw) != 0) return std::nullopt;
    return cprop::valueFromIntervalue(raw);
  };
  std::string text;
  cprop::SaveOutcome o =
      cprop::buildSavedText(current, entries, impl_->expand.load() == 0, loadValue, &text);
  // Replace runs only when the text was built, so a failed build writes nothing.
  if (o.ok()) o = writer.Replace(text);
  if (!o.ok()) {
    impl_->tracer.write(kTraceError, op, {o.message});
    if (message != nullptr) *message = o.message;
  }
  return o.code;
}

int CProperties2::saveProperty(const char* path) {
  if (!valid()) return -22;
  // A null path saves to the default configuration file, and an empty path gives -22.
  const std::string target = path == nullptr ? vqm::paths::kConfigFile : path;
  if (target.empty()) return -22;
  constexpr std::string_view op = "saveProperty";
  impl_->enter(op, target.c_str());
  try {
    std::unique_ptr<cprop::ConfigWriter> writer;
    cprop::SaveOutcome o = cprop::ConfigWriter::Begin(target, &writer);
    std::string current;
    if (o.ok()) o = writer->ReadCurrent(&current);
    int rc = o.code;
    if (!o.ok())
      impl_->tracer.write(kTraceError, op, {o.message});
    else
      rc = writeBack(*writer, current, nullptr);
    if (writer) impl_->tracer.write(kTraceTrace, op, {"Remove lock file ", target, ".lock"});
    // The writer is destroyed here, before the leave trace and the return.
    writer.reset();
    impl_->leave(op, std::to_string(rc));
    // The callers of this operation know two failures: unsafe, and not done.
    return rc == 0 || rc == -125 ? rc : -22;
  } catch (const std::bad_alloc&) {
    impl_->tracer.write(kTraceError, op, {"Memory allocation error."});
    return -22;
  }
}

// Opens the file with a writer, reads its current text, loads that text into a fresh object with
// expansion off, applies change and writes the result back. A non-zero return from change stops
// before anything is written, and its code is returned.
int updatePropertyFile(const char* path, const std::function<int(CProperties2&)>& change,
                       std::string* error) {
  std::string ignored;
  std::string& message = error != nullptr ? *error : ignored;
  message.clear();
  if (path == nullptr || *path == '\0' || !change) {
    message = "No configuration file named";
    return -22;
  }
  try {
    std::unique_ptr<cprop::ConfigWriter> writer;
    cprop::SaveOutcome o = cprop::ConfigWriter::Begin(path, &writer);
    std::string current;
    if (o.ok()) o = writer->ReadCurrent(&current);
    if (!o.ok()) {
      message = o.message;
      return o.code;
    }
    // Loaded from the very text that is then rewritten, under the same
    // lock: what another writer saved before is seen and kept.
    CProperties2Ptr props;
    if (const int rc = newProps(&props, 0, 0); rc != 0) {
      message = "Error to allocate memory.";
      return rc;
    }
    // An empty file is read through an empty temporary file rather than a memory stream.
    cprop::UniqueFile stream(current.empty() ? tmpfile()
                                             : fmemopen(current.data(), current.size(), "r"));
    if (!stream || props->loadFromStream(stream.get(), 0) != 0) {
      message = "Unable to read config file " + std::string(path);
      return -5;
    }
    // The stream is closed before change runs, so change sees only the loaded entries.
    stream.reset();
    if (const int rc = change(*props); rc != 0) {
      message = "The change was refused (" + std::to_string(rc) + ")";
      return rc;
    }
    return props->writeBack(*writer, current, &message);
  } catch (const std::bad_alloc&) {
    message = "Memory allocation error.";
    return -12;
  }
}

// ---------------------------------------------------------------- creation

int newProps(CProperties2Ptr* out, int expand, int spare) {
  // A null out gives -5. On success *out owns the new object.
  if (out == nullptr) return -5;
  try {
    *out = std::make_unique<CProperties2>(expand, spare);
    return 0;
  } catch (const std::bad_alloc&) {
    Tracer().write(kTraceError, "newProps", {"Error to allocate memory."});
    return -12;
  }
}

int newPropsFromFile(CProperties2Ptr* out, const char* path, int expand, int spare) {
  if (out == nullptr) return -5;
  if (path == nullptr || *path == '\0') return -2;
  if (const int rc = newProps(out, expand, spare); rc != 0) return rc;
  const int rc = (*out)->loadFromFile(path, expand);
  // On a load failure, *out still holds the object and the caller owns it.
  if (rc != 0)
    (*out)->impl_->tracer.write(kTraceError, "newPropsFromFile",
                                {"Error in opening config file: ", path});
  return rc;
}

int newPropsFromStream(CProperties2Ptr* out, FILE* stream, int expand, int spare) {
  if (out == nullptr) return -5;
  if (const int rc = newProps(out, expand, spare); rc != 0) return rc;
  // A null stream reaches loadFromStream, which returns -22 and leaves the new object in *out.
  const int rc = (*out)->loadFromStream(stream, expand);
  if (rc != 0) {
    (*out)->impl_->tracer.write(kTraceError, "newPropsFromStream",
                                {"Error in opening config file from stream."});
  }
  return rc;
}

// Takes ownership of a raw pointer and destroys it on return, so props must not be owned
// elsewhere. An invalid object returns -22 and is not deleted.
int deleteProps(CProperties2* props) {
  if (props == nullptr || !props->valid()) return -22;
  CProperties2Ptr owner(props);
  return 0;
}
