// Guarded sections: code that, once it has started to change something (it
// "commits"), must run to its end although the asyncio task that awaits it is
// cancelled meanwhile.
//
//     co_await aio::guarded(exchange())   // inside exchange(): wait for the lock,
//                                         // then co_await aio::commit(), then write
//
// A section runs from its start to its end in an asyncio task of its own, which
// its caller waits for: code inside it sees one current task, and its time
// limits and task groups bound its own work only. Before the commit a
// cancellation of the caller is passed on to the section, which ends as any
// coroutine does, and the caller with it. After the commit the section is left
// alone: the caller's CancelledError is raised at once at the co_await of
// guarded() and the section goes on to its end (its outcome dropped). A
// cancellation of the section's own task (what asyncio.run() does to every task
// left at its end) ends it as it ends any task. A commit also commits the
// sections that enclose it in the same task: once one request is out, the
// operation around it is under way. A wait marked aio::interruptible() (an idle
// pause between retries) lets the caller's cancellation through even after a
// commit.
#pragma once

#include <optional>
#include <type_traits>

#include "aio/Task.hpp"
#include "aio/Wait.hpp"

namespace tavik::aio {

namespace detail {

// One open section of a chain that runs in a section's own task.
class Section {
public:
    Section(Runner& runner, bool committed) noexcept : runner_(&runner), outer_(runner.innermost) {
        runner.innermost = this;
        if (committed)
            commit();
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    ~Section() { runner_->innermost = outer_; }

    // Commits this section and every open one around it.
    void commit() noexcept {
        for (Section* s = this; s && !s->committed_; s = s->outer_)
            s->committed_ = true;
    }
    bool committed() const noexcept { return committed_; }

private:
    Runner* runner_;
    Section* outer_;
    bool committed_ = false;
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

// The section's own task, seen from the caller: starts it, waits for it, and
// hands the frame over to it when the caller leaves first.
class SectionLink {
public:
    // Makes the coroutine object that runs `frame` and its task (throws
    // py::error_already_set when either cannot be made: nothing has run then).
    // `releaseFrame(owner)` gives up the caller's ownership of the frame.
    SectionLink(std::coroutine_handle<> frame, PromiseBase& promise, bool detachable, bool committed,
                const Runner& caller, void* owner, void (*releaseFrame)(void*));
    SectionLink(const SectionLink&) = delete;
    SectionLink& operator=(const SectionLink&) = delete;
    // Before the caller's frame (and the section's frame it owns) goes: a
    // section that has not ended keeps running in its task, which takes its
    // frame; one that may still be cancelled (see above) is cancelled there.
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
Task<T> runSection(Task<T> task, bool detachable, bool committed) {
    Runner& runner = *(co_await CurrentPromise{})->runner;
    if (!task.valid())
        throw std::logic_error("aio::guarded: an empty Task");
    if (runner.sectionTask) {
        // Inside a section's own task already: the section opens in it.
        Section section(runner, committed);
        co_return co_await task;
    }
    SectionLink link(task.handle(), task.handle().promise(), detachable, committed, runner, &task,
                     &releaseTask<T>);
    auto waitForIt = link.wait();
    co_await waitForIt;
    link.ended();
    co_return task.handle().promise().take();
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

// co_await aio::uncancellable(task): committed from the start, and the caller
// stays with it: `task` runs to its end whatever cancellations arrive
// meanwhile, and the futures it waits on are not cancelled. Then, if a
// cancellation arrived, CancelledError is raised here (also when `task`
// failed); otherwise its result or exception.
template <class T>
Task<T> uncancellable(Task<T> task) {
    return detail::runSection(std::move(task), false, true);
}

}  // namespace tavik::aio
