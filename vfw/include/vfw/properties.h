// The framework's process-wide view of the main configuration file, loaded
// with expansion on into case-insensitive maps.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "vfw/log.h"

namespace vfw {

// The "Error in parsing <name> ..." text for a property-file library code
// about `name` (a path or a key); empty for 0. Codes outside -2, -1, -125
// and -5 get ParameterValueErrorText.
std::string PropertyErrorText(const std::string& name, int code);
// "Error in parsing <name>. Parameter value may not be expected.
// (error=<code>)": the line that carries the code itself.
std::string ParameterValueErrorText(const std::string& name, int code);

class Properties {
 public:
  // First call creates the instance and loads the configuration file; a
  // later call with reload = true clears the maps and loads again.
  static Properties& Instance(bool reload = false);

  // Loads `path` (tests load their own files; the shell uses the fixed path).
  // Logs the "Error in parsing" messages on "util.properties" on failure.
  // Returns the loader's code.
  int load(const std::string& path, bool expand, bool debugDump = false);

  std::string Get(const std::string& name, const std::string& def) const;
  bool GetBool(const std::string& name, bool def) const;
  long GetInt(const std::string& name, long def) const;
  // Intervalue (pre-decoding text) of a property, or def.
  std::string GetInter(const std::string& name, const std::string& def) const;
  // All properties whose name begins with `prefix` (case-insensitive).
  PropertyMap PropertySet(const std::string& prefix) const;

  Properties();
  ~Properties();

 private:
  mutable std::mutex mu_;
  PropertyMap values_;
  PropertyMap inter_;
};

}  // namespace vfw
