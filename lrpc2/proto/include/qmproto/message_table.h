// The catalogue of LRPC2 message types shared with the audit daemon.
//
// The numbers are the wire values of a frame's type field and must stay
// byte-for-byte what the daemon and its other clients use, so they are
// written out rather than derived. Flags: bit 0 sensitive (buffers are wiped
// before they are freed), bit 1 carried for the daemon and ignored here,
// bit 2 one-way (set by no row: every request gets a reply).
//
// Header-only and constexpr: the shell, the daemon and the tools use the same
// rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lrpc2/message.h"

// Ids of the rows the shell, its tools and the daemon stand-in refer to.
enum QmMessageId : uint16_t {
  kMsgProcessAuthChallenge2 = 3,
  kMsgQMPing = 10,
  kMsgQMSessionResume4 = 43,
  kMsgQMSessionData2 = 51,
  kMsgQMSessionWSizeChange2 = 61,
  kMsgQMSessionPGID = 65,
  kMsgQMSessionEnd = 70,
  kMsgControlLog2 = 107,
  kMsgQMSessionStart11 = 201,
  kMsgNSSGetPasswdDataByUID = 501,
  kMsgQMQueryRunlevel = 610,
  kMsgQMGetAuditLevel = 700,
  kMsgQMQueryIsUserAlwaysPermittedLogin = 800,
};

namespace qm_detail {
inline constexpr uint32_t kS = kLRPC2FlagSensitive;                        // 1
inline constexpr uint32_t kSR = kLRPC2FlagSensitive | kLRPC2FlagReserved;  // 3
}  // namespace qm_detail

// Sorted by ascending id; there is deliberately no row 32.
inline constexpr LRPC2MessageRow kQmMessageRows[] = {
    {0, "DISCONNECT", 0},
    {1, "_ProcessAuthChallenge", 0},
    {2, "_ProcessAuthResponse", 0},
    {3, "_ProcessAuthChallenge2", 0},
    {10, "QMPing", 0},
    {20, "QMStop", qm_detail::kSR},
    {21, "QMStop2", qm_detail::kSR},
    {30, "QMSessionStart", qm_detail::kSR},
    {31, "QMSessionStart2", qm_detail::kSR},
    {33, "QMSessionStart4", qm_detail::kSR},
    {34, "QMSessionStart5", qm_detail::kSR},
    {35, "QMSessionStart6", qm_detail::kSR},
    {36, "QMSessionStart7", qm_detail::kSR},
    {37, "QMSessionStart8", qm_detail::kSR},
    {38, "QMSessionStart9", qm_detail::kSR},
    {39, "QMSessionStart10", qm_detail::kSR},
    {40, "QMSessionResume", 0},
    {41, "QMSessionResume2", 0},
    {42, "QMSessionResume3", 0},
    {43, "QMSessionResume4", 0},
    {50, "QMSessionData", 0},
    {51, "QMSessionData2", 0},
    {60, "QMSessionWSizeChange", 0},
    {61, "QMSessionWSizeChange2", 0},
    {65, "QMSessionPGID", 0},
    {70, "QMSessionEnd", qm_detail::kSR},
    {71, "QMSessionPause", qm_detail::kSR},
    {72, "QMSessionContinue", qm_detail::kSR},
    {73, "QMSessionKill", qm_detail::kSR},
    {80, "QMQueryIsDaemonOnline", 0},
    {90, "QMQueryCollectorStatus", 0},
    {91, "QMQueryCollectorStatus2", 0},
    {92, "QMQueryConnectionStatistics", qm_detail::kSR},
    {93, "QMQueryQmdParameters", 0},
    {94, "QMQueryQmdParameter", 0},
    {100, "QMQueryDBSize", 0},
    {107, "ControlLog2", 0},
    {110, "QMQueryDespoolRate", 0},
    {120, "QMReloadProps", qm_detail::kSR},
    {121, "QMRebindCollector", qm_detail::kSR},
    {130, "QMFlushCache", qm_detail::kSR},
    {140, "QMQueryATDBSize", 0},
    {150, "QMQueryDespoolATRate", 0},
    {151, "QMQuerySpoolInfo", qm_detail::kSR},
    {160, "QMQueryIsATChannelOnline", 0},
    {170, "QMFlushInstallationInfoCache", qm_detail::kSR},
    {180, "QMResumeSpool", qm_detail::kSR},
    {190, "QMQueryQmdActionCount", 0},
    {201, "QMSessionStart11", qm_detail::kSR},
    {500, "NSSGetPasswdDataByName", qm_detail::kS},
    {501, "NSSGetPasswdDataByUID", qm_detail::kS},
    {600, "QMQueryIsHooked", 0},
    {610, "QMQueryRunlevel", 0},
    {700, "QMGetAuditLevel", 0},
    {800, "QMQueryIsUserAlwaysPermittedLogin", 0},
    {1210, "AuditTrailSessionData", 0},
    {1211, "AuditTrailPing", 0},
    {1400, "WatchDogPing", 0},
    {1500, "NSSGetPasswdDataByName2", qm_detail::kS},
    {1501, "NSSGetPasswdDataByUID2", qm_detail::kS},
};

inline constexpr uint32_t kQmMessageCount =
    static_cast<uint32_t>(sizeof kQmMessageRows / sizeof kQmMessageRows[0]);

// The table handed to the codec and the transport.
inline constexpr LRPC2MessageTable kQmMessageTable{kQmMessageCount, kQmMessageRows};

namespace qm_detail {
constexpr bool RowsStrictlyAscending() {
  for (uint32_t i = 1; i < kQmMessageCount; ++i)
    if (kQmMessageRows[i - 1].id >= kQmMessageRows[i].id) return false;
  return true;
}
}  // namespace qm_detail

// The codec's lookup (LRPC2MessageTableFind) bisects, which is only correct
// over strictly ascending ids; a row inserted out of order must fail the
// build, not a lookup at run time.
static_assert(qm_detail::RowsStrictlyAscending(), "message rows must be sorted by id");
static_assert(kQmMessageCount == 60, "the shared catalogue has 60 rows");
