// Cancellation guard: the guarded coroutine always runs to its end. A caller
// cancelled meanwhile keeps waiting for it and then sees the CancelledError;
// otherwise the caller gets the guarded coroutine's result or exception.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include "aio/Asyncio.hpp"
#include "aio/Task.hpp"

namespace tavik::host {

namespace py = pybind11;

namespace detail {

// Waits for `task` (an asyncio.Task) to finish whatever cancellations arrive
// meanwhile. Then: CancelledError when the caller was cancelled, else the
// task's exception, else returns normally (the result is read by the caller).
aio::Task<void> awaitUninterrupted(py::object task);

template <class T>
aio::Task<void> storeResult(aio::Task<T> inner, std::shared_ptr<std::optional<T>> slot) {
    slot->emplace(co_await inner);
}

}  // namespace detail

// The inner coroutine runs as a task of its own, so that a cancellation of the
// caller never reaches it.
template <class T>
aio::Task<T> atomicCancellable(aio::Task<T> inner) {
    if constexpr (std::is_void_v<T>) {
        py::object task = aio::createTask(std::move(inner));
        co_await detail::awaitUninterrupted(std::move(task));
    } else {
        auto slot = std::make_shared<std::optional<T>>();
        auto store = detail::storeResult(std::move(inner), slot);
        py::object task = aio::createTask(std::move(store));
        co_await detail::awaitUninterrupted(std::move(task));
        co_return std::move(**slot);
    }
}

// The same for any Python awaitable; returns the guarded coroutine object.
py::object atomicCancellable(py::object awaitable);

}  // namespace tavik::host
