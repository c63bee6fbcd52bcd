#include "python/client/ops/Operations.hpp"

#include "python/client/ops/Common.hpp"

namespace tavik::client {

void registerOperations(ops::ClientClass& cls) {
    // In the order the class declares them, group by group.
    ops::registerSession(cls);
    ops::registerDriveState(cls);
    ops::registerMotion(cls);
    ops::registerContact(cls);
    ops::registerParameters(cls);
    ops::registerCapabilities(cls);
    ops::registerDeclared(cls);
}

}  // namespace tavik::client
