// The handle on one sandbox, as the code that holds sandboxes (the
// foreground runner of `kyv up`) sees it. The sandbox engine provides the
// handle behind this interface; holders only copy it, read its client and
// instance name, run commands through it and stop it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kyv_core/client.h"
#include "kyv_core/exec.h"

namespace kyv_core::sandbox {

using Duration = std::chrono::nanoseconds;

class Sandbox {
 public:
  virtual ~Sandbox();

  // An independent copy (client, instance name, exec defaults, ready
  // checks). Never fails.
  virtual std::unique_ptr<Sandbox> clone() const = 0;

  // The client bound to the sandbox's incus project.
  virtual const client::Client& client() const = 0;
  virtual const std::string& instance_name() const = 0;

  // Starts argv in the instance: the request built from the options, with
  // the sandbox's exec defaults filling user, working directory and
  // environment where the options leave them unset, started with the
  // options' standard input and time limit. Throws error::Error when the
  // request cannot be built or the command cannot be started.
  virtual exec::ExecStream exec_stream(const std::vector<std::string>& argv,
                                       const exec::ExecOptions& options) const = 0;

  // Stops the instance, cleanly within `timeout` unless `force`; succeeds
  // at once when it is already stopped. Throws error::Error.
  virtual void stop(bool force, Duration timeout) const = 0;

  // Starts the instance and waits until it is ready. Handles that cannot
  // start their instance throw an Unsupported I/O error.
  virtual void start() const;
};

}  // namespace kyv_core::sandbox
