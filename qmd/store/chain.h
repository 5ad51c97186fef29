// The recording's hash chain: every stored event carries a SHA-256 hash over
// its predecessor's hash and its own fields, and a finished session carries a
// seal over the last hash, its end time and its event count. A reviewer can
// then recompute the chain from the rows alone and see any event that was
// changed, removed, reordered or added after the fact.
//
// All integers are hashed big-endian:
//   h0   = SHA256("vqm-chain-1" || guid)
//   h_i  = SHA256(h_{i-1} || be64(idx) || be64(t_us) || be32(stream) ||
//                 be64(seq) || be64(len(data)) || data)
//   seal = SHA256(h_n || "seal" || be64(end_us) || be64(n))
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qmd::store {

using ChainHash = std::array<unsigned char, 32>;

// The hash a session's chain starts from, before its first event.
ChainHash ChainStart(std::string_view guid);
// The hash of event `idx` (1, 2, ...) given the hash before it.
ChainHash ChainNext(const ChainHash& previous, uint64_t idx, int64_t t_us, uint32_t stream,
                    uint64_t seq, std::span<const unsigned char> data);
// The seal of a session that ended at `end_us` after `count` events, `last`
// being the hash of its last event (ChainStart when it has none).
ChainHash ChainSeal(const ChainHash& last, int64_t end_us, uint64_t count);

}  // namespace qmd::store
