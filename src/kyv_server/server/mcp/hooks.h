// The daemon's callbacks into the tool endpoint: identity, authorization,
// events, sessions, audit, the fleet router and the listing filter. Each is
// optional and shared by every copy; all are called from many threads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_server/audit.h"
#include "kyv_server/server/http.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"
#include "kyv_server/server/ssh/request.h"
#include "kyv_server/server/terminal.h"

namespace kyv_server::server::mcp {

using kyv_core::error::Error;

// What the principal hook makes of a request.
struct NoCredentials {};
struct InvalidCredentials {};
using Authenticated = std::variant<NoCredentials, std::shared_ptr<const auth::Principal>, InvalidCredentials,
                                   std::shared_ptr<const auth::superadmin::Superadmin>>;

// A tool's outcome: its value or its error.
using CallResult = std::expected<nlohmann::json, Error>;

// The record the audit hook gets; views valid only during the call.
struct Audited {
  const Caller& caller;
  std::string_view action;
  const nlohmann::json& arguments;
  const audit::Origin& origin;
  const Tool* tool = nullptr;
  const Error* error = nullptr;
  // The row the call's acceptance wrote (see `accepted`), if any.
  std::optional<std::int64_t> started = std::nullopt;
};

template <class F>
using Hook = std::shared_ptr<const std::function<F>>;

struct Hooks {
  Hook<Authenticated(const http::Request&, const access::Identity*)> principal;
  // The arguments to use, or throws the refusal.
  Hook<nlohmann::json(const Caller&, const Tool&, nlohmann::json, const std::optional<OrgId>&)> authorize;
  // The stream writer, or throws.
  Hook<http::StreamFn(const Caller&, std::uint64_t)> events;
  // An open session, or throws.
  Hook<std::unique_ptr<terminal::Pty>(const Caller&, const OrgId&, const terminal::TermRequest&)> terminal;
  Hook<std::unique_ptr<terminal::Pty>(const Caller&, const OrgId&, const ssh::SshRequest&)> ssh;
  // Called once a call is admitted, before it runs: the id of the row it
  // wrote, none when it wrote none; a throw refuses the call unrun.
  Hook<std::optional<std::int64_t>(const Audited&)> accepted;
  Hook<void(const Audited&)> audit;
  // The result when the call was served elsewhere; none runs it here.
  Hook<std::optional<CallResult>(const Tool&, const nlohmann::json&, const Caller&, const audit::Origin&)> route;
  Hook<bool(const Caller&, std::string_view, const std::optional<OrgId>&)> tool_listed;
  bool credentials_required = false;
};

template <class F, class L>
Hook<F> hook(L&& l) {
  return std::make_shared<const std::function<F>>(std::forward<L>(l));
}

}  // namespace kyv_server::server::mcp
