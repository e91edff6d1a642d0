// The declarative model in one include: the sandbox record, the compose
// document and its JSON Schema, with the records they hold.
#pragma once

#include "kyv_core/spec/compose.h"  // IWYU pragma: export
#include "kyv_core/spec/sandbox.h"  // IWYU pragma: export
