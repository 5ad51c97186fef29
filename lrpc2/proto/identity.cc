/*
 * Builds the daemon's socket path from configuration, checks that a string has the shape of GUID
 * text, and formats raw session identifier bytes as GUID text. The GUID layout puts dashes at 8,
 * 13, 18 and 23, and the formatter reverses the bytes within the first three groups.
 */
#include "qmproto/identity.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "cproperties/cproperties.h"
#include "vqm/paths.h"

namespace qmproto {

namespace {

constexpr const char kDefaultSocketName[] = "audit";

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string QmdSocketPath(CProperties2* config) {
  const char* name = kDefaultSocketName;
  if (config) {
    // The default is passed to the lookup and also kept when the lookup returns null, so name is
    // never null.
    const char* v = config->getPropertyWithDefault("qmd.socket", kDefaultSocketName, nullptr);
    if (v) name = v;
  }
  // The name is appended as configured, with no check on its contents.
  return std::string(vqm::paths::kStateDirSlash) + name;
}

bool IsValidGuidText(std::string_view text) {
  // Checking the length first keeps every index below within the 36 characters.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
  }
  return true;
}

std::string SessionIdentifierText(std::string_view identifier) {
  if (identifier.empty()) return {};
  std::array<unsigned char, 16> b{};
  // At most 16 bytes are copied into the zero-filled array, so a 3-byte identifier 01 02 03
  // formats as "00030201-0000-0000-0000-000000000000".
  std::memcpy(b.data(), identifier.data(), std::min(identifier.size(), b.size()));
  // The first three groups are little-endian integers in the daemon's GUID
  // structure, so their bytes are shown reversed.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

}  // namespace qmproto
