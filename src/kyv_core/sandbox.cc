#include "kyv_core/sandbox.h"

namespace kyv_core::sandbox {

Sandbox::~Sandbox() = default;

}  // namespace kyv_core::sandbox
