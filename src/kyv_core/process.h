// Process-wide set-up shared by every entry point (the kyv binary, the
// simulator, tests).
#pragma once

namespace kyv_core::process {

// Ignores SIGPIPE, so a write to a closed pipe or socket fails with EPIPE
// instead of ending the process. Call once at start.
void init();

// In a forked child before exec: restores the default SIGPIPE disposition
// and unblocks every signal, so the program run behaves as if started
// from a shell.
void reset_signals_in_child();

}  // namespace kyv_core::process
