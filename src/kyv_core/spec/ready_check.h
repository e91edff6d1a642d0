// One readiness check of a sandbox: a condition in the guest that must hold
// before the sandbox counts as up.
#pragma once

#include <string>
#include <vector>

#include "kyv_core/record.h"

namespace kyv_core::spec {

struct ReadyCheck {
  enum class Kind { Running, Agent, DefaultRoute, UserExists, PathWritable, Command };
  Kind kind = Kind::Running;
  std::string arg;                // the user of UserExists, the path of PathWritable
  std::vector<std::string> argv;  // the arguments of Command

  bool operator==(const ReadyCheck&) const = default;

  // The display text: running, user_exists(app), command(test -w /srv).
  std::string fmt() const;
};

}  // namespace kyv_core::spec

namespace kyv_core::record {

// Read from a word or a one-key map ({user_exists: USER}, {path_writable:
// PATH}, {command: [ARGV...]}) and written back the same way.
template <>
struct Codec<spec::ReadyCheck> {
  static spec::ReadyCheck read(const Node& n, Reader& r);
  static Node write(const spec::ReadyCheck& c);
  static Json schema(Schema& s);
};

}  // namespace kyv_core::record
