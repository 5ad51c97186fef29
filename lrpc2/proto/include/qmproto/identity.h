// Names both sides of the protocol agree on: where the daemon listens, and
// how a session identifier is shown as text.
#pragma once

#include <string>
#include <string_view>

class CProperties2;

namespace qmproto {

// "/var/veltraneqm/" + "qmd.socket" (default "audit"); the default also when
// `config` is null.
std::string QmdSocketPath(CProperties2* config);

// Exactly 36 characters, '-' at 8, 13, 18 and 23, hexadecimal digits
// elsewhere.
bool IsValidGuidText(std::string_view text);

// The GUID text of a session identifier: the first 16 bytes in the 8-4-4-4-12
// layout, lower-case, with the first three groups shown as little-endian
// numbers. Missing bytes of a shorter identifier count as zero; an empty
// identifier gives "".
std::string SessionIdentifierText(std::string_view identifier);

}  // namespace qmproto
