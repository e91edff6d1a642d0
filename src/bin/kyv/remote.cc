#include "kyv/remote.h"

#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"
#include "kyv_server/server.h"

namespace kyv::ssh {

using kyv_core::error::Error;

namespace {

std::optional<std::string> nonblank_env(const Getenv& getenv, const std::string& name) {
  auto v = getenv(name);
  if (!v || !kyv_core::text::is_utf8(*v) || kyv_core::text::trim(*v).empty()) return std::nullopt;
  return v;
}

}  // namespace

RemoteArgs RemoteArgs::or_env(const Getenv& getenv) const {
  RemoteArgs out = *this;
  if (!out.url) out.url = nonblank_env(getenv, "KYV_URL");
  return out;
}

Remote RemoteArgs::remote(const Getenv& getenv) const {
  // No URL, or a blank one: the daemon on this machine; no token is looked for.
  if (!url || kyv_core::text::trim(*url).empty()) {
    return Remote::socket(kyv_server::server::default_socket_path());
  }
  // The URL's form first, so a mistyped scheme is not reported as a missing token.
  kyv_server::server::ssh::split_base(*url);
  std::string base = *url;
  while (base.ends_with("/")) base.pop_back();
  if (token_file) {
    std::ifstream in(*token_file, std::ios::binary);
    if (!in) {
      throw Error::invalid(fmt::format("--token-file {}: {}", *token_file,
                                       kyv_core::error::IoError::from_errno(errno).text));
    }
    // A token is a line; anything far larger is the wrong file (a device or
    // a log), read no further than the cap.
    constexpr std::size_t kMaxTokenFile = 64 * 1024;
    std::string text(kMaxTokenFile + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxTokenFile) {
      throw Error::invalid(fmt::format("--token-file {}: larger than 64 KiB, not a token", *token_file));
    }
    return Remote::url(base, std::string(kyv_core::text::trim(text)));
  }
  auto token = getenv("KYV_TOKEN");
  if (!token || !kyv_core::text::is_utf8(*token) || kyv_core::text::trim(*token).empty()) {
    throw Error::invalid("a URL needs an API token: set KYV_TOKEN or pass --token-file");
  }
  return Remote::url(base, std::string(kyv_core::text::trim(*token)));
}

}  // namespace kyv::ssh

namespace kyv::ssh {

void RemoteArgs::add_to(args::Command& c) {
  c.arg(args::Arg::option("url").value_name("URL").env("KYV_URL").help(
      "kyv serve's URL, e.g. https://kyv.example.com (default: the local daemon's unix socket)"));
  c.arg(args::Arg::option("token_file").long_name("token-file").value_name("TOKEN_FILE").help(
      "A file holding the API token (default: $KYV_TOKEN). Never pass a token on the command line"));
}

RemoteArgs RemoteArgs::read(const args::Matches& m) { return RemoteArgs{m.get("url"), m.get("token_file")}; }

}  // namespace kyv::ssh
