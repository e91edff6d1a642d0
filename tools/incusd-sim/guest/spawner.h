// Where guests' first processes are cloned from: a small process of the
// simulator's own, forked while the simulator is small, rather than the
// simulator itself. A clone copies the page tables of the process it is
// made from (and a copy-on-write fault follows for every page either side
// touches), and the simulator's grow with its guests and its connections:
// with thousands of guests the clones for their commands were the larger
// part of its work.
#pragma once

#include <sys/types.h>

#include "kyv_core/fd.h"

namespace incusd_sim::guest::detail {

struct Child;

struct Spawned {
  pid_t pid = -1;
  // Readable once the process has ended; the spawner, its parent, reaps it.
  kyv_core::fd::UniqueFd pidfd;
};

// Clones (with `flags`) a process that runs entry(c). What `c` points to
// and its descriptors are copied into the spawner first, so they need to
// outlive only this call. Throws Error when the spawner cannot be reached
// or the clone fails.
Spawned spawn(const Child& c, unsigned long flags, void (*entry)(const Child&));

// Starts the spawner now (otherwise the first spawn does).
void start_spawner();

}  // namespace incusd_sim::guest::detail
