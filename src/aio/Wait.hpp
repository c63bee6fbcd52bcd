// Awaiting Python awaitables from a C++ coroutine: co_await aio::wait(obj).
#pragma once

#include "aio/Task.hpp"

namespace tavik::aio {

namespace detail {

// The suspension on one Python awaitable, with the semantics of `yield from
// obj.__await__()`: every send/throw of the loop is forwarded to the iterator,
// every value it yields goes back to the loop. Futures and tasks of asyncio are
// handled without an iterator (they are yielded to the loop themselves).
// Lives in the awaiting coroutine's frame for the duration of the co_await.
class PyAwait {
public:
    explicit PyAwait(py::object awaitable) noexcept : target_(std::move(awaitable)) {}
    PyAwait(PyAwait&& other) noexcept;
    PyAwait(const PyAwait&) = delete;
    PyAwait& operator=(const PyAwait&) = delete;
    PyAwait& operator=(PyAwait&&) = delete;
    ~PyAwait();

    // An awaiter that completes at once with `value`.
    static PyAwait ready(py::object value) noexcept;
    // A bare yield to the loop (what asyncio.sleep(0) does).
    static PyAwait yieldOnce() noexcept;
    // The wait for a guarded section's task, through its proxy (SectionFuture.hpp).
    static PyAwait section(py::object proxy) noexcept;

    // Runs the first step; true when the result is already there.
    bool await_ready();
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        return suspend(h, *h.promise().runner);
    }
    // The awaitable's result; throws py::error_already_set when it raised.
    py::object await_resume();

    // Driver side (the coroutine object), while suspended in this awaiter.
    enum class Step { Yield, Resume };
    // Forwards loop.send(value). Yield: *out is the new reference to hand to the loop.
    Step send(PyObject* value, PyObject** out);
    // Forwards loop.throw(); the exception is the current Python error.
    Step throwIn(PyObject** out);
    // What the coroutine waits on (borrowed; may be null), for GC and cr_await.
    PyObject* pending() const noexcept { return target_.ptr(); }

    // Inside a committed guarded section, lets the caller's cancellation through
    // at this await: one held back already, or one arriving while it waits.
    void makeInterruptible() noexcept { interruptible_ = true; }
    bool interruptible() const noexcept { return interruptible_; }

private:
    enum class Mode : unsigned char { Start, Ready, Failed, Future, Iter, Bare, Section };
    bool suspend(std::coroutine_handle<> h, Runner& runner);
    // The steps that run Python code; a thread that the interpreter ends inside
    // one is parked before anything of this await is unwound (ForcedUnwind.hpp).
    bool readyNow();
    Step sendNow(PyObject* value, PyObject** out);
    Step throwNow(PyObject** out);
    void captureError();
    void takeSectionResult();
    Step finishIter(int sendResult, PyObject* res, PyObject** out);

    py::object target_;  // the awaitable, then the iterator or the future
    PyObject* value_ = nullptr;  // result, or first yielded value before suspension
    std::exception_ptr error_;
    Mode mode_ = Mode::Start;
    bool interruptible_ = false;
};

}  // namespace detail

// co_await aio::wait(obj) -> py::object: suspends on any Python awaitable.
inline detail::PyAwait wait(py::object awaitable) noexcept {
    return detail::PyAwait(std::move(awaitable));
}

// co_await aio::interruptible(aio::sleep(10)): a wait that a cancellation may
// end even inside a committed guarded section (e.g. an idle pause between retries).
template <class Awaiter>
Awaiter interruptible(Awaiter&& awaiter) noexcept {
    awaiter.makeInterruptible();
    return std::move(awaiter);
}

// Typed result: co_await aio::waitAs<bool>(obj).
template <class T>
class TypedAwait : public detail::PyAwait {
public:
    using detail::PyAwait::PyAwait;
    explicit TypedAwait(detail::PyAwait&& base) noexcept : detail::PyAwait(std::move(base)) {}
    T await_resume() { return detail::PyAwait::await_resume().template cast<T>(); }
};

template <class T>
TypedAwait<T> waitAs(py::object awaitable) noexcept {
    return TypedAwait<T>(std::move(awaitable));
}

}  // namespace tavik::aio
