// Guarded sections: code that, once it has started to change something (it
// "commits"), must run to its end although the asyncio task that runs it is
// cancelled meanwhile.
//
//     co_await aio::guarded(exchange())   // inside exchange(): wait for the lock,
//                                         // then co_await aio::commit(), then write
//
// Before the commit a cancellation ends the section as it ends any coroutine.
// After it the futures the section waits on are never cancelled; a cancellation
// of the awaiting task is raised at once at the co_await of guarded(), and the
// section goes on to its end in a task of its own (its result is dropped). A
// commit also commits the sections that enclose it: once one request is out,
// the operation around it is under way. A wait marked aio::interruptible() (an
// idle pause between retries) lets a cancellation through even after a commit.
#pragma once

#include <optional>
#include <type_traits>

#include "aio/Task.hpp"

namespace tavik::aio {

namespace detail {

// One open section, living in the frame of the coroutine that runs it.
class Section {
public:
    // `detachable`: a cancellation after the commit moves the rest of the
    // section to a task of its own; otherwise it is held back until the end.
    Section(PromiseBase* frame, bool detachable, bool committed) noexcept;
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    ~Section() { close(); }

    // The coroutine that the section runs (what moves when it detaches).
    void watch(std::coroutine_handle<> inner, PromiseBase* innerPromise) noexcept {
        inner_ = inner;
        innerPromise_ = innerPromise;
    }
    // Commits this section and every open one around it.
    void commit() noexcept;
    bool detached() const noexcept { return detached_; }
    // Ends the section; when it was the last committed one and a cancellation
    // was held back, throws that CancelledError (py::error_already_set).
    void leave();

private:
    friend struct DetachAccess;
    void close() noexcept;
    Runner* runner() const noexcept { return frame_->runner; }

    PromiseBase* frame_;
    Section* outer_ = nullptr;
    std::coroutine_handle<> inner_;
    PromiseBase* innerPromise_ = nullptr;
    bool detachable_;
    bool committed_ = false;
    bool detached_ = false;
    bool open_ = true;
};

struct CommitAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        if (Section* s = h.promise().runner->innermost)
            s->commit();
        return false;
    }
    void await_resume() const noexcept {}
};

template <class T>
Task<T> runSection(Task<T> task, bool detachable, bool committed) {
    Section section(co_await CurrentPromise{}, detachable, committed);
    section.watch(task.handle(), task.valid() ? &task.handle().promise() : nullptr);
    if constexpr (std::is_void_v<T>) {
        try {
            co_await task;
        } catch (...) {
            if (section.detached())
                (void)task.release();  // the section's own task owns the frame now
            section.leave();
            throw;
        }
        section.leave();
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await task);
        } catch (...) {
            if (section.detached())
                (void)task.release();
            section.leave();
            throw;
        }
        section.leave();
        co_return std::move(*result);
    }
}

}  // namespace detail

// co_await aio::commit(): from here on the innermost guarded section (and those
// around it) runs to its end. Does not suspend.
inline detail::CommitAwaiter commit() noexcept { return {}; }

// co_await aio::guarded(task): see above.
template <class T>
Task<T> guarded(Task<T> task) {
    return detail::runSection(std::move(task), true, false);
}

// The same, committed from the start: for a coroutine whose point of no return
// is not known (any Python awaitable). Waits that coroutines below mark as
// interruptible, or that come before their own sections commit, stay so.
template <class T>
Task<T> guardedFromStart(Task<T> task) {
    return detail::runSection(std::move(task), true, true);
}

// co_await aio::uncancellable(task): committed from the start and never moved:
// runs `task` to its end in the awaiting asyncio task whatever cancellations
// arrive meanwhile; the futures it waits on are not cancelled. Then, if a
// cancellation arrived, CancelledError is raised here (also when `task`
// failed); otherwise its result or exception.
template <class T>
Task<T> uncancellable(Task<T> task) {
    return detail::runSection(std::move(task), false, true);
}

}  // namespace tavik::aio
