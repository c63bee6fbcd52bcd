#include "aio/Event.hpp"

namespace tavik::aio {

using detail::callOne;

Event::Event() : event_(py::reinterpret_borrow<py::object>(api().eventType)()) {}

// Each call holds the event: an object that is not an asyncio.Event may run code in
// these methods that replaces the field holding it.
void Event::set() const { callOne(api().eventSet, py::object(event_).ptr()); }

void Event::clear() const { callOne(api().eventClear, py::object(event_).ptr()); }

bool Event::isSet() const { return detail::callTruth(api().eventIsSet, py::object(event_).ptr()); }

detail::PyAwait Event::wait() const {
    const py::object event = event_;
    // A set event needs no coroutine at all.
    if (detail::callTruth(api().eventIsSet, event.ptr()))
        return detail::PyAwait::ready(py::bool_(true));
    return detail::PyAwait(callOne(api().eventWait, event.ptr()));
}

}  // namespace tavik::aio
