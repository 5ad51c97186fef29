// The framework's process-wide properties: the main configuration file,
// loaded with expansion through the property-file library and copied into
// case-insensitive maps so lookups need neither the library nor its locks.
#include "vfw/properties.h"

#include <strings.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "cproperties/cproperties.h"
#include "vfw/error_util.h"
#include "vqm/paths.h"

namespace vfw {
namespace {

constexpr const char kLoggerName[] = "util.properties";

std::string LoadErrorMessage(int code, const std::string& path) {
  const char* p = path.c_str();
  switch (code) {
    case -2:
      return FormatMessage("Error in parsing %s because file does not exist.", p);
    case -125:
      return FormatMessage(
          "Error in parsing %s because of security reason.\nPlease make sure config file must "
          "be:\n1. Owned by root.\n2. Not world writable.\n3. Not a symlink.\n4. Hardlink count "
          "must be 1.\n",
          p);
    case -5:
      return FormatMessage("Error in parsing %s.", p);
    case -1:
      return FormatMessage("Error in parsing %s because of permission denied.", p);
  }
  return FormatMessage("Error in parsing %s. Parameter value may not be expected. (error=%d)", p,
                       code);
}

const std::string* Find(const PropertyMap& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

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
    props_.reset();
    values_.clear();
    inter_.clear();
    loaded_ = true;
    expand_ = expand;

    CProperties2Ptr fresh;
    rc = newPropsFromFile(&fresh, path.c_str(), expand ? 1 : 0, 0);
    props_ = std::move(fresh);
    if (rc != 0) VFW_LOG(log, INFO, "%s", LoadErrorMessage(rc, path).c_str());

    if (props_) {
      int code = 0;
      if (const ValueList* list = props_->getPropertyList(nullptr, &code)) {
        for (const ValueList::Item* item = list->first(); item; item = list->next(item)) {
          const char* name = ValueList::get(item, 0);
          if (!name) continue;
          // emplace keeps the first entry of a name.
          values_.emplace(name, Text(ValueList::get(item, 1)));
          inter_.emplace(name, Text(ValueList::get(item, 2)));
        }
        props_->releaseValue(list);
      }
    }
    for (auto it = values_.lower_bound("log"); it != values_.end(); ++it) {
      if (::strncasecmp(it->first.c_str(), "log", 3) != 0) break;
      logging.emplace(*it);
    }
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
  const std::string* v = Find(values_, name);
  return v ? *v : def;
}

bool Properties::GetBool(const std::string& name, bool def) const {
  std::lock_guard<std::mutex> guard(mu_);
  const std::string* v = Find(values_, name);
  if (!v) return def;
  for (const char* word : {"true", "yes", "1"})
    if (::strcasecmp(v->c_str(), word) == 0) return true;
  for (const char* word : {"false", "no", "0"})
    if (::strcasecmp(v->c_str(), word) == 0) return false;
  return def;
}

long Properties::GetInt(const std::string& name, long def) const {
  std::lock_guard<std::mutex> guard(mu_);
  const std::string* v = Find(values_, name);
  return v ? std::strtol(v->c_str(), nullptr, 10) : def;
}

std::string Properties::GetInter(const std::string& name, const std::string& def) const {
  std::lock_guard<std::mutex> guard(mu_);
  const std::string* v = Find(inter_, name);
  return v ? *v : def;
}

PropertyMap Properties::PropertySet(const std::string& prefix) const {
  std::lock_guard<std::mutex> guard(mu_);
  PropertyMap out;
  // The map is ordered ignoring case, so every name with this prefix sits in
  // one run starting at the prefix itself.
  for (auto it = values_.lower_bound(prefix); it != values_.end(); ++it) {
    if (::strncasecmp(it->first.c_str(), prefix.c_str(), prefix.size()) != 0) break;
    out.emplace(*it);
  }
  return out;
}

}  // namespace vfw
