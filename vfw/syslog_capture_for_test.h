// Test helper: records every framework syslog line while in scope.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "vfw/detail/syslog_sink.h"

namespace vfw::testing {

struct SyslogLine {
  int priority;
  std::string text;
};

class SyslogCapture {
 public:
  SyslogCapture() {
    Clear();
    // Installs Record as the syslog writer and keeps the writer it replaced, which the destructor
    // puts back.
    previous_ = detail::SetSyslogWriteForTest(&Record);
  }
  ~SyslogCapture() { detail::SetSyslogWriteForTest(previous_); }
  // Copying is deleted, so the saved writer is restored by exactly one destructor.
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  static std::vector<SyslogLine> Lines() {
    std::lock_guard<std::mutex> guard(Mu());
    // Returns a copy made under the lock, so callers can iterate without holding the mutex.
    return Store();
  }
  static void Clear() {
    std::lock_guard<std::mutex> guard(Mu());
    Store().clear();
  }
  // Lines whose text contains `part`.
  static std::vector<SyslogLine> Matching(const std::string& part) {
    std::vector<SyslogLine> out;
    for (auto& l : Lines())
      if (l.text.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  static std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (auto& l : Lines()) out.push_back(l.text);
    return out;
  }

 private:
  static std::mutex& Mu() {
    // Function-local statics shared by every capture object; Clear at construction empties what
    // earlier scopes left.
    static std::mutex mu;
    return mu;
  }
  static std::vector<SyslogLine>& Store() {
    static std::vector<SyslogLine> lines;
    return lines;
  }
  // A plain function, so it can be passed as the writer pointer. It copies the C string into the
  // shared store under the lock.
  static void Record(int priority, const char* line) {
    std::lock_guard<std::mutex> guard(Mu());
    Store().push_back({priority, line});
  }
  detail::SyslogWriteFn previous_;
};

}  // namespace vfw::testing
