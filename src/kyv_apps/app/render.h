// An app as its stack sees it: the one service, named volumes and secret
// definitions it contributes, put into (or taken out of) the environment's
// stack document, and image references pinned to a checked digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_apps/app/records.h"
#include "kyv_core/spec/compose.h"

namespace kyv_apps::app {

// The app's service (labelled kyv.app), its named volumes ("APP_NAME") and
// its secret definitions ("APP.SECRET"), the service read by the sandbox
// reader; Invalid "app {}: {}" with the reader's message, or a volume's
// own error. Pure: the same specification and image give the same result.
// `notes` gathers remarks on what was changed or left out (none yet).
Rendered render(const AppSpec& spec, std::string_view image, std::vector<std::string>* notes = nullptr);

// The stack document with the service of that name replaced by the
// rendered app's (or removed with none), named after the stack, keeping no
// named volume and no secret definition that no service uses.
kyv_core::spec::ComposeFile splice(const std::optional<kyv_core::spec::ComposeFile>& current, std::string_view stack,
                                   std::string_view service, const Rendered* app);

// SCHEME:PATH@DIGEST for a docker, ghcr, quay or oci reference (its tag
// and any digest dropped); none for other references or a digest that is
// not "sha256:" and 64 lower-case hex digits.
std::optional<std::string> pin(std::string_view image, std::string_view digest);

}  // namespace kyv_apps::app
