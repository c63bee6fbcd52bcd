// What a cancellation does to a guarded section (Shield.hpp): the policies and
// the rules, all in SectionRules.cpp. The driver (Coroutine.cpp) and the
// caller's proxy (SectionFuture.cpp) carry the decisions out; they decide
// nothing themselves.
#pragma once

// Through pybind11, which includes Python.h the way every platform needs.
#include <pybind11/pybind11.h>

namespace tavik::aio::detail {

// How a section treats a cancellation of its caller.
enum class Policy : unsigned char {
    Guarded,           // aio::guarded(): open until aio::commit(), then the caller is let go
    CommittedAtStart,  // aio::guardedFromStart(): the caller is let go from the start
    KeepsCaller,       // aio::uncancellable(): committed from the start, the caller waits for its end
};

// A section that runs in a task of its own. Sections opened inside it run
// inline, in its task, and share this state.
struct SectionState {
    explicit SectionState(Policy p) noexcept : policy(p), committed(p != Policy::Guarded) {}
    Policy policy;
    bool committed;
};

// co_await aio::commit() inside the section's task, at any depth.
void commitSection(SectionState& section) noexcept;
// A section of policy `nested` opens inside `enclosing`'s task: one committed
// from its start commits the enclosing one, whose policy alone decides what
// its caller sees.
void openNestedSection(SectionState& enclosing, Policy nested) noexcept;

// What a cancel() of the caller's task does to the section it waits for.
enum class OnCancel : unsigned char {
    PassOn,    // cancel the section's task; the caller waits for its end
    LetGo,     // the caller's CancelledError now; the section runs on
    HoldBack,  // declined; raised at the section's next interruptible wait, and to the caller at its end
};
OnCancel onCallerCancel(PyObject* section) noexcept;

// The caller's frame goes while the section runs (closed or thrown into by
// hand, collected): whether the section's task is cancelled then (otherwise it
// runs on, its outcome dropped).
bool endsWithLeavingCaller(PyObject* section) noexcept;

// How the section's own task ends, from what the section ended with.
enum class Outcome : unsigned char { Value, Failed, Cancelled, Interrupt };
enum class TaskEnd : unsigned char {
    WithNone,       // the caller, if it still waits, takes the outcome from the frame
    Cancelled,      // the task ends cancelled
    WithInterrupt,  // the task raises it, out of the loop's run
};
TaskEnd sectionTaskEnd(Outcome outcome, bool callerWaits) noexcept;

// What the rules need to know of a section's coroutine object; the driver
// answers (Coroutine.cpp).
struct SectionFacts {
    const SectionState* state = nullptr;
    bool ended = false;
    bool atInterruptibleWait = false;  // suspended at a wait marked aio::interruptible()
    PyObject* waitsFor = nullptr;      // a section whose task it waits for (borrowed), or null
};
SectionFacts sectionFacts(PyObject* section) noexcept;

}  // namespace tavik::aio::detail
