// `kyv key`: the SSH public keys on kyv accounts, the ones `kyv ssh-proxy`
// lets into an org's instances. On the host (no daemon URL) it works on the
// identity store itself, on one chosen account, and audits each change;
// with a URL, through the accounts API on the token's own account.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/args.h"
#include "kyv/commands_accounts.h"
#include "kyv/remote.h"

namespace kyv::ssh {

// The most `add` reads: a key line is far shorter.
inline constexpr std::size_t kMaxKeyInput = std::size_t{64} << 10;

struct KeyCmd {
  enum class Kind { Add, Ls, Rm } kind = Kind::Ls;
  std::string file;                 // add: a path, or "-"
  std::optional<std::string> name;  // add
  std::optional<std::string> user;
  bool json = false;                // ls
  std::vector<std::int64_t> ids;    // rm
  RemoteArgs remote;
  auth::AuthDb db;

  static KeyCmd read(const std::string& sub, const args::Matches& m);
};

args::Command key_command();

// One accounts API request through the daemon's URL; tests stand in for it.
using Http = std::function<kyv_server::server::ssh::Answer(std::string_view method, std::string_view path,
                                                           const std::optional<nlohmann::json>& body)>;

int key(const KeyCmd& cmd, const Getenv& getenv, const Http& http = {});

// The body of a 201 answer; otherwise the daemon's refusal as an error.
nlohmann::json http_ok(std::uint16_t status, const nlohmann::json& body);

// The one key line of a `.pub` text: comments and blank lines skipped.
std::string key_line(std::string_view text);

// The LAST USED cell of a key record's "last_used".
std::string last_used_cell(const nlohmann::json& v);

// The `ls` table of key records.
std::string keys_text(const nlohmann::json& keys);

}  // namespace kyv::ssh
