// The command line's options for reaching a daemon by its URL.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv/args.h"

#include "kyv_server/server/ssh/remote.h"

namespace kyv::ssh {

using Getenv = std::function<std::optional<std::string>(const std::string&)>;

using Remote = kyv_server::server::ssh::Remote;
using kyv_server::server::ssh::url_is_loopback;

struct RemoteArgs {
  std::optional<std::string> url;
  std::optional<std::string> token_file;

  // An absent URL filled from KYV_URL when set and not blank.
  RemoteArgs or_env(const Getenv& getenv) const;
  // The daemon's socket when the URL is absent or blank; else the URL's
  // client (its form checked first) with the token of the token file
  // (trimmed), else KYV_TOKEN; "a URL needs an API token: set KYV_TOKEN or
  // pass --token-file" without.
  Remote remote(const Getenv& getenv) const;

  // --url (KYV_URL) and --token-file, as every command that may reach a
  // daemon on another machine takes them; the parsed record, env not applied.
  static void add_to(args::Command& c);
  static RemoteArgs read(const args::Matches& m);
};

}  // namespace kyv::ssh
