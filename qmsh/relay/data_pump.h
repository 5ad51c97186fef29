// The data pump: moves one chunk in one direction of the relay and decides
// whether and how that chunk enters the audit record.
//
// It writes first and audits second, so what the user sees is never delayed
// by the audit path; the audited copy may differ from what was written (a
// typed password becomes a mask, configured secrets in output become
// asterisks, piped text gains carriage returns). Two optional delays hold
// back an Enter key and output after a leading line break, so the record
// keeps a natural order. The pump talks to QmshBackend only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>

#include "backend.h"
#include "io_util.h"
#include "obfuscation.h"

struct Session;

// The relay's clock: flush delays, pings and time-outs measure intervals,
// which a wall clock that is set or stepped would distort.
using RelayClock = std::chrono::steady_clock;

// Size of the shared read buffer and of each direction's residual. At most
// kPumpBufferSize - 1 bytes are read per call.
inline constexpr size_t kPumpBufferSize = 4096;

// Which of the user's streams a direction carries. The stdin flush delay
// and the password shield's view of typed keys apply to kStdin only, the
// stdout flush delay to kStdout only.
enum class PumpRole { kOther, kStdin, kStdout };

// One relay direction.
struct PumpContext {
  int srcFd = -1;
  int dstFd = -1;
  PumpRole role = PumpRole::kOther;
  // Bytes taken earlier and not yet written, in stream order. The next call
  // on this direction takes them first and reads nothing new.
  std::array<char, kPumpBufferSize> residual{};
  int residualLen = 0;
  // The residual is held back by a flush delay until the caller's delay
  // rule says it expired (the "Need delay flag").
  bool delayPending = false;
  // How many leading residual bytes have already been handled by the audit
  // path (recorded, masked or deliberately left out), so they are never
  // audited twice; the bytes after them are audited when they are written.
  int residualAudited = 0;
  RelayClock::time_point pendingSince{};  // when the delay started

  bool hasResidual() const { return residualLen > 0; }
};

// What the pump reads from the rest of the relay.
struct PumpSettings {
  unsigned stdinFlushDelay = 0;   // "qmsh.stdin.flush.delay", ms, 0 = off
  unsigned stdoutFlushDelay = 0;  // "qmsh.stdout.flush.delay", ms, 0 = off
  bool auditStdin = true;         // "qmsh.auditstdin"
  bool sshNoTerminal = false;     // Session::sshNoTerminal
};

// Settings from the session: sshNoTerminal from `s`; the delays and
// auditStdin as given (the loop has read them at start-up).
PumpSettings PumpSettingsFor(const Session& s, unsigned stdinFlushDelay, unsigned stdoutFlushDelay,
                             bool auditStdin);

// --- Pure decisions ----------------------------------------------------------

// What a flush delay does with a chunk just taken: [0, writeLen) is written
// now, [handled, auditEnd) is audited now, and [holdFrom, size) is held back
// in the residual until the delay expires, its first `heldAudited` bytes
// already audited. Without a hold-back holdFrom is the chunk's size.
struct HoldBack {
  size_t writeLen = 0;
  size_t auditEnd = 0;
  size_t holdFrom = 0;
  size_t heldAudited = 0;
  bool operator==(const HoldBack&) const = default;
};

// The stdin delay holds an Enter key (the first CR, at `crOffset`, when it
// is not the chunk's first byte) and everything after it, audited at once so
// the record keeps typing order. The stdout delay holds output that follows a
// leading CR LF (with at least one byte after it); only the line break is
// written and audited now. A delay of 0 holds nothing. `handled`: leading
// bytes the audit path dealt with in an earlier call.
HoldBack DecideHoldBack(PumpRole role, std::span<const char> chunk, long crOffset, size_t handled,
                        unsigned stdinFlushDelay, unsigned stdoutFlushDelay);

// The password shield's two flags.
struct ShieldState {
  bool promptSeen = false;  // the latest output ends in a prompt
  bool shieldNext = false;  // the next recorded terminal input becomes the mask
  bool operator==(const ShieldState&) const = default;
};

// What the shield learns from one audited chunk.
enum class ShieldEvent {
  kTyped,         // typed input without an Enter
  kTypedEnter,    // typed input with an Enter (a CR)
  kOutputPrompt,  // output after which the recent output ends in a prompt
  kOutputOther,   // any other output
};

struct ShieldStep {
  ShieldState next;
  // False for typing after a password prompt before its Enter: not recorded
  // at all. Output is always recorded.
  bool recordTyped = true;
  bool operator==(const ShieldStep&) const = default;
};

// The answer to a prompt is what is typed up to its Enter: typing after a
// prompt is left out, the Enter that ends it arms the mask for the next
// recorded input, and any output that does not end in a prompt disarms both.
ShieldStep StepShield(ShieldState state, ShieldEvent event);

class DataPump {
 public:
  // Called with the destination descriptor when a source reaches end of
  // file; the descriptor's owner must close it and forget it. Without a hook
  // the pump closes the descriptor itself.
  using CloseHook = std::function<void(int fd)>;

  // All references must outlive the pump.
  DataPump(QmshBackend& backend, PasswordObfuscation& obfuscation, const PumpSettings& settings,
           CloseHook closeDestination = {});
  DataPump(const DataPump&) = delete;
  DataPump& operator=(const DataPump&) = delete;

  // Moves one chunk for `ctx`: its residual if it has one, else one read of
  // srcFd. `audit` says whether this direction is recorded at all; `type` is
  // the stream's IOType; `streamId` is BE_DATA, BE_DATA_IN or BE_DATA_ERR.
  // Returns true ("closed") when the source reached end of file and the
  // destination was closed, or when the real shell's input refused bytes
  // with EPIPE (kStdin direction; the destination is closed and the bytes
  // dropped). Would-block and interrupted reads or writes are not errors
  // (unwritten bytes stay in the residual); any other read or write failure
  // throws vfw::IOException.
  bool PumpData(PumpContext& ctx, bool audit, int type, int streamId);

  // How many EPIPE writes to the real shell's input were absorbed since the
  // last call; each raised a SIGPIPE that must not stop the relay.
  int TakeBrokenPipes();

 private:
  // Prompt tracking and the recorded copy of a chunk that was just taken.
  void Audit(std::span<char> chunk, bool sawCr, bool audit, int type, int streamId,
             bool stdinDirection);

  void CloseDestination(int fd);

  QmshBackend& backend_;
  PasswordObfuscation& obfuscation_;
  PumpSettings settings_;
  CloseHook closeDestination_;
  int brokenPipes_ = 0;
  // One read buffer for every direction (one call at a time) and the
  // CR-before-LF conversion buffer for piped streams; no allocation per call.
  std::array<char, kPumpBufferSize> readBuffer_{};
  std::array<char, 2 * kPumpBufferSize> convertBuffer_{};
};
