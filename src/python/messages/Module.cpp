// TavikClient.Messages: the message classes, Msg_Header and RobotRegs, built
// once at import from the protocol core's catalogue.

#include <pybind11/pybind11.h>

#include "python/messages/HeaderType.hpp"
#include "python/messages/MessageTypes.hpp"
#include "python/messages/PyUtil.hpp"
#include "python/messages/RobotRegsType.hpp"

namespace py = pybind11;
using namespace tavik::messages;

// Import runs one fixed sequence: shared names and struct.error first, then the header type,
// RobotRegs and the message classes, each attached to the module. A failure in any step leaves a
// Python error set, which error_already_set carries to pybind11 so that the import fails with it.
PYBIND11_MODULE(Messages, m) {
    m.doc() = "Message header, message catalogue and body codecs of the controller protocol.";
    try {
        initNames();
        Ref structModule = check(PyImport_ImportModule("struct"));
        // The reference is released into the global because setError raises Layout errors with it.
        structError = check(PyObject_GetAttrString(structModule.get(), "error")).release();

        Ref header(createHeaderType());
        check(PyModule_AddObjectRef(m.ptr(), "Msg_Header", header.get()));
        Ref regs(createRobotRegsType());
        check(PyModule_AddObjectRef(m.ptr(), "RobotRegs", regs.get()));
        addMessageClasses(m.ptr());
    } catch (const PyErrorSet&) {
        throw py::error_already_set();
    } catch (const tavik::protocol::ProtocolError& e) {
        setError(e);
        throw py::error_already_set();
    }
}
