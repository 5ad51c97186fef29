// The scriptable daemon peer as the audit daemon of a sandbox, for tests of
// the shell's recording: served from a thread of the test at the daemon's
// fixed socket, stopped and started again as a real daemon would be, with
// the recorded sessions read back from its spool.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "testsupport/sandbox.h"
#include "testsupport/scratch.h"
#include "vqm/paths.h"

class TestDaemon {
 public:
  // Identifier bytes every session gets, and their GUID text.
  static constexpr char kIdentifierHex[] = "00112233445566778899aabbccddeeff";
  static constexpr char kGuid[] = "33221100-5544-7766-8899-aabbccddeeff";

  explicit TestDaemon(vqm::testsupport::Sandbox& box) : box_(box) {}
  ~TestDaemon() { peer_.reset(); }
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  // Starts the daemon (again) with `settings` (the qmd program's --set
  // forms) on the same spool. The daemon socket is a link to a fresh socket
  // for every start, because a socket the test bound into the sandbox cannot
  // be replaced in place.
  void Start(const std::vector<std::string>& settings = {}) {
    peer_.reset();
    qmd::PeerScript script;
    std::string error;
    ASSERT_TRUE(script.Set(std::string("identifier=") + kIdentifierHex, &error)) << error;
    for (const auto& s : settings) ASSERT_TRUE(script.Set(s, &error)) << s << ": " << error;
    std::string socket = "/var/vqm-test/sock" + std::to_string(++starts_);
    peer_ = std::make_unique<qmd::QmdPeer>(script, spool_);
    int listener = box_.BindUnixSocket(socket).release();
    listeners_.push_back(listener);
    ASSERT_TRUE(peer_->Serve(listener, &error)) << error;
    box_.Symlink(socket, vqm::paths::kDefaultSocket);
  }
  // Stops it: connections end, new ones are refused.
  void Stop() { peer_.reset(); }

  qmd::QmdPeer* peer() { return peer_.get(); }

  // For code forked from the test without an exec: closes its copies of the
  // listening sockets, which would otherwise keep a stopped daemon's socket
  // accepting connections that nobody serves.
  void CloseInheritedListeners() const {
    for (int fd : listeners_) ::close(fd);
  }
  const std::string& spool() const { return spool_; }

  void ClearSpool() {
    for (const auto& e : std::filesystem::directory_iterator(spool_))
      std::filesystem::remove_all(e);
  }

  // The session's recording: one line per message in arrival order, data
  // messages as "dataW #SEQ " followed by their bytes, the others as the
  // peer's event lines.
  std::vector<std::string> Recording(const std::string& guid = kGuid) const {
    std::string dir = spool_ + "/" + guid;
    std::map<std::string, std::string> streams;
    std::map<std::string, size_t> at;
    std::vector<std::string> out;
    std::istringstream events(ReadAll(dir + "/events"));
    for (std::string line; std::getline(events, line);) {
      int wire = 0;
      unsigned long long seq = 0;
      size_t len = 0;
      if (std::sscanf(line.c_str(), "data wire=%d seq=%llu len=%zu", &wire, &seq, &len) == 3) {
        std::string name = "stream" + std::to_string(wire);
        if (!streams.count(name)) streams[name] = ReadAll(dir + "/" + name);
        out.push_back("data" + std::to_string(wire) + " #" + std::to_string(seq) + " " +
                      streams[name].substr(std::min(at[name], streams[name].size()), len));
        at[name] += len;
      } else {
        out.push_back(line);
      }
    }
    return out;
  }

  // The session's recording once it holds at least `count` messages, or as
  // it is at the deadline. The relay sends while the real shell runs, so
  // the shell's output can reach the test before the messages reach here.
  std::vector<std::string> WaitForRecording(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10),
      const std::string& guid = kGuid) const {
    std::vector<std::string> rec;
    PollUntil(timeout, [&] {
      rec = Recording(guid);
      return rec.size() >= count;
    });
    return rec;
  }

  // Waits until the session's recorded stream of `wire` type holds `text`;
  // false at the deadline.
  bool WaitForStream(int wire, const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     const std::string& guid = kGuid) const {
    std::string path = spool_ + "/" + guid + "/stream" + std::to_string(wire);
    return PollUntil(timeout, [&] { return ReadAll(path).find(text) != std::string::npos; });
  }

  // The "start" file of the session (one key=value line per field).
  std::string StartFields(const std::string& guid = kGuid) const {
    return ReadAll(spool_ + "/" + guid + "/start");
  }

  static std::string ReadAll(const std::string& path) {
    return vqm::testsupport::ReadFileContents(path).value_or("");
  }

 private:
  // Checks `done` every 10 ms until it holds (true) or the time is up
  // (false, after one last check).
  template <typename Done>
  static bool PollUntil(std::chrono::milliseconds timeout, Done done) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  vqm::testsupport::Sandbox& box_;
  vqm::testsupport::TempDir spoolDir_{"vqm-peer-spool"};
  std::string spool_ = spoolDir_.path();
  std::unique_ptr<qmd::QmdPeer> peer_;
  int starts_ = 0;
  std::vector<int> listeners_;
};
