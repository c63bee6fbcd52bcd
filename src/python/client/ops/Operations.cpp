#include "python/client/ops/Operations.hpp"

#include "python/client/ops/Common.hpp"

namespace tavik::client {

void registerOperations(py::module_& m) {
    // In the order the class declares them, group by group.
    ops::registerSession(m);
    ops::registerDriveState(m);
    ops::registerMotion(m);
    ops::registerContact(m);
    ops::registerParameters(m);
    ops::registerCapabilities(m);
    ops::registerDeclared(m);
}

}  // namespace tavik::client
