/*
 * Drives an asyncio.Event by passing the held object to the callables that api() keeps for its
 * type; wait() tests the flag first, so a set event costs no Python coroutine.
 */
#include "aio/Event.hpp"

namespace tavik::aio {

using detail::callOne;

Event::Event() : event_(py::reinterpret_borrow<py::object>(api().eventType)()) {}

void Event::set() const { callOne(api().eventSet, event_.ptr()); }

void Event::clear() const { callOne(api().eventClear, event_.ptr()); }

bool Event::isSet() const { return detail::callTruth(api().eventIsSet, event_.ptr()); }

detail::PyAwait Event::wait() const {
    // A set event needs no coroutine at all.
    if (isSet())
        return detail::PyAwait::ready(py::bool_(true));
    return detail::PyAwait(callOne(api().eventWait, event_.ptr()));
}

}  // namespace tavik::aio
