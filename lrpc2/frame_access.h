// Transport access to a message's frame, private to the lrpc2 library: the
// transport fills in the header of a Complete message just before sending.
#pragma once

#include <cstddef>
#include <span>

#include "lrpc2/message.h"

namespace lrpc2_internal {

// The writable frame of a Complete message, empty otherwise.
std::span<std::byte> MutableFrame(LRPC2Message* msg);
// The header size the message was created or parsed with (0 for null).
size_t HeaderSize(const LRPC2Message* msg);

}  // namespace lrpc2_internal
