/*
 * Checks a session's stored events for tampering by recomputing its hash chain row by row, in
 * index order, from the chain start for the session's guid. Each row is hashed after the stored
 * hash of the row before it. A gap in the indices stops the walk at once. A row whose hash does
 * not match is kept as a suspect until the next row shows how it was changed. After the walk, the
 * seal over the last hash, the end time and the row count decides whether rows were added or
 * removed at the end, or whether the session is intact.
 */
#include "verify.h"

#include <cstring>
#include <optional>
#include <span>

#include "store/chain.h"

namespace qmreplay {

namespace {

using qmd::store::ChainHash;

// An owned copy of one event's fields, so a failed row can still be reported after the next
// callback.
struct Row {
  int64_t idx = 0;
  int64_t t_us = 0;
  uint32_t stream = 0;
  uint64_t seq = 0;
  std::string data;
  std::string hash;
};

// False when the stored bytes differ in length from a chain hash, as well as when they differ in
// content.
bool SameHash(const ChainHash& h, std::string_view stored) {
  return stored.size() == h.size() && std::memcmp(h.data(), stored.data(), h.size()) == 0;
}

ChainHash FromStored(std::string_view stored) {
  ChainHash h{};
  // Copies only on an exact length match; otherwise the zero-initialized hash is returned.
  if (stored.size() == h.size()) std::memcpy(h.data(), stored.data(), h.size());
  return h;
}

// Whether `row`, given index `idx`, hashes to its stored hash after `prev`.
bool Fits(const ChainHash& prev, const Row& row, int64_t idx) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(row.data.data());
  return SameHash(qmd::store::ChainNext(prev, static_cast<uint64_t>(idx), row.t_us, row.stream,
                                        row.seq, std::span(bytes, row.data.size())),
                  row.hash);
}

std::string Event(int64_t idx) { return "event " + std::to_string(idx); }

}  // namespace

VerifyResult VerifySession(StoreReader& store, const SessionInfo& session) {
  VerifyResult r;
  // The stored hashes of the last two rows (the chain's start before any).
  ChainHash prev = qmd::store::ChainStart(session.guid);
  ChainHash prev2 = prev;
  std::optional<Row> suspect;  // a row that did not fit, waiting for the next
  Row row;
  // Rows accepted so far; indices must run 1, 2, 3 … without a gap.
  int64_t count = 0;
  std::string finding;

  store.ForEachEvent(
      session.id, kAllStreams,
      [&](const StoredEvent& e) {
        row.idx = e.idx;
        row.t_us = e.t_us;
        row.stream = e.stream;
        row.seq = e.seq;
        row.data.assign(e.data);
        row.hash.assign(e.hash);
        if (suspect) {
          // `prev` is the suspect's stored hash, `prev2` the one before it.
          if (Fits(prev, row, row.idx)) {
            finding = Event(suspect->idx) + " was altered";
          } else if (Fits(prev, row, row.idx + 1)) {
            finding = Event(suspect->idx) + " was removed (the events after it were renumbered)";
          } else if (Fits(prev2, row, row.idx - 1)) {
            finding = Event(suspect->idx) + " was inserted (the events after it were renumbered)";
          } else {
            finding = Event(suspect->idx) + " was altered (the chain is broken from there on)";
          }
          return false;
        }
        // The gap check comes before hashing, so a removed row that was not renumbered is named as
        // removed, not as altered: with idx 4 missing, count is 3 when idx 5 arrives.
        if (row.idx != count + 1) {
          finding = row.idx == count + 2 ? Event(count + 1) + " was removed"
                                         : "events " + std::to_string(count + 1) + " to " +
                                               std::to_string(row.idx - 1) + " were removed";
          return false;
        }
        ++count;
        // The walk still moves on to this row's stored hash, so that the next row is judged
        // against what is stored, not against a recomputed value.
        if (!Fits(prev, row, row.idx)) suspect = row;
        prev2 = prev;
        prev = FromStored(row.hash);
        return true;
      },
      1, true);

  r.events = count;
  const bool has_seal = session.seal.has_value();
  r.sealed = has_seal;
  // A seal counts only when both the seal and an end time are present; it covers the last hash,
  // the end time and the number of events.
  const auto seal_fits = [&](const ChainHash& last, int64_t n) {
    return has_seal && session.end_us &&
           SameHash(qmd::store::ChainSeal(last, *session.end_us, static_cast<uint64_t>(n)),
                    *session.seal);
  };
  if (finding.empty() && suspect) {
    // The last row did not fit; only the seal can tell why.
    if (seal_fits(prev2, count - 1)) {
      finding = Event(suspect->idx) + " was inserted after the session ended";
    } else {
      finding = Event(suspect->idx) + " was altered";
    }
  }
  if (!finding.empty()) {
    r.finding = std::move(finding);
    return r;
  }
  if (has_seal) {
    if (seal_fits(prev, count)) {
      r.intact = true;
    } else if (count > 0 && seal_fits(prev2, count - 1)) {
      r.finding = Event(count) + " was inserted after the session ended";
    } else if (session.event_count == count + 1) {
      r.finding = Event(count + 1) + " was removed from the end";
    } else if (session.event_count > count) {
      r.finding = "events " + std::to_string(count + 1) + " to " +
                  std::to_string(session.event_count) + " were removed from the end";
    } else {
      r.finding =
          "the seal does not match: events were removed from the end, or the end time "
          "was changed";
    }
    return r;
  }
  // With no seal, an ended session is a finding, while any other state counts as intact but
  // unsealed.
  if (session.state == "ended") {
    r.finding = "the session ended but its seal is missing";
    return r;
  }
  r.intact = true;
  r.finding = "not sealed: the session is " + session.state;
  return r;
}

}  // namespace qmreplay
