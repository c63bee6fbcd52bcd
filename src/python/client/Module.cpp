// The module TavikClient.TavikClient: the class TavikClient, its record form,
// properties, nested errors and enumeration, and the core's operations.
#include <pybind11/stl.h>

#include "python/client/Client.hpp"
#include "python/client/Fields.hpp"
#include "python/client/ops/Operations.hpp"
#include "python/host/Collected.hpp"
#include "python/host/Host.hpp"

namespace tavik::client {

// Both are defined in Support.cpp and fill holders that live as long as the process. errorClass
// and messageClass read those holders, so both functions must have run before an operation raises
// a client error or builds a message.
void defineErrorClasses(py::handle cls);
void importMessages(py::module_& clientModule);

namespace {

// Allocated once and never freed, for the same reason as the logger in Support.cpp: a static
// destructor would release a Python object after the interpreter has gone. It holds a null object
// until the module init assigns the class.
py::object& signalClass() {
    static auto* cls = new py::object;
    return *cls;
}

// Makes a fresh signal on each call, so clients do not share signals. It needs signalClass() to be
// filled, hence no Client can be built before that step of the module init.
py::object newSignal() { return signalClass()(); }


std::string recordForm(const Client& c) {
    std::string out = "TavikClient(";
    bool first = true;
    for (const FieldDef& f : fields()) {
        if (!f.inRepr)
            continue;
        if (!first)
            out += ", ";
        first = false;
        out += f.name;
        out += '=';
        out += reprOf(f.get(c));
    }
    out += ')';
    return out;
}

// Collects the fields in table order, signals included, as the basis of equality. The tuple holds
// references to the current values, not copies of them.
py::tuple fieldValues(const Client& c) {
    const auto all = fields();
    py::tuple values(all.size());
    for (size_t i = 0; i < all.size(); ++i)
        values[i] = all[i].get(c);
    return values;
}

}  // namespace

// Keeps the arguments as the Python objects they came as, without conversion or check. Connection
// and status start out as unknown or false here; starting tasks is left to postInit, which needs
// the finished Python object.
Client::Client(py::object host_, py::object syncPort_, py::object asyncPort_, py::object isSimulated_,
               py::object doAutoFeedWatchdog_, py::object doAutoHandshake_, py::object installedCoil_)
    : host(std::move(host_)),
      syncPort(std::move(syncPort_)),
      asyncPort(std::move(asyncPort_)),
      isSimulated(std::move(isSimulated_)),
      doAutoFeedWatchdog(std::move(doAutoFeedWatchdog_)),
      doAutoHandshake(std::move(doAutoHandshake_)),
      sessionPrefix(py::str("[Orvane]")),
      installedCoil(std::move(installedCoil_)),
      isInWorkspace_(py::bool_(false)),
      isInExtendedWorkspace_(py::bool_(false)),
      protocolVersion(py::none()),
      controllerVersion(py::none()),
      robotVersion(py::none()),
      sigConnectedChanged(newSignal()),
      sigEnabledChanged(newSignal()),
      sigControlIsLockedChanged(newSignal()),
      sigPoweredChanged(newSignal()),
      sigHomedChanged(newSignal()),
      sigAlignMotionInProgressChanged(newSignal()),
      sigAlignMotionAbortedChanged(newSignal()),
      sigInToleranceToDestinationChanged(newSignal()),
      sigContactChanged(newSignal()),
      sigServoingChanged(newSignal()),
      sigFreedriveButtonPressedChanged(newSignal()),
      sigAxesMovingChanged(newSignal()),
      sigEstopped(newSignal()),
      sigFreedrivingChanged(newSignal()),
      sigInProtectiveStopChanged(newSignal()),
      timeEnteredProtectiveStop(py::none()),
      sigWatchdogTriggered(newSignal()),
      sigInWorkspaceChanged(newSignal()),
      initialConnectTask(py::none()),
      monitorAsyncSocketTask(py::none()),
      autoFeedWatchdogTask(py::none()) {}

}  // namespace tavik::client

namespace py = pybind11;
using tavik::client::Client;

PYBIND11_MODULE(_TavikClient, m) {
    using namespace tavik::client;
    namespace aio = tavik::aio;

    m.doc() = "Compiled core of TavikClient.TavikClient: the record of the client's fields and the "
              "operations, as functions taking the client; the package's TavikClient class is built on them.";
    Logger::init();
    m.attr("logger") = log().object();
    tavik::host::registerHost(m);
    signalClass() = m.attr("Signal");
    importMessages(m);

    py::class_<Client> cls(m, "TavikClient", "The client's record: fields, text form and equality.",
                           tavik::host::collected<Client>());
    cls.def(py::init<py::object, py::object, py::object, py::object, py::object, py::object, py::object>(),
            py::arg("host") = "127.0.0.1", py::arg("syncPort") = 13000, py::arg("asyncPort") = 13001,
            py::arg("isSimulated") = false, py::arg("doAutoFeedWatchdog") = true,
            py::arg("doAutoHandshake") = true, py::arg("installedCoil") = py::none());
    {
        // The construction hook runs once the Python object exists (it starts tasks owned by it).
        py::object construct = cls.attr("__init__");
        cls.attr("__init__") = py::cpp_function(
            [construct](py::object self, py::object host, py::object syncPort, py::object asyncPort,
                        py::object isSimulated, py::object doAutoFeedWatchdog, py::object doAutoHandshake,
                        py::object installedCoil) {
                construct(self, host, syncPort, asyncPort, isSimulated, doAutoFeedWatchdog, doAutoHandshake,
                          installedCoil);
                self.cast<Client&>().postInit();
            },
            py::name("__init__"), py::is_method(cls), py::sibling(py::none()),
            py::arg("host") = "127.0.0.1", py::arg("syncPort") = 13000, py::arg("asyncPort") = 13001,
            py::arg("isSimulated") = false, py::arg("doAutoFeedWatchdog") = true,
            py::arg("doAutoHandshake") = true, py::arg("installedCoil") = py::none());
    }

    defineErrorClasses(cls);
    cls.attr("BaseTracker") = py::module_::import("enum").attr("Enum")(
        "BaseTracker", py::make_tuple(py::make_tuple("Right", 0), py::make_tuple("Left", 1)),
        py::arg("module") = "TavikClient.TavikClient", py::arg("qualname") = "TavikClient.BaseTracker");
    cls.attr("BaseTracker").attr("__doc__") =
        "The base tracker: Right (0) or Left (1); getActiveBaseTracker builds it from the reported base index, "
        "setActiveBaseTracker sends its value.";

    py::dict annotations;
    for (const FieldDef& f : fields())
        annotations[f.name] = f.kind;
    cls.attr("__annotations__") = annotations;
    // What the declared kinds name, for typing.get_type_hints to evaluate them in this module.
    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("Optional") = py::module_::import("typing").attr("Optional");
    m.attr("Tuple") = py::module_::import("typing").attr("Tuple");
    for (const FieldDef& f : fields()) {
        auto get = f.get;
        auto set = f.set;
        cls.def_property(
            f.name, [get](const Client& c) { return get(c); }, [set](Client& c, py::object v) { set(c, v); },
            f.doc);
    }

    cls.def("__repr__", &recordForm);
    cls.def("__eq__", [](const Client& a, py::object other) -> py::object {
        if (!py::isinstance<Client>(other))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(fieldValues(a).equal(fieldValues(other.cast<const Client&>())));
    });
    cls.def("__ne__", [](const Client& a, py::object other) -> py::object {
        if (!py::isinstance<Client>(other))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(!fieldValues(a).equal(fieldValues(other.cast<const Client&>())));
    });
    cls.attr("__hash__") = py::none();

    // Everything else is a module-level function taking the client: the package's class
    // declares the operations (signatures, kinds, docstrings) and calls these.
    defTakingClient(m, "_attrsPostInit", &Client::postInit);
    defTakingClient(m, "_cleanup", &Client::cleanup);

    defTakingClient(m, "isConnected", &Client::isConnected);
    defTakingClient(m, "isEnabled", &Client::isEnabled);
    defTakingClient(m, "sessionHasStarted", &Client::sessionHasStarted);
    defTakingClient(m, "isPoweredOn", &Client::isPoweredOn);
    defTakingClient(m, "isHomed", &Client::isHomed);
    defTakingClient(m, "controlIsLocked", &Client::controlIsLocked);
    defTakingClient(m, "controlIsLockedBySomeoneElse", &Client::controlIsLockedBySomeoneElse);
    defTakingClient(m, "isFreedriving", &Client::isFreedriving);
    defTakingClient(m, "isInWorkspace", &Client::isInWorkspace);
    defTakingClient(m, "isInExtendedWorkspace", &Client::isInExtendedWorkspace);
    defTakingClient(m, "alignMotionInProgress", &Client::alignMotionInProgress);
    defTakingClient(m, "alignMotionAborted", &Client::alignMotionAborted);
    defTakingClient(m, "isMoving", &Client::isMoving);
    defTakingClient(m, "isInContact", &Client::isInContact);
    defTakingClient(m, "isServoing", &Client::isServoing);
    defTakingClient(m, "isRetracting", &Client::isRetracting);
    defTakingClient(m, "isRetracted", &Client::isRetracted);
    defTakingClient(m, "freedriveButtonIsPressed", &Client::freedriveButtonIsPressed);
    defTakingClient(m, "isInToleranceToDestination", &Client::isInToleranceToDestination);
    defTakingClient(m, "isInProtectiveStop", &Client::isInProtectiveStop);
    defTakingClient(m, "isSimulated", [](const Client& c) { return c.isSimulated; });
    defTakingClient(m, "protocolVersion", [](const Client& c) { return c.protocolVersion; });
    defTakingClient(m, "controllerVersion", [](const Client& c) { return c.controllerVersion; });
    defTakingClient(m, "robotVersion", [](const Client& c) { return c.robotVersion; });

    // Guarded against a cancellation half-way here, in C++ (see Connection.cpp, CommandExchange.cpp).
    defTakingClient(m, "connect", &Client::connect);
    defTakingClient(m, "disconnect", &Client::disconnect);
    defTakingClient(m, "_startMonitorAsyncSocketTask", &Client::startMonitorAsyncSocketTask);
    defTakingClient(m, "_monitorAsyncSocket", &Client::monitorAsyncSocket);
    defTakingClient(m, "_keepFeedingWatchdog", &Client::keepFeedingWatchdog);
    defTakingClient(m, "_writeSyncMsg", &Client::writeSyncMsg, py::arg("msg"));
    defTakingClient(m, "_readSyncMsg", &Client::readSyncMsg, py::arg("Msg"));
    defTakingClient(m, "_readSyncACK", &Client::readSyncACK);
    defTakingClient(
        m, "_completeSyncMsgSequence",
        [](Client& c, py::object writeMsg, py::object doExpectAck, py::object readMsg) {
            return c.exchange(std::move(writeMsg), truthy(doExpectAck), std::move(readMsg));
        },
        py::arg("writeMsg"), py::arg("doExpectAck") = true, py::arg("readMsg") = py::none());
    defTakingClient(m, "handshakeProtocolExtension", &Client::handshakeProtocolExtension);
    defTakingClient(m, "getControllerID", &Client::getControllerID);
    defTakingClient(m, "getRobotID", &Client::getRobotID);
    defTakingClient(
        m, "getRobotStatus",
        [](Client& c, py::object doAllowDoubleCheck) { return c.getRobotStatus(truthy(doAllowDoubleCheck)); },
        py::arg("doAllowDoubleCheck") = true);
    defTakingClient(
        m, "_processLatestStatusReg",
        [](Client& c, py::object statusReg, py::object doAllowDoubleCheck) {
            return c.processLatestStatusReg(std::move(statusReg), truthy(doAllowDoubleCheck));
        },
        py::arg("statusReg"), py::arg("doAllowDoubleCheck") = true);

    registerOperations(m);
}
