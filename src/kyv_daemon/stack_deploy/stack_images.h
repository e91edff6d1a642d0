// Before a stack deploys, the registry images of its new and changed
// services are looked up, so a misspelt image is refused before anything
// starts. At most eight lookups run at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/image_check.h"
#include "kyv_core/stack/def.h"

namespace kyv_daemon::daemon::stack_deploy::stack_images {

inline constexpr std::size_t kMaxLookups = 8;

// The warnings of the lookups, "service {}: {}" in service-name order; a
// service the registry refuses fails the whole check (Invalid, the refusals
// joined with "; ", warnings dropped). Services whose image is the same as
// in the current definition are not looked up.
std::vector<std::string> check_with(const kyv_core::stack::StackDef& next, const kyv_core::stack::StackDef* current,
                                    const kyv_core::image_check::ProbeFn& lookup);

// check_with through skopeo, each lookup within 15 seconds.
std::vector<std::string> check(const kyv_core::stack::StackDef& next, const kyv_core::stack::StackDef* current,
                               const kyv_core::image_check::ProbeOptions& options = {});

}  // namespace kyv_daemon::daemon::stack_deploy::stack_images
