// Operations of the public interface that are not carried out: they check their
// preconditions, then raise a bare NotImplementedError when awaited.
#include "python/client/ops/Common.hpp"

namespace tavik::client::ops {
namespace {

constexpr int kMaxEventLogDays = 30;

aio::Task<void> notCarriedOut(Client&) {
    raiseNotImplemented();
    co_return;
}

aio::Task<void> getEventLogs(Client& c, py::object numDaysInHistory) {
    assertThat(numDaysInHistory <= py::int_(kMaxEventLogDays));
    assertThat(!c.isPoweredOn());
    raiseNotImplemented();
    co_return;
}

aio::Task<void> setWorldReferenceFrame(Client&, py::object index) {
    assertThat(index.equal(py::int_(0)) || index.equal(py::int_(1)));
    raiseNotImplemented();
    co_return;
}

}  // namespace

void registerDeclared(Registry& m) {
    m.def("checkRobotID", &notCarriedOut, client());
    m.def("getCameraDescriptorFile", &notCarriedOut, client());
    m.def("getHomingStatus", &notCarriedOut, client());
    m.def("getEventLogs", &getEventLogs, client(), py::arg("numDaysInHistory") = 1);
    m.def("switchSide", &notCarriedOut, client());
    m.def("setWorldReferenceFrame", &setWorldReferenceFrame, client(), py::arg("index"));
}

}  // namespace tavik::client::ops
