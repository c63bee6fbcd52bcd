// Guarded sections: code that, once it has started to change something (it
// "commits"), must run to its end although the asyncio task that awaits it is
// cancelled meanwhile.
//
//     co_await aio::guarded(exchange())   // inside exchange(): wait for the lock,
//                                         // then co_await aio::commit(), then write
//
// A section runs from its start to its end in an asyncio task of its own, which
// its caller waits for: code inside it sees one current task, and its time
// limits and task groups bound its own work only. What a cancellation of the
// caller does before and after the commit, at any depth, is said in
// SectionRules.cpp, with the three policies below.
#pragma once

#include "aio/SectionRules.hpp"
#include "aio/Task.hpp"
#include "aio/Wait.hpp"

namespace tavik::aio {

namespace detail {

struct CommitAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        if (SectionState* s = h.promise().runner->section)
            commitSection(*s);
        return false;
    }
    void await_resume() const noexcept {}
};

// The section's own task, seen from the caller: starts it, waits for it, and
// hands the frame over to it when the caller leaves first.
class SectionLink {
public:
    // Makes the coroutine object that runs `frame` and its task (throws
    // py::error_already_set when either cannot be made: nothing has run then).
    // `releaseFrame(owner)` gives up the caller's ownership of the frame.
    SectionLink(std::coroutine_handle<> frame, PromiseBase& promise, Policy policy, const Runner& caller,
                void* owner, void (*releaseFrame)(void*));
    SectionLink(const SectionLink&) = delete;
    SectionLink& operator=(const SectionLink&) = delete;
    // Before the caller's frame (and the section's frame it owns) goes: a
    // section that has not ended keeps running in its task, which takes its
    // frame, unless the rules end it with its caller.
    ~SectionLink();

    // co_await link.wait(): until the section's task has ended.
    PyAwait wait() const;
    // The caller takes the outcome from the frame itself after this.
    void ended() noexcept;

private:
    void abandon() noexcept;

    PyObject* object_;  // the section's coroutine object (owned)
    PyObject* proxy_;   // what the caller's task waits on (owned)
    std::coroutine_handle<> frame_;
    void* owner_;
    void (*releaseFrame_)(void*);
    bool ended_ = false;
};

template <class T>
void releaseTask(void* task) {
    (void)static_cast<Task<T>*>(task)->release();
}

template <class T>
Task<T> runSection(Task<T> task, Policy policy) {
    Runner& runner = *(co_await CurrentPromise{})->runner;
    if (!task.valid())
        throw std::logic_error("aio::guarded: an empty Task");
    if (runner.section) {
        // Inside a section's own task already: the section opens in it.
        openNestedSection(*runner.section, policy);
        co_return co_await task;
    }
    SectionLink link(task.handle(), task.handle().promise(), policy, runner, &task, &releaseTask<T>);
    auto waitForIt = link.wait();
    co_await waitForIt;
    link.ended();
    co_return task.handle().promise().take();
}

}  // namespace detail

// co_await aio::commit(): from here on the section runs to its end, and with it
// the section around it in the same task. Does not suspend.
inline detail::CommitAwaiter commit() noexcept { return {}; }

// co_await aio::guarded(task): see above.
template <class T>
Task<T> guarded(Task<T> task) {
    return detail::runSection(std::move(task), detail::Policy::Guarded);
}

// The same, committed from the start: for a coroutine whose point of no return
// is not known (any Python awaitable). Only the waits that coroutines below
// mark as interruptible let the caller's cancellation in.
template <class T>
Task<T> guardedFromStart(Task<T> task) {
    return detail::runSection(std::move(task), detail::Policy::CommittedAtStart);
}

// co_await aio::uncancellable(task): committed from the start, and the caller
// stays with it: `task` runs to its end whatever cancellations arrive
// meanwhile, and the futures it waits on are not cancelled. Then, if a
// cancellation arrived, CancelledError is raised here (also when `task`
// failed); otherwise its result or exception.
template <class T>
Task<T> uncancellable(Task<T> task) {
    return detail::runSection(std::move(task), detail::Policy::KeepsCaller);
}

}  // namespace tavik::aio
