// The wall between the layer's own code and whatever calls it without C++ exceptions: every
// thread body of the layer and every libmosquitto callback runs through guarded(), so that no
// exception reaches a C caller or ends the process through std::terminate.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <iostream>

namespace dim::detail {

//! Runs body. Whatever it throws is reported on stderr ("dim: <what> raised: <why>; <then>")
//! and stops there; returns false then, so that the caller takes its safe course (the one then
//! names). A thread's cancellation unwinds through it. Builds no string on failure: a report
//! must not fail for want of memory.
template <typename F>
bool guarded(const char* what, const char* then, F&& body) {
  try {
    body();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being cancelled: that unwinding must go on
  } catch (const std::exception& e) {
    std::cerr << "dim: " << what << " raised: " << e.what() << "; " << then << std::endl;
  } catch (...) {
    std::cerr << "dim: " << what << " raised an unknown exception; " << then << std::endl;
  }
  return false;
}

}  // namespace dim::detail
