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
// Begin each catch-all with passForcedUnwind(), and run Python calls whose own
// locals must not be unwound through stopsForcedUnwind([&] { ... }).
#pragma once

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

// Through pybind11, which includes Python.h the way every platform needs.
#include <pybind11/pybind11.h>

namespace tavik::aio {

// Inside a handler that met the forced unwind: parks the thread when the
// interpreter finalises, rethrows otherwise.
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

// First thing in a catch-all: an exception that has no C++ object (the forced
// unwind; or one from another runtime, which no C++ handler can keep) is not
// swallowed. (A handler of abi::__forced_unwind itself would bind a reference
// to an object that does not exist.)
inline void passForcedUnwind() {
    if (!std::current_exception())
        onForcedUnwind();
}

template <class F>
decltype(auto) stopsForcedUnwind(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        passForcedUnwind();
        throw;
    }
}

}  // namespace tavik::aio
