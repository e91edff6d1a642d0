// The manual's page for each command: the last line of its help, and the
// guide the command-line reference (docs/reference/cli/) links it to.
#pragma once

#include "kyv/args.h"

namespace kyv::manual {

// Names the page that covers each top-level command (and the few
// subcommands a page of their own covers) on the tree under `root`.
args::Command with_pages(args::Command root);

}  // namespace kyv::manual
