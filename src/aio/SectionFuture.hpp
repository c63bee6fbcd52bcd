// What a caller's task waits on while a guarded section runs in a task of its
// own: a proxy of that task. It forwards the future protocol to the task, and
// carries out what the rules (SectionRules.cpp) say a cancel() of the caller
// does:
//   - PassOn: the cancellation is passed on to the section's task, and the
//     caller goes on waiting for the section to end;
//   - LetGo: the caller's wakeup is taken off the task and called now with the
//     proxy, whose result is then CancelledError; the section runs on;
//   - HoldBack: the cancel() is declined (the caller's task raises
//     CancelledError once the section has ended), and held for the section's
//     next interruptible wait.
#pragma once

// Through pybind11, which includes Python.h the way every platform needs.
#include <pybind11/pybind11.h>

namespace tavik::aio::detail {

// New reference to a proxy of `task`, which runs the section coroutine object
// `section`; null with an error set on failure.
PyObject* makeSectionProxy(PyObject* task, PyObject* section);
bool isSectionProxy(PyObject* obj) noexcept;
// The section the caller waits for through `proxy` (borrowed), or null once the
// caller no longer waits through it.
PyObject* proxySection(PyObject* proxy) noexcept;
PyObject* proxyTask(PyObject* proxy) noexcept;
// The caller no longer waits through this proxy: a cancel() of it acts as on a plain future.
void forgetSection(PyObject* proxy) noexcept;
// The section's task has ended, or the caller let it go.
bool sectionEnded(PyObject* proxy);
// Marks the proxy as waited on again, before it is handed back to the loop.
void rearmSectionProxy(PyObject* proxy) noexcept;

// Implemented by the coroutine driver: keeps CancelledError(msg) for the
// section's next interruptible wait.
void holdBackCancel(PyObject* section, PyObject* msg);

}  // namespace tavik::aio::detail
