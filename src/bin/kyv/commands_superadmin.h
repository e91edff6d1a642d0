// `kyv superadmin`: the superadmin identities stored in kyv.db, changed on
// the host and listed beside the daemon's own flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv/args.h"

namespace kyv::superadmin {

// The identity options of add and rm; exactly one is present.
struct Who {
  std::optional<std::string> access;
  std::optional<std::string> access_token;
  std::optional<std::string> tailnet;
  // The kind ("access" or "tailnet") and the text; Invalid for an email in
  // --access-token or a client id in --access.
  std::pair<std::string, std::string> get() const;
};

// The daemon's superadmin_list answer, or the text of why it was not had.
struct Asked {
  std::optional<nlohmann::json> answer;
  std::string failure;
};
Asked ask_daemon(const std::optional<std::string>& state_dir);

// The daemon's entry for the identity `id` of kyv.db: the first object of
// `identities` with `source` "state" and that integer `id`, or none.
const nlohmann::json* added_identity(const nlohmann::json& identities, std::int64_t id);

args::Command superadmin_command();
int superadmin_cmd(const std::string& sub, const args::Matches& m);

}  // namespace kyv::superadmin
