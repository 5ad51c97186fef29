// One chunk through one relay direction: take it (residual first), hold
// back what a flush delay asks for, write it, then decide what the audit
// record gets.
#include "data_pump.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "session.h"
#include "vfw/error_util.h"

PumpSettings PumpSettingsFor(const Session& s, unsigned stdinFlushDelay, unsigned stdoutFlushDelay,
                             bool auditStdin) {
  PumpSettings p;
  p.stdinFlushDelay = stdinFlushDelay;
  p.stdoutFlushDelay = stdoutFlushDelay;
  p.auditStdin = auditStdin;
  p.sshNoTerminal = s.sshNoTerminal;
  return p;
}

HoldBack DecideHoldBack(PumpRole role, std::span<const char> chunk, long crOffset, size_t handled,
                        unsigned stdinFlushDelay, unsigned stdoutFlushDelay) {
  const size_t n = chunk.size();
  if (role == PumpRole::kStdin && stdinFlushDelay != 0 && crOffset >= 1) {
    const size_t off = static_cast<size_t>(crOffset);
    return {.writeLen = off, .auditEnd = n, .holdFrom = off, .heldAudited = n - off};
  }
  if (role == PumpRole::kStdout && stdoutFlushDelay != 0 && n >= 3 && chunk[0] == '\r' &&
      chunk[1] == '\n') {
    return {
        .writeLen = 2, .auditEnd = 2, .holdFrom = 2, .heldAudited = handled > 2 ? handled - 2 : 0};
  }
  return {.writeLen = n, .auditEnd = n, .holdFrom = n, .heldAudited = 0};
}

ShieldStep StepShield(ShieldState state, ShieldEvent event) {
  switch (event) {
    case ShieldEvent::kTyped: break;
    case ShieldEvent::kTypedEnter:
      if (state.promptSeen) state = {.promptSeen = false, .shieldNext = true};
      break;
    case ShieldEvent::kOutputPrompt: state.promptSeen = true; break;
    case ShieldEvent::kOutputOther: state = {.promptSeen = false, .shieldNext = false}; break;
  }
  const bool typed = event == ShieldEvent::kTyped || event == ShieldEvent::kTypedEnter;
  return {.next = state, .recordTyped = !(typed && state.promptSeen)};
}

DataPump::DataPump(QmshBackend& backend, PasswordObfuscation& obfuscation,
                   const PumpSettings& settings, CloseHook closeDestination)
    : backend_(backend),
      obfuscation_(obfuscation),
      settings_(settings),
      closeDestination_(std::move(closeDestination)) {}

bool DataPump::PumpData(PumpContext& ctx, bool audit, int type, int streamId) {
  // Not cleared per call: nothing below looks past the `n` bytes taken.
  char* const buf = readBuffer_.data();
  QLog(SL_TRACE, "Pumping data from %d to %d with audit: %s", ctx.srcFd, ctx.dstFd,
       audit ? "Enabled" : "Disabled");

  // Take the chunk. `handled` counts its leading bytes that the audit path
  // has already dealt with in an earlier call.
  size_t n = 0;
  size_t handled = 0;
  if (ctx.residualLen > 0) {
    QLog(SL_TRACE, "Pumping from residual buffer (size %d)", ctx.residualLen);
    n = static_cast<size_t>(ctx.residualLen);
    std::memcpy(buf, ctx.residual.data(), n);
    handled = static_cast<size_t>(ctx.residualAudited);
    ctx.residualLen = 0;
    if (ctx.delayPending) {
      QLog(SL_TRACE, "Flushing enter");
      ctx.delayPending = false;
    }
    ctx.residualAudited = 0;
  } else {
    IoResult r = read_some(ctx.srcFd, std::span<char>(buf, kPumpBufferSize - 1));
    if (r.status != IoStatus::kOk) {
      QLog(SL_TRACE, "PumpData read returned %d, errno: %d (%s)", r.err == 0 ? 0 : -1, r.err,
           std::strerror(r.err));
    }
    switch (r.status) {
      case IoStatus::kOk: break;
      case IoStatus::kEof: CloseDestination(ctx.dstFd); return true;
      case IoStatus::kAgain:
        QLog(SL_TRACE, "PumpData read would have blocked or was interrupted");
        return false;
      case IoStatus::kError:
        VFW_THROW(vfw::IOException, "IOException", r.err,
                  vfw::OsErrorMessage(r.err, "PumpData error reading"));
    }
    n = r.bytes;
  }
  // A read takes at most kPumpBufferSize - 1 bytes and a residual holds no
  // more than one take: anything longer is a corrupted residual, not bad
  // input.
  if (n >= kPumpBufferSize) std::abort();

  // The first CR before any zero byte.
  const size_t textLen = ::strnlen(buf, n);
  const char* cr = static_cast<const char*>(std::memchr(buf, '\r', textLen));
  const long crOffset = cr ? cr - buf : -1;

  const size_t taken = n;  // everything taken in this call, in stream order
  const HoldBack hold = DecideHoldBack(ctx.role, std::span<const char>(buf, n), crOffset, handled,
                                       settings_.stdinFlushDelay, settings_.stdoutFlushDelay);
  const size_t writeLen = hold.writeLen;  // written now
  const size_t auditEnd = hold.auditEnd;  // audited now: [handled, auditEnd)
  if (hold.holdFrom < n) {
    std::memcpy(ctx.residual.data(), buf + hold.holdFrom, n - hold.holdFrom);
    ctx.residualLen = static_cast<int>(n - hold.holdFrom);
    ctx.residualAudited = static_cast<int>(hold.heldAudited);
    ctx.delayPending = true;
    ctx.pendingSince = RelayClock::now();
    if (ctx.role == PumpRole::kStdin) {
      QLog(SL_TRACE, "Found <CR> in STDIN offset %d. Pending it and content after. (len=%d)",
           static_cast<int>(hold.holdFrom), ctx.residualLen);
    } else {
      QLog(SL_TRACE, "Found <CR> in head of STDOUT. Pending content after it. (len=%d)",
           ctx.residualLen);
    }
  }

  IoResult w = write_all(ctx.dstFd, std::span<const char>(buf, writeLen));
  switch (w.status) {
    case IoStatus::kOk:
    case IoStatus::kEof:
      // A short count here means write(2) returned 0: the rest is dropped.
      break;
    case IoStatus::kAgain: {
      // Everything from the write position on stays, in stream order: the
      // unwritten part and any bytes a delay already held back (the read
      // buffer still holds them all). Whatever this call audits or already
      // had audited is marked so, the held-back output is not.
      const size_t keep = taken - w.bytes;
      std::memmove(ctx.residual.data(), buf + w.bytes, keep);
      ctx.residualLen = static_cast<int>(keep);
      const size_t auditedUpTo = std::max(handled, auditEnd);
      ctx.residualAudited =
          static_cast<int>(auditedUpTo > w.bytes ? std::min(auditedUpTo - w.bytes, keep) : 0);
      QLog(SL_TRACE, "Pumping to residual buffer (size %d)", ctx.residualLen);
      break;
    }
    case IoStatus::kError:
      if (w.err == EPIPE && ctx.role == PumpRole::kStdin) {
        // The real shell closed its input (a command that reads only a
        // little of it). Only this direction ends: what the shell still
        // writes, and its exit status, must reach the user. The bytes it
        // refused are not part of the session.
        QLog(SL_DEBUG, "The real shell no longer reads its input; dropping %d bytes.",
             static_cast<int>(taken - w.bytes));
        ++brokenPipes_;
        ctx.residualLen = 0;
        ctx.residualAudited = 0;
        ctx.delayPending = false;
        CloseDestination(ctx.dstFd);
        return true;
      }
      VFW_THROW(vfw::IOException, "IOException", w.err,
                vfw::OsErrorMessage(w.err, vfw::FormatMessage("PumpData error writing %d bytes",
                                                              static_cast<int>(auditEnd))
                                               .c_str()));
  }

  if (handled >= auditEnd) return false;  // audited when it was first taken
  Audit(std::span<char>(buf + handled, auditEnd - handled), crOffset >= 0, audit, type, streamId,
        ctx.role == PumpRole::kStdin);
  return false;
}

void DataPump::CloseDestination(int fd) {
  if (closeDestination_) {
    closeDestination_(fd);
  } else {
    ::close(fd);
  }
}

int DataPump::TakeBrokenPipes() {
  int n = brokenPipes_;
  brokenPipes_ = 0;
  return n;
}

void DataPump::Audit(std::span<char> chunk, bool sawCr, bool audit, int type, int streamId,
                     bool stdinDirection) {
  PasswordShield& shield = obfuscation_.shield;
  if (settings_.auditStdin) {
    ShieldEvent event;
    if (stdinDirection) {
      shield.buffer.clear();
      event = sawCr ? ShieldEvent::kTypedEnter : ShieldEvent::kTyped;
    } else {
      shield.buffer.append(chunk);
      event = shield.buffer.check() ? ShieldEvent::kOutputPrompt : ShieldEvent::kOutputOther;
    }
    const ShieldStep step = StepShield({shield.promptSeen, shield.shieldNext}, event);
    shield.promptSeen = step.next.promptSeen;
    shield.shieldNext = step.next.shieldNext;
    if (!step.recordTyped) return;
  }
  if (!audit) return;

  if (streamId == BE_DATA_IN && type == PIPE_TYPE && !settings_.sshNoTerminal) {
    QLog(SL_TRACE,
         "The streamId is BE_DATA_IN, change it to BE_DATA, so that the data can be recorded.");
    streamId = BE_DATA;
  }
  QLog(SL_TRACE, "Get %d bytes of data for streamId %d\n", static_cast<int>(chunk.size()),
       streamId);
  // Only the recorded copy changes; the bytes were already written.
  if (streamId == BE_DATA) ObfuscateStdout(obfuscation_.output, chunk);

  if (type == PIPE_TYPE) {
    size_t len = 0;
    for (char c : chunk) {
      if (c == '\n') convertBuffer_[len++] = '\r';
      convertBuffer_[len++] = c;
    }
    QLog(SL_TRACE, "readBuffer2Size size = %ld, type = PIPE", static_cast<long>(len));
    backend_.SendData(streamId, convertBuffer_.data(), len);
    return;
  }
  if (shield.shieldNext) {
    QLog(SL_TRACE, "PumpData is pumping 'xxxxxxxx\r' to represent shielded password.");
    backend_.SendData(streamId, kPasswordMask.data(), kPasswordMask.size());
    shield.shieldNext = false;
    return;
  }
  backend_.SendData(streamId, chunk.data(), chunk.size());
}
