// The manual's page for each command: the last line of its help, and the
// guide the command-line reference (docs/reference/cli/) links it to.
#pragma once

#include "kyv/args.h"

namespace kyv::manual {

// Names the manual's own page on the root, after checking that every
// top-level command with a page is declared under it.
args::Command with_pages(args::Command root);

// Names the page that covers a top-level command (and the few of its
// subcommands a page of their own covers) on its tree, as it is built.
args::Command paged(args::Command top);

}  // namespace kyv::manual
