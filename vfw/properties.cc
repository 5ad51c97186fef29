// The framework's process-wide properties: the main configuration file,
// loaded with expansion through the property-file library and copied into
// case-insensitive maps so lookups need neither the library nor its locks.
#include "vfw/properties.h"

#include <strings.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "cproperties/cproperties.h"
#include "internal_util.h"
#include "vqm/paths.h"

namespace vfw {
namespace {

using detail::ParseBoolWord;

constexpr const char kLoggerName[] = "util.properties";

// The run of `map` whose names begin with `prefix`, ignoring case. The map is
// ordered ignoring case, so every such name sits in one run starting at the
// prefix itself.
PropertyMap WithPrefix(const PropertyMap& map, const std::string& prefix) {
  PropertyMap out;
  for (auto it = map.lower_bound(prefix); it != map.end(); ++it) {
    if (::strncasecmp(it->first.c_str(), prefix.c_str(), prefix.size()) != 0) break;
    out.emplace(*it);
  }
  return out;
}

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

std::string PropertyErrorText(const std::string& name, int code) {
  switch (code) {
    case 0: return {};
    case -2: return "Error in parsing " + name + " because file does not exist.";
    case -1: return "Error in parsing " + name + " because of permission denied.";
    case -125:
      return "Error in parsing " + name +
             " because of security reason.\nPlease make sure config file must be:\n"
             "1. Owned by root.\n2. Not world writable.\n3. Not a symlink.\n"
             "4. Hardlink count must be 1.\n";
    case -5: return "Error in parsing " + name + ".";
    default: return ParameterValueErrorText(name, code);
  }
}

std::string ParameterValueErrorText(const std::string& name, int code) {
  return "Error in parsing " + name +
         ". Parameter value may not be expected. (error=" + std::to_string(code) + ")";
}

Properties::Properties() = default;
Properties::~Properties() = default;

Properties& Properties::Instance(bool reload) {
  // Held across the load (and the logger reconfiguration inside it) so that
  // no caller sees a half-loaded instance; the load itself never calls back
  // into Instance().
  static std::mutex instanceMu;
  static std::unique_ptr<Properties> instance;
  std::lock_guard<std::mutex> guard(instanceMu);
  if (!instance) {
    instance = std::make_unique<Properties>();
    instance->load(vqm::paths::kConfigFile, true);
  } else if (reload) {
    instance->load(vqm::paths::kConfigFile, true);
  }
  return *instance;
}

int Properties::load(const std::string& path, bool expand, bool debugDump) {
  Logger::Ptr log = Logger::Get(kLoggerName);
  int rc;
  PropertyMap logging;
  {
    std::lock_guard<std::mutex> guard(mu_);
    values_.clear();
    inter_.clear();

    // Only needed to fill the maps: every lookup afterwards is served from them.
    CProperties2Ptr props;
    rc = newPropsFromFile(&props, path.c_str(), expand ? 1 : 0, 0);
    if (rc != 0) VFW_LOG(log, INFO, "%s", PropertyErrorText(path, rc).c_str());

    if (props) {
      int code = 0;
      if (const ValueList* list = props->getPropertyList(nullptr, &code)) {
        for (const ValueList::Item* item = list->first(); item; item = list->next(item)) {
          const char* name = ValueList::get(item, 0);
          if (!name) continue;
          // emplace keeps the first entry of a name.
          values_.emplace(name, Text(ValueList::get(item, 1)));
          inter_.emplace(name, Text(ValueList::get(item, 2)));
        }
        props->releaseValue(list);
      }
    }
    logging = WithPrefix(values_, "log");
  }

  // Passing the settings explicitly: reconfiguring from the global instance
  // would re-enter Instance() while it is loading.
  Logger::ReconfigureLevels(&logging);

  // Checked after the reconfiguration: the file itself may have raised the
  // level of this logger.
  int dumpLevel = debugDump ? DEBUG : TRACE;
  if (log && log->IsEnabled(dumpLevel)) {
    std::vector<std::pair<std::string, std::string>> dump;
    {
      std::lock_guard<std::mutex> guard(mu_);
      dump.assign(values_.begin(), values_.end());
    }
    for (const auto& [name, value] : dump)
      VFW_LOG(log, dumpLevel, "property: %s=%s", name.c_str(), value.c_str());
  }
  return rc;
}

std::string Properties::Get(const std::string& name, const std::string& def) const {
  std::lock_guard<std::mutex> guard(mu_);
  const std::string* v = detail::FindProperty(values_, name);
  return v ? *v : def;
}

bool Properties::GetBool(const std::string& name, bool def) const {
  std::lock_guard<std::mutex> guard(mu_);
  return ParseBoolWord(detail::FindProperty(values_, name), def);
}

long Properties::GetInt(const std::string& name, long def) const {
  std::lock_guard<std::mutex> guard(mu_);
  const std::string* v = detail::FindProperty(values_, name);
  return v ? std::strtol(v->c_str(), nullptr, 10) : def;
}

std::string Properties::GetInter(const std::string& name, const std::string& def) const {
  std::lock_guard<std::mutex> guard(mu_);
  const std::string* v = detail::FindProperty(inter_, name);
  return v ? *v : def;
}

PropertyMap Properties::PropertySet(const std::string& prefix) const {
  std::lock_guard<std::mutex> guard(mu_);
  return WithPrefix(values_, prefix);
}

}  // namespace vfw
