// Process-wide set-up shared by every entry point (the kyv binary, the
// simulator, tests).
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/fd.h"

namespace kyv_core::process {

// Ignores SIGPIPE, so a write to a closed pipe or socket fails with EPIPE
// instead of ending the process. Call once at start.
void init();

// In a forked child before exec: restores the default SIGPIPE disposition
// and unblocks every signal, so the program run behaves as if started
// from a shell.
void reset_signals_in_child();

// The environment variable's value when it is set and not empty; an empty
// value counts as unset, as everywhere in this program's settings.
std::optional<std::string> env(const char* name);

// A program started with its output on pipes.
struct Piped {
  pid_t pid = -1;
  fd::UniqueFd out;  // the read ends of its standard output and error
  fd::UniqueFd err;
};

// Starts argv[0] (searched on PATH) with standard input from the null
// device, standard output and error on pipes, and signals as a shell leaves
// them. The caller reaps the child. Fails with the errno of the pipe or the
// start.
// With `env`, the child gets exactly those "NAME=value" entries instead of
// this process's environment.
std::expected<Piped, int> spawn_piped(const std::vector<std::string>& argv,
                                      const std::vector<std::string>* env = nullptr);

// A program run to its end with its output collected.
struct Finished {
  int status = 0;  // waitpid status
  std::string out;
  std::string err;
};

// Runs argv as spawn_piped starts it and waits for it. Fails with the errno
// of the start.
std::expected<Finished, int> run_collected(const std::vector<std::string>& argv,
                                           const std::vector<std::string>* env = nullptr);

}  // namespace kyv_core::process
