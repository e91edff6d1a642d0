// The error a call throws, for tests that check messages and variants.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kyv_core/error.h"

namespace kyv_test {

// The kyv error `f` throws; a test failure (and an Invalid "none") when it
// throws nothing.
inline kyv_core::error::Error error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const kyv_core::error::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return kyv_core::error::Error::invalid("none");
}

// The message of the kyv error `f` throws, or "(no error)".
inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const kyv_core::error::Error& e) {
    return e.message();
  }
  return "(no error)";
}

}  // namespace kyv_test
