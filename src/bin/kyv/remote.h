// The command line's options for reaching a daemon by its URL.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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
  // The URL's client: the token from the token file (trimmed), else KYV_TOKEN;
  // "a URL needs an API token: set KYV_TOKEN or pass --token-file" without.
  Remote remote(const Getenv& getenv) const;
};

}  // namespace kyv::ssh
