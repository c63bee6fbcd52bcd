// Small coroutines exposing each feature of the bridge to pytest.
#include <memory>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "aio/Asyncio.hpp"
#include "aio/Event.hpp"
#include "aio/Lock.hpp"
#include "aio/Shield.hpp"
#include "aio/Stream.hpp"
#include "aio/Task.hpp"
#include "aio/Wait.hpp"

#ifdef TAVIK_TEST_HOST
#include "python/host/Host.hpp"
#endif

namespace py = pybind11;
namespace aio = tavik::aio;

namespace {

// Counts live guards, so tests can see that unwinding ran the destructors.
int liveGuards = 0;
// Copying is deleted so that the count changes only by a construction and its matching
// destruction. A guard local to a coroutine lives in its frame, across suspensions.
struct Guard {
    Guard() { ++liveGuards; }
    ~Guard() { --liveGuards; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

struct CppError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

aio::Task<int> answer() { co_return 42; }

aio::Task<py::object> awaitValue(py::object aw) { co_return co_await aio::wait(std::move(aw)); }

// Each level holds its own guard, so nested() with depth 3 has three live guards while the
// innermost level waits. A depth of 1 or less waits directly.
aio::Task<py::object> inner(py::object aw, int depth) {
    Guard g;
    if (depth <= 1)
        co_return co_await aio::wait(std::move(aw));
    // The awaitable is handed down by move, so only the innermost level waits on it. The child is
    // a named local and therefore outlives the suspension below.
    auto child = inner(std::move(aw), depth - 1);
    co_return co_await child;
}

// Awaits through `depth` nested C++ coroutines.
aio::Task<py::object> nested(py::object aw, int depth) {
    auto child = inner(std::move(aw), depth);
    py::object r = co_await child;
    co_return r;
}

aio::Task<int> addNested(int a) {
    int x = co_await answer();
    co_return x + a;
}

aio::Task<void> raiseValueError(std::string msg) {
    // The await comes first so that the exception leaves a coroutine that has already passed an
    // await, not one at its very start.
    co_await aio::sleep(0);
    throw py::value_error(msg);
}

aio::Task<void> raiseCpp(std::string msg) {
    co_await aio::sleep(0);
    throw CppError(msg);
}

aio::Task<void> raiseStd() {
    co_await aio::sleep(0);
    throw std::out_of_range("index out of range");
}

// Catches what the awaitable raises and reports its type name and message.
aio::Task<py::tuple> catchFrom(py::object aw) {
    // Only Python errors are caught; a C++ exception passes through. A ValueError("x") gives
    // ("ValueError", "x", False), and a cancellation is swallowed and shown by the third item.
    // Without an error the awaited value is dropped.
    try {
        co_await aio::wait(std::move(aw));
    } catch (py::error_already_set& e) {
        co_return py::make_tuple(py::str(e.type().attr("__name__")), py::str(e.value()),
                                 aio::isCancelled(e));
    }
    co_return py::make_tuple(py::none(), py::none(), false);
}

// Holds a guard while suspended at one kind of await.
aio::Task<py::object> guardedAt(std::string kind, py::object arg) {
    // What arg must be depends on kind: an awaitable, a number of seconds, a lock or an event;
    // "sleep0" ignores it. With "nested", this guard and the three of inner() make four while
    // waiting.
    Guard g;
    if (kind == "wait")
        co_return co_await aio::wait(arg);
    if (kind == "nested") {
        auto child = inner(arg, 3);
        co_return co_await child;
    }
    if (kind == "sleep") {
        co_await aio::sleep(arg.cast<double>());
        co_return py::none();
    }
    if (kind == "sleep0") {
        // There is no exit condition: the loop ends only when an exception comes out of the await
        // or the suspended frame is destroyed.
        for (;;)
            co_await aio::sleep(0);
    }
    if (kind == "lock") {
        aio::Lock lock(arg);
        // held stays in scope while the result is computed, so locked() is asked before the holder
        // is destroyed.
        auto held = co_await lock.acquire();
        co_return py::bool_(lock.locked());
    }
    if (kind == "event") {
        aio::Event ev(arg);
        co_return co_await ev.wait();
    }
    throw std::invalid_argument("unknown kind " + kind);
}

// Takes the lock, then awaits `aw` while holding it.
aio::Task<py::object> underLock(py::object lockObj, py::object aw) {
    aio::Lock lock(std::move(lockObj));
    // held is never read; its lifetime is what counts. It spans the await below and ends on return
    // as well as on an exception, before lock is destroyed.
    auto held = co_await lock.acquire();
    co_return co_await aio::wait(std::move(aw));
}

// Swallows cancellation and GeneratorExit and keeps waiting: a misbehaving coroutine.
aio::Task<void> stubborn(py::object fut) {
    // One swallowed error leads to a second wait on the same future, which is why fut is copied
    // into each wait and not moved. After the second pass the coroutine finishes normally.
    for (int i = 0; i < 2; ++i) {
        try {
            co_await aio::wait(fut);
        } catch (py::error_already_set&) {
        }
    }
}

aio::Task<int> countSleeps(int n) {
    for (int i = 0; i < n; ++i)
        co_await aio::sleep(0);
    co_return n;
}

aio::Task<int> countGenericSleeps(int n) {
    py::object sleep = py::module_::import("asyncio").attr("sleep");
    for (int i = 0; i < n; ++i) {
        // A Python coroutine can be awaited only once, so each pass calls asyncio.sleep again.
        // countSleeps() does the same number of pauses through the bridge's own sleep.
        py::object s = sleep(0);
        co_await aio::wait(std::move(s));
    }
    co_return n;
}

// Per pass: a fresh future, resolved by the loop's next iteration.
aio::Task<int> countFutures(int n) {
    // get_running_loop raises RuntimeError when no loop runs in this thread, so this body has to
    // execute inside one.
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    py::object createFuture = loop.attr("create_future");
    py::object callSoon = loop.attr("call_soon");
    for (int i = 0; i < n; ++i) {
        py::object fut = createFuture();
        // The callback is queued before the wait starts, but runs only once control returns to the
        // loop. The future is therefore still pending when it is awaited.
        callSoon(fut.attr("set_result"), py::none());
        co_await aio::wait(std::move(fut));
    }
    co_return n;
}

aio::Task<int> countNestedSleeps(int n) {
    for (int i = 0; i < n; ++i) {
        // A new child coroutine is built for each pass, so n passes run n children with one sleep
        // each.
        auto t = countSleeps(1);
        co_await t;
    }
    co_return n;
}

// Awaits that all complete without suspending: a nested coroutine two levels
// deep, and a future that is done already.
aio::Task<int> finishedAtOnce(py::object done) {
    py::object v = co_await aio::wait(done);
    co_return v.cast<int>();
}

aio::Task<int> finishedThroughTwo(py::object done) {
    auto inner = finishedAtOnce(std::move(done));
    co_return co_await inner;
}

aio::Task<long long> countSyncAwaits(long long n, py::object done) {
    long long total = 0;
    for (long long i = 0; i < n; ++i) {
        auto t = finishedThroughTwo(done);
        total += co_await t;
    }
    co_return total;
}

aio::Task<py::object> waitForTimeout(py::object aw, double timeout) {
    co_return co_await aio::waitFor(std::move(aw), timeout);
}

aio::Task<int> sleepThen(double s, int v) {
    co_await aio::sleep(s);
    co_return v;
}

aio::Task<py::object> taskOfNested(double s, int v) {
    // sleepThen() becomes a loop task of its own here and is awaited through its Python handle, so
    // the integer comes back as a Python object.
    py::object t = aio::createTask(sleepThen(s, v), "sleepThen");
    co_return co_await aio::wait(t);
}

aio::Task<bool> setAndWait(py::object evObj) {
    aio::Event ev(std::move(evObj));
    // The event is set before the wait, so this coroutine needs nobody else to wake it. The result
    // is true only if the event was set, the wait returned true and clear() took effect.
    ev.set();
    bool was = ev.isSet();
    py::object r = co_await ev.wait();
    ev.clear();
    co_return was && r.cast<bool>() && !ev.isSet();
}

// Connects, sends `data`, reads back `n` bytes and closes.
aio::Task<py::bytes> exchange(std::string host, int port, py::bytes data, Py_ssize_t n) {
    auto conn = co_await aio::openConnection(host, port);
    conn.writer.write(data);
    co_await conn.writer.drain();
    py::bytes reply = co_await conn.reader.readExactly(n);
    std::string_view view = aio::bytesView(reply);
    if (static_cast<Py_ssize_t>(view.size()) != n)
        throw std::logic_error("short read");
    // The flag is sampled on both sides of close(), but judged only after waitClosed(), so a wrong
    // value is reported once the connection is down.
    bool closingBefore = conn.writer.isClosing();
    conn.writer.close();
    bool closingAfter = conn.writer.isClosing();
    co_await conn.writer.waitClosed();
    if (closingBefore || !closingAfter)
        throw std::logic_error("isClosing");
    co_return reply;
}

aio::Task<py::bytes> readOnly(std::string host, int port, Py_ssize_t n) {
    auto conn = co_await aio::openConnection(host, port);
    py::bytes reply;
    try {
        reply = co_await conn.reader.readExactly(n);
    } catch (...) {
        // C++ forbids co_await inside a handler, so the failure path can only start the close and
        // rethrow; the normal path below also waits for it to end.
        conn.writer.close();
        throw;
    }
    conn.writer.close();
    co_await conn.writer.waitClosed();
    co_return reply;
}

// The string is taken by value because a coroutine keeps its parameters in its frame; a reference
// could dangle once the caller's temporary is gone.
aio::Task<std::string> concat(std::string a, py::object aw) {
    py::object r = co_await aio::wait(std::move(aw));
    co_return a + r.cast<std::string>();
}

aio::Task<std::string> concatTask(std::string a, aio::Task<py::object> t) {
    py::object r = co_await t;
    co_return a + r.cast<std::string>();
}

// Tasks built inside the co_await expression from non-trivial temporaries.
aio::Task<std::string> temporaries(py::object aw) {
    // The temporaries must survive until the full expression ends, after the coroutine resumes. If
    // aw yields "d", r is "abcd", and the second await adds "-" and "z" to give "abcd-z".
    std::string r = co_await concatTask(std::string("ab") + "c", inner(aw, 2));
    co_return r + co_await concat(std::string(1, '-'), py::module_::import("asyncio").attr("sleep")(0, "z"));
}

// Three rounds of busy work, each followed by a pause that a cancellation may end.
aio::Task<void> retryLoop(py::list log, py::object busy, double pause) {
    Guard g;
    for (int i = 0; i < 3; ++i) {
        // busy is called anew in each round and must return an awaitable each time. The index is
        // logged only after that work is done, so a full run logs 0, 1, 2.
        co_await aio::wait(busy());
        log.append(i);
        co_await aio::interruptible(aio::sleep(pause));
    }
}

// Waits on `fut` after its commit (or before it), then passes the loop once more;
// logs what it got and its end.
aio::Task<py::object> section(py::object fut, py::list log, bool commitFirst, bool interruptibleWait) {
    Guard g;
    if (commitFirst)
        co_await aio::commit();
    py::object v;
    if (interruptibleWait)
        v = co_await aio::interruptible(aio::wait(fut));
    else
        v = co_await aio::wait(fut);
    log.append(py::str("got {}").format(v));
    co_await aio::commit();
    co_await aio::sleep(0);
    log.append("end");
    co_return v;
}

// One kind of guard around section().
py::object guardedSection(const std::string& kind, py::object fut, py::list log) {
    if (kind == "plain")
        return aio::toPython(section(fut, log, true, false));
    if (kind == "guarded")
        return aio::toPython(aio::guarded(section(fut, log, true, false)));
    if (kind == "guarded before commit")
        return aio::toPython(aio::guarded(section(fut, log, false, false)));
    if (kind == "uncancellable")
        return aio::toPython(aio::uncancellable(section(fut, log, true, false)));
    if (kind == "interruptible")
        return aio::toPython(aio::uncancellable(section(fut, log, true, true)));
    throw std::invalid_argument("unknown kind " + kind);
}

// A method whose coroutine keeps its object alive.
struct Owner {
    int value = 7;
    aio::Task<int> get(py::object aw) {
        // value is read through this after the wait, so the object has to outlive the suspension.
        co_await aio::wait(std::move(aw));
        co_return value;
    }
};

#ifdef TAVIK_TEST_HOST
// The sleep puts the failure after an await. A kind outside the three listed ends without an
// error.
aio::Task<void> failLater(std::string kind) {
    co_await aio::sleep(0);
    if (kind == "python")
        throw py::value_error("bad value");
    if (kind == "cpp")
        throw CppError("cpp failure");
    if (kind == "cancel") {
        // The Python error must be set first, because error_already_set takes over whatever error
        // is pending when it is constructed.
        PyErr_SetNone(aio::api().cancelledError);
        throw py::error_already_set();
    }
}

aio::Task<py::tuple> atomicSleepThen(double s, int v, py::list log) {
    auto guarded = tavik::host::atomicCancellable(sleepThen(s, v));
    int r = co_await guarded;
    // The append comes before the length is taken, so an empty log gives (v, 1).
    log.append("inner done");
    co_return py::make_tuple(r, py::len(log));
}
#endif

}  // namespace

PYBIND11_MODULE(aio_testmod, m) {
    py::register_exception<CppError>(m, "CppError", PyExc_RuntimeError);

    m.def("answer", &answer);
    m.def("add_nested", &addNested);
    m.def("await_value", &awaitValue);
    m.def("nested", &nested, py::arg("aw"), py::arg("depth") = 3);
    m.def("raise_value_error", &raiseValueError);
    m.def("raise_cpp", &raiseCpp);
    m.def("raise_std", &raiseStd);
    m.def("catch_from", &catchFrom);
    m.def("guarded_at", &guardedAt);
    m.def("under_lock", &underLock);
    m.def("stubborn", &stubborn);
    m.def("count_sleeps", &countSleeps);
    m.def("count_generic_sleeps", &countGenericSleeps);
    m.def("count_futures", &countFutures);
    m.def("count_nested_sleeps", &countNestedSleeps);
    m.def("count_sync_awaits", &countSyncAwaits);
    m.def("wait_for", &waitForTimeout);
    m.def("task_of_nested", &taskOfNested);
    m.def("sleep_then", [](double s, int v) { return aio::toPython(sleepThen(s, v), {}, "sleep_then"); });
    m.def("set_and_wait", &setAndWait);
    m.def("exchange", &exchange);
    m.def("read_only", &readOnly);
    m.def("temporaries", &temporaries);
    m.def("guarded_retry", [](py::list log, py::object busy, double pause) {
        return aio::toPython(aio::uncancellable(retryLoop(log, busy, pause)));
    });
    m.def("guarded_section", &guardedSection);
    m.def("live_guards", [] { return liveGuards; });
    m.attr("Coroutine") = aio::coroutineType();

    py::class_<Owner, std::shared_ptr<Owner>>(m, "Owner", py::dynamic_attr())
        .def(py::init<>())
        .def("get", &Owner::get);

#ifdef TAVIK_TEST_HOST
    py::module_ host = m.def_submodule("host");
    tavik::host::registerHost(host);
    m.def("logged_failure", [](std::string kind, py::object logger) {
        return aio::toPython(tavik::host::runLoggingExceptions(failLater(kind), logger, "failLater"));
    });
    m.def("atomic_sleep_then", &atomicSleepThen);
    m.def("emit_cpp", [](tavik::host::Signal& s, int times) {
        for (int i = 0; i < times; ++i)
            s.emit();
    });
#endif
}
