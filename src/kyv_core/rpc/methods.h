// The steps library mode's sandbox methods share with each other.
#pragma once

#include "kyv_core/client.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/rpc/params.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/sandbox/progress.h"

namespace kyv_core::rpc {

// The wanted state of a spec: relative paths from `base_dir`, else from the
// server's current directory (Io when that cannot be read), against the
// host facts read from incusd.
plan::Desired resolve_spec(const client::Client& client, const SpecParams& params);

// Creates a sandbox that must not exist: under its name lock (the client's
// project, else "default"), refused with AlreadyExists when the lookup
// finds it; planned, applied and, when asked, waited for.
sandbox::Sandbox create_desired(const client::Client& client, const plan::Desired& desired,
                                const sandbox::EnsureOptions& options, const sandbox::Progress& progress);

}  // namespace kyv_core::rpc
