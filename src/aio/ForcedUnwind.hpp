// A thread that the interpreter ends (CPython 3.11 ends a daemon thread at
// finalisation with pthread_exit when it next takes the GIL) unwinds its stack
// with a forced unwind. Unwinding the bridge's frames would run destructors
// that free Python objects without the GIL, while the main thread finalises the
// interpreter; and a handler that catches the unwind and does not rethrow it
// aborts the process. So where the unwind first meets the bridge, the thread
// is parked for good instead (what later CPython versions do themselves): it
// holds nothing, and the process ends with its main thread. A forced unwind
// while the interpreter is not finalising (a cancelled thread) goes on.
//
// Put before each catch-all:
//     try { ... } TAVIK_ON_FORCED_UNWIND catch (...) { ... }
// and run Python calls whose own locals must not be unwound through
// stopsForcedUnwind([&] { ... }).
#pragma once

#include <chrono>
#include <thread>
#include <utility>

// Through pybind11, which includes Python.h the way every platform needs.
#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace tavik::aio {

// Inside a handler of the forced unwind: parks the thread when the interpreter
// finalises, rethrows otherwise.
[[noreturn]] inline void onForcedUnwind() {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing();
#else
    const bool finalizing = _Py_IsFinalizing();
#endif
    if (!finalizing)
        throw;
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

template <class F>
decltype(auto) stopsForcedUnwind(F&& f) {
#if defined(__GLIBCXX__)
    try {
        return std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
        onForcedUnwind();
    }
#else
    return std::forward<F>(f)();
#endif
}

}  // namespace tavik::aio

#if defined(__GLIBCXX__)
#define TAVIK_ON_FORCED_UNWIND \
    catch (abi::__forced_unwind&) { ::tavik::aio::onForcedUnwind(); }
#else
#define TAVIK_ON_FORCED_UNWIND
#endif
