// Property-file library: parses "key value" configuration files into an
// in-memory table and answers typed queries with caller-supplied defaults.
//
// Every string or list a getter returns is owned by the object (kept in its
// result cache) and stays valid until releaseValue() for that pointer, the
// next load/reload, or destruction. Callers never free results.
//
// Results are 0 or a negative errno value: -22 bad object or argument,
// -12 no memory, -2 not found, -1 permission denied, -125 refused for
// security (ownership/permission checks), -5 other. Every `code` out
// parameter is optional (may be null).
//
// Objects are safe to share between threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CProperties2;
namespace cprop {
class ConfigWriter;
}

// An ordered list of items; each item holds one string (value lists) or
// three (name, value, intervalue: getPropertyList).
class ValueList {
 public:
  using Item = std::vector<std::string>;

  ValueList();
  ~ValueList();
  ValueList(const ValueList&) = delete;
  ValueList& operator=(const ValueList&) = delete;

  size_t count() const;
  // Item navigation; null past the end. first() == next(nullptr).
  const Item* first() const;
  const Item* next(const Item* item) const;
  const Item* last() const;
  // The i-th string of an item, null when i is outside the item.
  static const char* get(const Item* item, int i);

  // Convenience for callers that want plain values (first string of each item).
  std::vector<std::string> values() const;
  // True when the first string of some item equals `s` exactly.
  bool contains(const char* s) const;

  // Used by the library while building a list.
  void append(Item item);
  bool equalItems(const ValueList& other) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Result codes of secureOpen (0 = success).
enum SecureOpenCode : int {
  kSecureOpenOk = 0,
  kSecureOpenNoEntry = 1,
  kSecureOpenNotRootOwned = 2,
  kSecureOpenWorldWritable = 3,
  kSecureOpenNoPermission = 4,
  kSecureOpenSymlink = 5,
  kSecureOpenHardLinks = 6,
  kSecureOpenInvalid = 7,
  kSecureOpenExists = 8,
  kSecureOpenNotRegular = 9,
  kSecureOpenAgain = 10,
  kSecureOpenOther = 11,
};

// Which checks secureOpen applies (bit set; kSecureCheckAll for list files).
enum SecureOpenChecks : unsigned {
  kSecureCheckNone = 0,
  kSecureCheckSymlink = 1u << 0,
  kSecureCheckHardLinks = 1u << 1,
  kSecureCheckWorldWritable = 1u << 2,
  kSecureCheckOwner = 1u << 3,
  kSecureCheckAll = 0xFu,
};

// Opens `path` read-only (O_NONBLOCK, O_CLOEXEC) and verifies the descriptor
// is a regular file that is the same object as `path`, then applies `checks`.
// On success *out owns the stream (close with fclose); on failure *out is null.
int secureOpen(const char* path, unsigned checks, FILE** out);

class CProperties2 {
 public:
  static constexpr uint32_t kMagic = 967292994u;  // 0x39A7B842

  CProperties2(int expand, int spare);
  ~CProperties2();
  CProperties2(const CProperties2&) = delete;
  CProperties2& operator=(const CProperties2&) = delete;

  // Loading. loadFromFile frees every earlier entry and cached result first.
  int loadFromFile(const char* path, int expand);
  int loadFromStream(FILE* stream, int expand);
  bool reload(const char* path, int* code);

  // Scalar getters. A missing property (or, for the numeric ones, an empty
  // value) yields the default with code 0.
  const char* getPropertyWithDefault(const char* name, const char* def, int* code);
  const char* getProperty(const char* name, int* code);
  int getInt(const char* name, int def, int* code);
  unsigned getUInt(const char* name, unsigned def, int* code);
  bool getBool(const char* name, bool def, int* code);
  // Seconds; `unit` is the letter (s m h d w M y) of the default and of a
  // bare count.
  int getTime(const char* name, char unit, int def, int* code);

  // Lists: parsed once per name and object, then served from the cache;
  // null for an empty list. A "file:" value is read through secureOpen with
  // every check; a refused file sets *code (-2, -1, -125, -5) and the
  // default text is used instead.
  const ValueList* getValueList(const char* name, const char* def, int* code);
  bool isStringInPropertyList(const char* name, const char* str, const char* def, int* code);
  // (name, value, intervalue) for every property whose name starts with
  // `prefix` (case-sensitive) and is longer than it; all when prefix is null.
  const ValueList* getPropertyList(const char* prefix, int* code);

  uint32_t isLoaded() const;
  // Number of properties (kset entries not counted).
  size_t size() const;
  // Gives back one result of a getter. Equal results are shared (one copy
  // handed to several callers); the copy is freed when every handout of it
  // was given back. Unknown pointers are ignored.
  void releaseValue(const void* p);

  int setProperty(const char* name, const char* value);
  int setPropertyInternal(const char* name, const char* text);
  bool deleteProperty(const char* name, int* code);
  bool delPropertySet(const char* prefix, int* code);

  // The load-time `$` expansion (or marking, with expand 0) applied to `text`.
  int expandEnvVariables(std::string& text);
  // The reverse of the marking of an object loaded with expand 0: `text`
  // becomes the form written in the file, variable references included.
  // Does nothing with expand 1.
  int unExpandEnvVariables(std::string& text);

  // Writing. The text of a list as a property value whose list reading
  // gives the same items (mode 1: every '$' is literal; mode 0: the items
  // carry the marked references of an object loaded with expand 0, which
  // are written as references). The string is owned by the object; null
  // with *code -22 for a bad object or a null list.
  const char* valueListToString(const ValueList* list, int mode, int* code);
  // valueListToString, then setProperty with that text (kept in the
  // object's own form: marked when it loaded with expand 0). A null list
  // does nothing and returns 0.
  int setValueList(const char* name, const ValueList* list, int mode);
  // Writes the properties back into `path` (null: the main configuration
  // file) under the lock file path + ".lock": each setting line is kept
  // while its value still equals the property's, rewritten when it
  // differs, dropped when the property was deleted; properties the file
  // lacks are appended. The file is replaced atomically (a ".new" file
  // renamed over it); on any failure it is left as it was. 0; -125 when
  // the file or its directory is not safe to write (see secureOpen: owner,
  // links, world-writable); -22 for every other failure, with the reason in
  // the trace.
  int saveProperty(const char* path);
  // The text a property is written with (references restored, control
  // characters as their escapes): what its line in the file holds after
  // the separator. False (code 0) when there is no such property, or (code
  // -22) on a bad object or argument; a property without a value gives "".
  bool getWrittenText(const char* name, std::string* out, int* code);

  // "TYPE: %s NAME: %s VALUE: %s INTERVALUE: %s" per entry; to the trace
  // (level INFO) when `stream` is null.
  void dump(FILE* stream);

  bool valid() const { return magic_ == kMagic; }

 private:
  struct Impl;
  uint32_t magic_ = kMagic;
  std::unique_ptr<Impl> impl_;
  friend int deleteProps(CProperties2*);
  friend int newPropsFromFile(std::unique_ptr<CProperties2>*, const char*, int, int);
  friend int newPropsFromStream(std::unique_ptr<CProperties2>*, FILE*, int, int);
  friend int updatePropertyFile(const char*, const std::function<int(CProperties2&)>&,
                                std::string*);
  // The writing behind saveProperty and updatePropertyFile, under the lock
  // `writer` holds, over the file's current text.
  int writeBack(cprop::ConfigWriter& writer, const std::string& current, std::string* message);
};

using CProperties2Ptr = std::unique_ptr<CProperties2>;

// Creation. newPropsFromFile leaves the object in *out even when the load
// fails (the caller destroys it); -5 without `out`, -2 for an empty path.
int newProps(CProperties2Ptr* out, int expand, int spare);
int newPropsFromFile(CProperties2Ptr* out, const char* path, int expand, int spare);
int newPropsFromStream(CProperties2Ptr* out, FILE* stream, int expand, int spare);
// Explicit destruction for callers holding a raw pointer released from a
// CProperties2Ptr; -22 on a bad object.
int deleteProps(CProperties2* props);

// Changes the configuration file at `path` under its lock: loads it afresh
// (expand 0, so references stay as written and are written back unchanged),
// calls `change` on that object and, when it returns 0, writes the object
// back as saveProperty does. Concurrent callers are serialised by the lock
// file, so no update is lost. Returns 0 or the first failure: the code
// `change` returned, or -16 the lock stayed busy (another writer held it
// for more than a second), -30 read-only file system, -125 the file or its
// directory is not safe to write, -2 the file does not exist, -1 no
// permission, -22 a setting that cannot be written (a line too long), -5
// any other failure. `error` (optional) receives a line for the
// administrator. The file is unchanged whenever the result is not 0.
int updatePropertyFile(const char* path, const std::function<int(CProperties2&)>& change,
                       std::string* error);

// Whether `name` and `text` (a property text as setProperty takes it) can
// be written as one setting line that reads back as exactly that name and
// text: 0, or -22 with the reason in `why` (a key the loader would read
// differently, leading, trailing or repeated blanks outside quotes, a
// trailing lone backslash, a line over the length limit).
int checkSettingText(const char* name, const char* text, std::string* why);

// Membership test that tolerates a null object: without an object (or a
// name) the default text itself is searched.
bool isStringInPropertyList(CProperties2* props, const char* name, const char* str, const char* def,
                            int* code);
