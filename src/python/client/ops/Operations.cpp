#include "python/client/ops/Operations.hpp"

namespace tavik::client {
void registerOperations(pybind11::class_<Client>& /*cls*/) {}
}  // namespace tavik::client
