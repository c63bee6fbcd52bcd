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
    defTakingClient(m, "checkRobotID", &notCarriedOut);
    defTakingClient(m, "getCameraDescriptorFile", &notCarriedOut);
    defTakingClient(m, "getHomingStatus", &notCarriedOut);
    defTakingClient(m, "getEventLogs", &getEventLogs, py::arg("numDaysInHistory") = 1);
    defTakingClient(m, "switchSide", &notCarriedOut);
    defTakingClient(m, "setWorldReferenceFrame", &setWorldReferenceFrame, py::arg("index"));
}

}  // namespace tavik::client::ops
