// The client in Python's cyclic garbage collector: a listener of its signals, or a
// task it keeps, may refer back to it.
#include "python/client/Client.hpp"

namespace tavik::client {

namespace {

int visitHeld(const py::object& o, visitproc visit, void* arg) {
    Py_VISIT(o.ptr());
    return 0;
}
int visitHeld(const aio::Event& e, visitproc visit, void* arg) { return visitHeld(e.object(), visit, arg); }
int visitHeld(const aio::Lock& l, visitproc visit, void* arg) { return visitHeld(l.object(), visit, arg); }
int visitHeld(const aio::StreamReader& r, visitproc visit, void* arg) { return r.traverse(visit, arg); }
int visitHeld(const aio::StreamWriter& w, visitproc visit, void* arg) { return w.traverse(visit, arg); }

// Never null afterwards: a coroutine frame, a timer callback or the finaliser that
// runs later meets None, whose use raises.
void drop(py::object& o) { o = py::none(); }
void drop(aio::Event& e) { e = aio::Event(py::none()); }
void drop(aio::Lock& l) { l = aio::Lock(py::none()); }
void drop(aio::StreamReader& r) { r = {}; }
void drop(aio::StreamWriter& w) { w = {}; }

}  // namespace

int Client::traverse(visitproc visit, void* arg) {
    int r = 0;
    forEachPythonMember([&](const auto& m) {
        if (r == 0)
            r = visitHeld(m, visit, arg);
    });
    return r;
}

void Client::clear() {
    detachLastSweep();  // its close, whenever it comes, finds no client
    forEachPythonMember([](auto& m) { drop(m); });
}

}  // namespace tavik::client
