// The frame of a QMSessionData2 request written around data that is
// already in place. The shell gathers a piece of session data straight into
// the buffer it sends, so the bytes are not copied into a message first: the
// head goes in front of them and the tail after, byte for byte what
// Builder(kMsgQMSessionData2).Int32(wire).Blob(data).UInt64(seq) makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qmproto {

// Frame header, message type, wire type and the blob's length.
inline constexpr size_t kSessionDataHead = 20;
// The sequence number (two uint32 fields, high half first) and the end mark.
inline constexpr size_t kSessionDataTail = 11;

// The head of a frame carrying `length` bytes of data of `wireType`. The
// caller keeps the whole frame within kLRPC2MaxFrameSize.
void WriteSessionDataHead(std::span<char, kSessionDataHead> out, int32_t wireType, uint32_t length);
void WriteSessionDataTail(std::span<char, kSessionDataTail> out, uint64_t sequence);

}  // namespace qmproto
