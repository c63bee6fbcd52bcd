// Shielded sections: code that must run to its end although the asyncio task
// that runs it is cancelled meanwhile.
#pragma once

#include <type_traits>

#include "aio/Task.hpp"

namespace tavik::aio {

namespace detail {

// Holds a shielded section open on a runner for its lifetime.
class ShieldScope {
public:
    explicit ShieldScope(Runner* runner) noexcept;
    ShieldScope(const ShieldScope&) = delete;
    ShieldScope& operator=(const ShieldScope&) = delete;
    ~ShieldScope() { close(); }
    // Ends the section; when it was the outermost one and a cancellation was
    // held back, throws that CancelledError (py::error_already_set).
    void leave();

private:
    void close() noexcept;
    Runner* runner_;
};

}  // namespace detail

// co_await aio::uncancellable(task): runs `task` in the awaiting asyncio task,
// to its end, whatever cancellations arrive meanwhile; the futures it waits on
// are not cancelled. Then, if a cancellation arrived, CancelledError is raised
// here (also when `task` failed); otherwise its result or exception.
template <class T>
Task<T> uncancellable(Task<T> task) {
    detail::ShieldScope scope(co_await detail::CurrentRunner{});
    if constexpr (std::is_void_v<T>) {
        try {
            co_await task;
        } catch (...) {
            scope.leave();
            throw;
        }
        scope.leave();
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await task);
        } catch (...) {
            scope.leave();
            throw;
        }
        scope.leave();
        co_return std::move(*result);
    }
}

}  // namespace tavik::aio
