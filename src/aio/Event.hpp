// Typed handle on an asyncio.Event.
#pragma once

#include "aio/Asyncio.hpp"

namespace tavik::aio {

class Event {
public:
    Event();  // a new asyncio.Event()
    explicit Event(py::object event) noexcept : event_(std::move(event)) {}

    void set() const;
    void clear() const;
    bool isSet() const;
    // co_await event.wait(): returns at once when set, else waits for set().
    detail::PyAwait wait() const;

    // The asyncio.Event itself (for exposing it as an attribute).
    const py::object& object() const noexcept { return event_; }

private:
    py::object event_;
};

}  // namespace tavik::aio
