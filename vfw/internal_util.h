// Small helpers shared by the framework's own sources (not installed): the
// logger reads its settings from the same case-insensitive maps, with the
// same boolean words, as the properties facade, and both turn errno into
// text the same way.
#pragma once

#include <strings.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "vfw/log.h"

namespace vfw::detail {

// The value of `name` in `map`, or null when it is not set.
inline const std::string* FindProperty(const PropertyMap& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

// "true"/"yes"/"1" and "false"/"no"/"0", ignoring case; `def` for a missing
// value or any other word.
inline bool ParseBoolWord(const std::string* text, bool def) {
  if (!text) return def;
  for (const char* word : {"true", "yes", "1"})
    if (::strcasecmp(text->c_str(), word) == 0) return true;
  for (const char* word : {"false", "no", "0"})
    if (::strcasecmp(text->c_str(), word) == 0) return false;
  return def;
}

// strerror_r's text for `err`, possibly written into `buf`.
inline const char* ErrorText(int err, char* buf, size_t len) {
  // strerror_r comes in two flavours; these overloads accept either.
  struct Pick {
    static const char* From(int rc, const char* b) { return rc == 0 ? b : "Unknown error"; }
    static const char* From(const char* p, const char*) { return p; }
  };
  return Pick::From(::strerror_r(err, buf, len), buf);
}

}  // namespace vfw::detail
