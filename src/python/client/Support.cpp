// Logger, nested errors and the small Python helpers of the client.
#include <array>

#include "python/client/Client.hpp"

namespace tavik::client {

namespace {
constexpr int kDebug = 10, kInfo = 20, kWarning = 30, kError = 40;
}  // namespace

// Python objects held for the life of the process are never released: their
// destructors would run after the interpreter has gone.
Logger& log() {
    static Logger* logger = new Logger;
    return *logger;
}

void Logger::init() {
    auto logging = py::module_::import("logging");
    Logger& l = tavik::client::log();
    l.logger_ = logging.attr("getLogger")("TavikClient.TavikClient");
    l.logger_.attr("setLevel")(logging.attr("INFO"));
    l.isEnabledFor_ = l.logger_.attr("isEnabledFor");
    l.log_ = l.logger_.attr("log");
}

bool Logger::debugEnabled() const { return isEnabledFor_(kDebug).cast<bool>(); }

void Logger::log(int level, std::string_view text) const {
    // No arguments: logging keeps the text as it is ('%' included). No argument
    // tuple either: a thread that the interpreter ends inside the call unwinds
    // through here without the GIL, and must free nothing (the record holds the text).
    const py::int_ lvl(level);
    const py::str msg(text.data(), text.size());
    PyObject* args[] = {lvl.ptr(), msg.ptr()};
    PyObject* r = PyObject_Vectorcall(log_.ptr(), args, 2, nullptr);
    if (!r)
        throw py::error_already_set();
    Py_DECREF(r);
}

void Logger::debug(std::string_view text) const { log(kDebug, text); }
void Logger::info(std::string_view text) const { log(kInfo, text); }
void Logger::warning(std::string_view text) const { log(kWarning, text); }
void Logger::error(std::string_view text) const { log(kError, text); }

// ---- nested errors --------------------------------------------------------------

namespace {
std::array<py::object, 7>& errorClasses() {
    static auto* classes = new std::array<py::object, 7>;
    return *classes;
}
}  // namespace

py::handle errorClass(ClientError e) { return errorClasses()[static_cast<size_t>(e)]; }

void raise(ClientError e) {
    PyErr_SetNone(errorClass(e).ptr());
    throw py::error_already_set();
}

bool isError(const py::error_already_set& e, ClientError which) { return e.matches(errorClass(which)); }

// Called by the module init with the class object: creates the classes nested in it.
void defineErrorClasses(py::handle cls) {
    struct ErrorClass {
        const char* name;
        const char* doc;
    };
    // In the order of ClientError.
    static constexpr std::array<ErrorClass, 7> classes{{
        {"TooFarFromCurrentPositionError",
         "Raised, without a message, when an acknowledgement carries the error text ETooFarFromCurrentPosition."},
        {"IncompatibleStateError",
         "Raised, without a message, when an acknowledgement carries the error text EIncompatibleState."},
        {"OutOfReachError",
         "Raised, without a message, when an acknowledgement carries the error text EOutOfReach "
         "(checkTargetReachable answers False instead)."},
        {"JointOutOfRangeError",
         "Raised, without a message, when an acknowledgement carries the error text EJointOutOfRange "
         "(checkTargetReachable answers False instead)."},
        {"SensorMissingError",
         "Raised, without a message, when an acknowledgement carries the error text ESensorMissing."},
        {"HomingNotDoneError",
         "Raised, without a message, when an acknowledgement carries the error text EHomingNotDone."},
        {"NotConnectedError",
         "Raised, without a message, when a command exchange starts while the command channel is not open."},
    }};
    for (size_t i = 0; i < classes.size(); ++i) {
        std::string full = std::string("TavikClient.TavikClient.") + classes[i].name;
        PyObject* type = PyErr_NewExceptionWithDoc(full.c_str(), classes[i].doc, PyExc_RuntimeError, nullptr);
        if (!type)
            throw py::error_already_set();
        auto obj = py::reinterpret_steal<py::object>(type);
        obj.attr("__qualname__") = std::string("TavikClient.") + classes[i].name;
        cls.attr(classes[i].name) = obj;
        errorClasses()[i] = obj;
    }
}

void raiseAssertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

void raiseWithText(PyObject* type, const std::string& text) {
    // The whole text: controller texts may hold a NUL, which a C string would cut.
    PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!value)
        throw py::error_already_set();
    PyErr_SetObject(type, value);
    Py_DECREF(value);
    throw py::error_already_set();
}

void raiseNotImplemented(const std::string& text) {
    if (text.empty()) {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    }
    raiseWithText(PyExc_NotImplementedError, text);
}

void raiseRuntime(const std::string& text) { raiseWithText(PyExc_RuntimeError, text); }

bool truthy(py::handle value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

std::string reprOf(py::handle value) { return py::repr(value).cast<std::string>(); }
std::string strOf(py::handle value) { return py::str(value).cast<std::string>(); }

std::string errorText(const py::error_already_set& e) {
    try {
        return strOf(e.value());
    } catch (py::error_already_set&) {
        return e.what();
    }
}

std::string reasonText(const py::error_already_set& e) {
    std::string text = errorText(e);
    if (!text.empty())
        return text;
    try {
        return py::type::handle_of(e.value()).attr("__name__").cast<std::string>();
    } catch (py::error_already_set&) {
        return "an exception without text";
    }
}

// ---- messages -------------------------------------------------------------------

namespace {
py::module_& messagesModule() {
    static auto* m = new py::module_;
    return *m;
}
}  // namespace

void importMessages(py::module_& clientModule) {
    messagesModule() = py::module_::import("TavikClient.Messages");
    clientModule.attr("Messages") = messagesModule();
}

const py::module_& Client::messages() { return messagesModule(); }

py::object Client::messageClass(std::string_view className) {
    return messagesModule().attr(py::str(className.data(), className.size()));
}

void Client::emit(const py::object& signal) {
    // Held here: `signal` is a field, which looking up emit may run code to set.
    const py::object held = signal;
    held.attr("emit")();
}

double Client::now() {
    // Looked up each time: the clock that stamps and the one that measures must agree,
    // also when a test replaces time.time.
    static auto* time = new py::module_(py::module_::import("time"));
    return time->attr("time")().cast<double>();
}

}  // namespace tavik::client
