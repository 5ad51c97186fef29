// The channels between the relay and the real shell, and the modes of the
// user's own terminal.
//
// Each of the shell's standard descriptors gets a channel: a pseudo-terminal
// pair when the descriptor is a terminal, a pipe otherwise. Two descriptors
// on the same terminal (or standard error on the very file of standard
// output) share one channel, so the real shell sees one terminal where the
// user has one. The relay keeps the master ends and its pipe ends; the child
// opens the slaves and takes its pipe ends onto 0, 1 and 2.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>
#include <termios.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "io_util.h"
#include "unique_fd.h"

struct Session;

// Standard input's stream number, also its descriptor on the user's side.
inline constexpr int kStdinStream = 0;

// `sameAs`: which earlier stream's channel a stream reuses.
inline constexpr int kSameAsStdin = 0;
inline constexpr int kSameAsStdout = 1;
inline constexpr int kOwnChannel = 3;

// Size of the slave-name buffer of OpenPty.
inline constexpr size_t kPtyNameSize = 1024;

// One standard descriptor and its channel to the real shell.
struct IODescriptor {
  IOType type = PIPE_TYPE;
  int sameAs = kOwnChannel;
  std::string parentTtyName;  // ttyname() in the relay; empty when unknown
  std::string childTtyName;   // slave path of this stream's pty
  termios savedAttributes{};  // the user's attributes, read at classification
  // Owned only by a stream with a channel of its own; a sharing stream
  // reaches its channel through StdioChannels::ChannelOf.
  UniqueFd master;
  UniqueFd slave;
  std::array<UniqueFd, 2> pipeFds;  // [0] read end, [1] write end
};

// Saves one descriptor's terminal attributes and puts them back, once.
class TerminalModeGuard {
 public:
  TerminalModeGuard() = default;
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;
  ~TerminalModeGuard() { Restore(); }

  void Arm(int fd, const termios& saved);
  // Forget without restoring (someone else restored the descriptor).
  void Disarm() { armed_ = false; }
  void Restore();

 private:
  int fd_ = -1;
  termios saved_{};
  bool armed_ = false;
};

// Everything this module keeps for the process: three records, the relay's
// descriptor per stream, /dev/tty and the window size.
struct StdioChannels {
  std::array<IODescriptor, 3> io;
  // The relay's end per stream: stdin's pty master or pipe write end,
  // stdout's and stderr's pty master or pipe read end. Streams sharing a
  // channel hold the same number. Set non-blocking. -1 once closed.
  std::array<int, 3> parentFd{-1, -1, -1};
  UniqueFd devTty;
  termios devTtySavedAttributes{};
  bool devTtyOpener = false;
  winsize windowSize{24, 80, 0, 0};
  // OpenChannels has run (some channels may exist even when it failed).
  bool opened = false;
  // Puts back the terminal that raw mode changed if the process leaves
  // without RestoreTerminal (an early return or an exception).
  TerminalModeGuard rawGuard;

  // The record that owns `stream`'s channel.
  const IODescriptor& ChannelOf(int stream) const;
  int Master(int stream) const { return ChannelOf(stream).master.get(); }
  int Slave(int stream) const { return ChannelOf(stream).slave.get(); }
  int PipeEnd(int stream, int end) const { return ChannelOf(stream).pipeFds[end].get(); }
  bool AllTerminals() const;

  // Closes the relay's descriptor `fd` through its owner and forgets it in
  // parentFd. For descriptors the relay does not own (0, 1, 2) it closes the
  // number. Used when a relay direction reaches end of file.
  void CloseRelayFd(int fd);
  // Closes, in the relay after the fork, the ends that now belong to the
  // child: the slave of every own pty and the child's end of every pipe.
  void CloseChildEnds();
};

// --- Pure decisions (no descriptors touched) ---------------------------------

// What the relay can learn about one of its standard descriptors.
struct StdioFacts {
  bool isTty = false;
  std::string ttyName;  // empty when ttyname fails
  bool statOk = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct StreamClass {
  IOType type = PIPE_TYPE;
  int sameAs = kOwnChannel;
  bool operator==(const StreamClass&) const = default;
};

// Types and channel sharing of the three streams. Terminal names compare as
// plain text, so two terminals whose names are unknown count as one.
std::array<StreamClass, 3> ClassifyStreams(const std::array<StdioFacts, 3>& facts);

// The stream whose user terminal a window-size change is read from, and
// whose pty takes the new size: standard input when it is a terminal, else
// the first of standard output and standard error that is one (with input
// piped, the user still watches and resizes the output's terminal); -1 when
// none is a terminal.
int WindowSizeStream(const std::array<IOType, 3>& types);

// --- Operations, in the order the start-up sequence calls them ---------------

// Reads descriptors 0, 1 and 2: type, sharing, terminal names, attributes.
void ClassifyStdio(StdioChannels& ch);

// Creates the ptys and pipes (close-on-exec; relay ends non-blocking) and
// fills parentFd. The first failure stops it; returns 0 or that failure's
// errno.
int OpenChannels(StdioChannels& ch);

// Measures the user's window size (24x80 when standard output is not a
// terminal or the size cannot be read) and fills the session's parent and
// login-record terminal names.
void MeasureWindowSize(StdioChannels& ch, Session& s);

// Raw mode for the session: descriptor 0 when all three streams are
// terminals, or when standard input is a terminal (then with output
// processing kept unless standard output is that terminal too); otherwise
// /dev/tty when the audit target is a /dev/tty opener
// ("qmsh.devtty.opener.list"); otherwise nothing. Pending input is kept.
void SetUpRawMode(StdioChannels& ch, Session& s);

// Restores exactly one terminal (/dev/tty when open, else the first stream
// that is a terminal) to its saved attributes, then closes /dev/tty and the
// relay's descriptors.
void RestoreTerminal(StdioChannels& ch);

// Closes every channel before stepping aside (nothing of it may reach the
// real shell that runs unaudited).
void CloseOpenedChannels(StdioChannels& ch);

// --- Routines shared with the child ---------------------------------------

// Opens a pty pair (close-on-exec, never the relay's controlling terminal).
// The slave's path is written into `name`, always terminated. Optional
// attributes and size are applied to the slave. 0, or -1 with errno set; the
// master stays in *master when only the slave failed.
int OpenPty(UniqueFd* master, UniqueFd* slave, std::span<char> name, const termios* attributes,
            const winsize* size);

// Raw mode on `fd`'s terminal, with `oflagOverride` OR-ed into the output
// flags (OPOST keeps output processing for piped output).
void SetTtyRaw(int fd, unsigned oflagOverride);

// Gives the child's terminal the user's attributes and window size; 1 when
// either is absent, else 0 (failures are logged only).
int SetChildTerminal(int fd, const termios* attributes, const winsize* size);
