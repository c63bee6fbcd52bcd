// The module TavikClient.TavikClient: the class TavikClient, its record form,
// properties, nested errors and enumeration, and the core's operations.
#include <pybind11/stl.h>

#include "python/client/Client.hpp"
#include "python/client/Fields.hpp"
#include "python/client/ops/Operations.hpp"
#include "python/host/Host.hpp"

namespace tavik::client {

void defineErrorClasses(py::handle cls);
void importMessages(py::module_& clientModule);

namespace {

py::object& signalClass() {
    static auto* cls = new py::object;
    return *cls;
}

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

py::tuple fieldValues(const Client& c) {
    const auto all = fields();
    py::tuple values(all.size());
    for (size_t i = 0; i < all.size(); ++i)
        values[i] = all[i].get(c);
    return values;
}

}  // namespace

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

PYBIND11_MODULE(TavikClient, m) {
    using namespace tavik::client;
    namespace aio = tavik::aio;

    Logger::init();
    m.attr("logger") = log().object();
    tavik::host::registerHost(m);
    signalClass() = m.attr("Signal");
    importMessages(m);
    m.attr("_Msg") = py::module_::import("typing").attr("TypeVar")(
        "_Msg", py::arg("bound") = m.attr("Messages").attr("Msg_Base"));

    py::class_<Client> cls(m, "TavikClient");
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

    // Seconds each wait for an acknowledgement or a reply may take (None: no limit);
    // read at every exchange, so a host may set it on the class.
    cls.attr("exchangeTimeout") = 10.0;
    defineErrorClasses(cls);
    cls.attr("BaseTracker") = py::module_::import("enum").attr("Enum")(
        "BaseTracker", py::make_tuple(py::make_tuple("Right", 0), py::make_tuple("Left", 1)),
        py::arg("module") = "TavikClient.TavikClient", py::arg("qualname") = "TavikClient.BaseTracker");

    py::dict annotations;
    for (const FieldDef& f : fields())
        annotations[f.name] = f.kind;
    cls.attr("__annotations__") = annotations;
    for (const FieldDef& f : fields()) {
        auto get = f.get;
        auto set = f.set;
        cls.def_property(
            f.name, [get](const Client& c) { return get(c); }, [set](Client& c, py::object v) { set(c, v); });
    }

    cls.def("__attrs_post_init__", &Client::postInit);
    cls.def("__del__", [](py::object) { log().info("Deleting TavikClient"); });
    cls.def("_cleanup", &Client::cleanup);

    cls.def_property_readonly("isConnected", &Client::isConnected);
    cls.def_property_readonly("isEnabled", &Client::isEnabled);
    cls.def_property_readonly("sessionHasStarted", &Client::sessionHasStarted);
    cls.def_property_readonly("isPoweredOn", &Client::isPoweredOn);
    cls.def_property_readonly("isHomed", &Client::isHomed);
    cls.def_property_readonly("controlIsLocked", &Client::controlIsLocked);
    cls.def_property_readonly("controlIsLockedBySomeoneElse", &Client::controlIsLockedBySomeoneElse);
    cls.def_property_readonly("isFreedriving", &Client::isFreedriving);
    cls.def_property_readonly("isInWorkspace", &Client::isInWorkspace);
    cls.def_property_readonly("isInExtendedWorkspace", &Client::isInExtendedWorkspace);
    cls.def_property_readonly("alignMotionInProgress", &Client::alignMotionInProgress);
    cls.def_property_readonly("alignMotionAborted", &Client::alignMotionAborted);
    cls.def_property_readonly("isMoving", &Client::isMoving);
    cls.def_property_readonly("isInContact", &Client::isInContact);
    cls.def_property_readonly("isServoing", &Client::isServoing);
    cls.def_property_readonly("isRetracting", &Client::isRetracting);
    cls.def_property_readonly("isRetracted", &Client::isRetracted);
    cls.def_property_readonly("freedriveButtonIsPressed", &Client::freedriveButtonIsPressed);
    cls.def_property_readonly("isInToleranceToDestination", &Client::isInToleranceToDestination);
    cls.def_property_readonly("isInProtectiveStop", &Client::isInProtectiveStop);
    cls.def_property_readonly("isSimulated", [](const Client& c) { return c.isSimulated; });
    cls.def_property_readonly("protocolVersion", [](const Client& c) { return c.protocolVersion; });
    cls.def_property_readonly("controllerVersion", [](const Client& c) { return c.controllerVersion; });
    cls.def_property_readonly("robotVersion", [](const Client& c) { return c.robotVersion; });

    cls.def("connect", &Client::connect);
    cls.def("disconnect", &Client::disconnect);
    cls.def("_startMonitorAsyncSocketTask", &Client::startMonitorAsyncSocketTask);
    cls.def("_monitorAsyncSocket", &Client::monitorAsyncSocket);
    cls.def("_keepFeedingWatchdog", &Client::keepFeedingWatchdog);
    cls.def("_writeSyncMsg", &Client::writeSyncMsg, py::arg("msg"));
    cls.def("_readSyncMsg", &Client::readSyncMsg, py::arg("Msg"));
    cls.def("_readSyncACK", &Client::readSyncACK);
    cls.def(
        "_completeSyncMsgSequence",
        [](Client& c, py::object writeMsg, py::object doExpectAck, py::object readMsg) {
            return c.exchange(std::move(writeMsg), truthy(doExpectAck), std::move(readMsg));
        },
        py::arg("writeMsg"), py::arg("doExpectAck") = true, py::arg("readMsg") = py::none());
    cls.def("handshakeProtocolExtension", &Client::handshakeProtocolExtension);
    cls.def("getControllerID", &Client::getControllerID);
    cls.def("getRobotID", &Client::getRobotID);
    cls.def(
        "getRobotStatus",
        [](Client& c, py::object doAllowDoubleCheck) { return c.getRobotStatus(truthy(doAllowDoubleCheck)); },
        py::arg("doAllowDoubleCheck") = true);
    cls.def(
        "_processLatestStatusReg",
        [](Client& c, py::object statusReg, py::object doAllowDoubleCheck) {
            return c.processLatestStatusReg(std::move(statusReg), truthy(doAllowDoubleCheck));
        },
        py::arg("statusReg"), py::arg("doAllowDoubleCheck") = true);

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

    registerOperations(cls);
}
