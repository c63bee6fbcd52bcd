// C++20 coroutines that run on the Python asyncio event loop.
//
// A coroutine returning aio::Task<T> starts suspended. Handed to Python (through
// the type caster below or aio::toPython) it becomes an object implementing the
// coroutine protocol, which the loop drives with send()/throw(). Inside, the
// coroutine may
//   co_await aio::wait(pythonAwaitable)   -> py::object (the awaitable's result)
//   co_await otherTask                     -> U (nested C++ coroutine, no Python round trip)
// A Python exception raised by an awaited object is thrown at the co_await as
// py::error_already_set; asyncio.CancelledError arrives the same way.
//
// g++ 12: bind a Task built from a call to a named local before awaiting it when
// the call's arguments are non-trivial temporaries, and never put co_await in the
// arms of a conditional expression (it drops a reference there): use if/else.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "aio/ForcedUnwind.hpp"

namespace tavik::aio {

namespace py = pybind11;

template <class T = void>
class Task;

namespace detail {

class PyAwait;
class PromiseBase;
struct SectionState;

// Per coroutine object: the chain of C++ coroutines it drives, and where that
// chain is suspended.
struct Runner {
    // The frame to run next. Hand-overs between the coroutines of a chain go
    // through here, back to the driver's loop, instead of resuming one frame
    // from inside another: the machine stack stays flat however many awaits
    // complete without suspending, whatever the compiler optimises.
    std::coroutine_handle<> next;
    std::coroutine_handle<> suspended;  // innermost coroutine, waiting in `awaiter`
    PyAwait* awaiter = nullptr;
    PyObject* yielded = nullptr;  // new reference for the loop after a fresh suspension
    PyObject* object = nullptr;   // the coroutine object that drives this chain (borrowed)
    // The guarded section (Shield.hpp) whose own task runs this chain, or null.
    // Sections opened in such a chain run inline; a section started in any
    // other chain runs in a task of its own, and the chain waits for that task.
    SectionState* section = nullptr;
    // A cancellation of the caller that an uncancellable section held back: the
    // next wait marked interruptible raises it (owned).
    PyObject* deferredCancel = nullptr;
    // A KeyboardInterrupt or SystemExit met where it could not be raised (a
    // guard's destructor), kept for this chain to raise (owned).
    PyObject* keptInterrupt = nullptr;
};
// co_await CurrentPromise{} -> the promise of the awaiting coroutine, without suspending.
struct CurrentPromise {
    PromiseBase* promise = nullptr;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        promise = &h.promise();
        return false;
    }
    PromiseBase* await_resume() const noexcept { return promise; }
};

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    // The awaiting coroutine (if any) runs next, from the driver's loop.
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
        auto& promise = h.promise();
        promise.runner->next = promise.continuation;
    }
    void await_resume() const noexcept {}
};

// Runs the chain from `h` until it suspends on a Python awaitable or ends.
inline void runFrom(Runner& runner, std::coroutine_handle<> h) {
    runner.next = h;
    while (auto n = std::exchange(runner.next, {}))
        n.resume();
}

class PromiseBase {
public:
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() {
        error = std::current_exception();
        // Only a forced unwind (a thread that ends) has no exception_ptr.
        if (!error)
            onForcedUnwind();
    }

    Runner* runner = nullptr;
    std::coroutine_handle<> continuation;  // awaiting C++ coroutine, if nested
    std::exception_ptr error;
    // Result as a new Python reference; throws on failure. Set when exposed to Python.
    PyObject* (*resultToPython)(PromiseBase&) = nullptr;
};

template <class T>
class Promise : public PromiseBase {
public:
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) noexcept(std::is_nothrow_constructible_v<T, U&&>) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
    static PyObject* toPython(PromiseBase& base) {
        auto& self = static_cast<Promise&>(base);
        if constexpr (std::is_base_of_v<py::object, T>)
            return std::move(*self.value).release().ptr();
        else
            return py::cast(std::move(*self.value)).release().ptr();
    }
    std::optional<T> value;
};

template <>
class Promise<void> : public PromiseBase {
public:
    Task<void> get_return_object() noexcept;
    void return_void() const noexcept {}
    void take() const {
        if (error)
            std::rethrow_exception(error);
    }
    static PyObject* toPython(PromiseBase&) { return py::none().release().ptr(); }
};

// Builds the Python coroutine object that takes over `handle`.
py::object makeCoroutineObject(std::coroutine_handle<> handle, PromiseBase& promise,
                               py::handle owner, const char* name);

}  // namespace detail

// Owns a coroutine frame until it is awaited (nested) or handed to Python.
template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;
    using value_type = T;

    Task() noexcept = default;
    explicit Task(Handle h) noexcept : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool valid() const noexcept { return bool(handle_); }
    Handle handle() const noexcept { return handle_; }
    Handle release() noexcept { return std::exchange(handle_, {}); }

    class Awaiter {
    public:
        explicit Awaiter(Handle h) noexcept : child_(h) {}
        // An empty or already finished Task completes at once (await_resume reports it).
        bool await_ready() const noexcept { return !child_ || child_.done(); }
        template <class P>
        void await_suspend(std::coroutine_handle<P> parent) noexcept {
            auto& child = child_.promise();
            child.runner = parent.promise().runner;
            child.continuation = parent;
            child.runner->next = child_;  // started by the driver's loop
        }
        T await_resume() {
            if (!child_)
                throw std::logic_error("aio::Task: awaiting an empty Task");
            return child_.promise().take();
        }

    private:
        Handle child_;
    };

    // The frame stays owned by this Task and is destroyed with it.
    Awaiter operator co_await() const& noexcept { return Awaiter(handle_); }
    Awaiter operator co_await() const&& noexcept { return Awaiter(handle_); }

private:
    void reset() noexcept {
        if (handle_)
            handle_.destroy();
        handle_ = {};
    }
    Handle handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Hands the coroutine to Python as an object with the coroutine protocol. The
// object holds a reference to `owner` (e.g. the client whose method made the
// coroutine) for as long as it lives. `name` becomes its __name__/__qualname__.
template <class T>
py::object toPython(Task<T>&& task, py::handle owner = py::handle(), const char* name = nullptr) {
    auto h = task.release();
    if (!h)
        throw std::invalid_argument("aio::toPython: empty Task");
    auto& promise = h.promise();
    promise.resultToPython = &detail::Promise<T>::toPython;
    return detail::makeCoroutineObject(h, promise, owner, name);
}

// Python type of the coroutine objects (for isinstance checks in tests).
py::handle coroutineType();

// The owner of a bridge coroutine object that has not ended (borrowed), or a null handle.
py::handle coroutineOwner(py::handle coro) noexcept;

}  // namespace tavik::aio

namespace pybind11::detail {

// Returning aio::Task<T> from a bound function gives Python a coroutine object.
// It keeps the call's first argument (self, for methods) alive.
template <class T>
struct type_caster<tavik::aio::Task<T>> {
    static constexpr auto name = const_name("Coroutine");
    static handle cast(tavik::aio::Task<T>&& task, return_value_policy, handle parent) {
        return tavik::aio::toPython(std::move(task), parent).release();
    }
};

}  // namespace pybind11::detail
