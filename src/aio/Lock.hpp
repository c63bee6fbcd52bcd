// Typed handle on an asyncio.Lock with a scoped guard.
#pragma once

#include "aio/Asyncio.hpp"

namespace tavik::aio {

// Releases the lock when destroyed (also when an exception or a cancellation
// unwinds the coroutine that holds it).
class LockGuard {
public:
    LockGuard() noexcept = default;
    explicit LockGuard(py::object lock) noexcept : lock_(std::move(lock)) {}
    LockGuard(LockGuard&& other) noexcept = default;
    LockGuard& operator=(LockGuard&& other);
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() { unlock(); }

    bool ownsLock() const noexcept { return bool(lock_); }
    // Releases now; later calls and the destructor do nothing.
    void unlock();

private:
    py::object lock_;
};

class Lock {
public:
    Lock();  // a new asyncio.Lock()
    explicit Lock(py::object lock) noexcept : lock_(std::move(lock)) {}

    class Acquire : public detail::PyAwait {
    public:
        Acquire(detail::PyAwait&& base, py::object lock) noexcept
            : detail::PyAwait(std::move(base)), lock_(std::move(lock)) {}
        LockGuard await_resume() {
            detail::PyAwait::await_resume();
            return LockGuard(std::move(lock_));
        }

    private:
        py::object lock_;
    };

    // auto guard = co_await lock.acquire();
    Acquire acquire() const;
    bool locked() const;
    void release() const;

    const py::object& object() const noexcept { return lock_; }

private:
    py::object lock_;
};

}  // namespace tavik::aio
