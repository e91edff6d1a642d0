// A remote daemon reached over HTTP(S): its address and API token, and one
// tool call on it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kyv::ssh {

using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// A remote daemon client: the base URL (no trailing "/") and its token.
struct Remote {
  std::string url;
  std::string token;

  // POSTs the arguments to "/orgs/{org}/api/v1/tools/{tool}" and returns the
  // answer's "result" member. A token goes over plain http:// only to a
  // loopback host; anything else is refused before connecting.
  nlohmann::json call_tool(const std::string& org, const std::string& tool, const nlohmann::json& arguments) const;
};

struct RemoteArgs {
  std::optional<std::string> url;
  std::optional<std::string> token_file;

  // An absent URL filled from KYV_URL when set and not blank.
  RemoteArgs or_env(const Getenv& getenv) const;
  // The client: the token from the token file (trimmed), else KYV_TOKEN;
  // "a URL needs an API token: set KYV_TOKEN or pass --token-file" without.
  Remote remote(const Getenv& getenv) const;
};

// Whether the host of an http(s) URL is loopback (127.0.0.0/8, ::1, localhost).
bool url_is_loopback(const std::string& url);

}  // namespace kyv::ssh
