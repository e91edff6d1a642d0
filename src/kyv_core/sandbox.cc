#include "kyv_core/sandbox.h"

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace kyv_core::sandbox {

Sandbox::~Sandbox() = default;

void Sandbox::start() const {
  throw error::Error(error::IoError::custom(error::IoKind::Unsupported,
                                            fmt::format("{}: this handle cannot start its instance", instance_name())));
}

}  // namespace kyv_core::sandbox
