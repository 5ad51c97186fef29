// How the daemon client's tests look at a failure: the text of the
// LRPC2Exception a call throws, the way the shell would log it.
#pragma once

#include <functional>
#include <string>

#include "vfw/error_util.h"

// The exception's text, or "" when the call throws none.
inline std::string ThrownText(const std::function<void()>& call) {
  try {
    call();
  } catch (const LRPC2Exception& e) {
    return e.what();
  }
  return "";
}
