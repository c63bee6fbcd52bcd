// A thread that the interpreter ends (CPython 3.11 ends a daemon thread at
// finalisation with pthread_exit when it next takes the GIL) unwinds its stack
// with a forced unwind. Every handler must let it pass: one that catches it and
// does not rethrow it aborts the process. Put before each catch-all:
//     try { ... } TAVIK_PASS_FORCED_UNWIND catch (...) { ... }
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define TAVIK_PASS_FORCED_UNWIND \
    catch (abi::__forced_unwind&) { throw; }
#else
#define TAVIK_PASS_FORCED_UNWIND
#endif
