/*
 * Builds the steps of a hop-by-hop check and carries out the tunnel step itself. For that step it
 * finds the cloudflared service in the controller's status, then asks the replicas in rotation for
 * their readiness over HTTP, port by port. The first replica that reports connections settles the
 * result; otherwise the last answers and failures noted decide between "not connected" and "not
 * verified".
 */
#include "kyv_apps/monitor/chain.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_apps/monitor/target.h"
#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/stack/controller/controller.h"

namespace kyv_apps::monitor::chain {

namespace record = kyv_core::record;
namespace net = kyv_core::net;

const record::Table<Hop>& Hop::table() {
  static const record::Table<Hop> t("Hop", record::Unknown::Skip,
                                    {record::field("hop", &Hop::hop).require(), record::field("ok", &Hop::ok).require(),
                                     record::field("detail", &Hop::detail)});
  return t;
}

// "tunnel" and "ingress" read well enough as they are and fall through unchanged.
std::string Hop::label() const {
  if (hop == "edge") return "Cloudflare edge";
  if (hop == "replica") return "the replica";
  return hop;
}

// An error takes precedence over a status, so a failed check that did get a response shows its
// reason rather than the status code.
Hop Hop::of(std::string_view name, const target::Outcome& o, std::string_view what) {
  Hop h{std::string(name), o.ok, std::nullopt};
  if (o.error) {
    h.detail = *o.error;
  } else if (o.status) {
    h.detail = fmt::format("HTTP {} from {}", *o.status, what);
  } else {
    h.detail = fmt::format("answered at {}", what);
  }
  return h;
}

// A missing controller, a failed lookup, a missing service and zero healthy replicas all give the
// same "not running" hop. A service that runs but cannot be questioned still passes, with a detail
// saying so.
Hop tunnel(const target::CheckContext& ctx, const kyv_core::org::OrgId& org, const Monitor& monitor) {
  const Hop down{"tunnel", false, "the org's Cloudflare tunnel is not running"};
  if (!ctx.controller) return down;
  std::optional<kyv_core::stack::controller::ServiceStatus> svc;
  try {
    auto status = ctx.controller->status(target::qualify(org, "kyv-tunnel"));
    for (auto& s : status.services) {
      if (s.service == "cloudflared") svc = std::move(s);
    }
  } catch (const kyv_core::error::Error&) {
  }
  if (!svc || svc->healthy == 0) return down;
  std::optional<std::string> answer;
  std::optional<std::string> failure;
  // Each request gets at most 3 seconds: a monitor timeout of 10 gives 3000 ms, one of 2 gives
  // 2000 ms. Taking the minimum before multiplying also rules out overflow.
  auto timeout = std::chrono::milliseconds(std::min<std::uint64_t>(monitor.timeout, 3) * 1000);
  for (const auto& i : svc->instances) {
    if (!i.in_rotation) continue;
    std::optional<net::IpAddr> ip;
    if (i.ip) ip = net::parse_ip(*i.ip);
    if (!ip) {
      failure = fmt::format("{}: no address", i.name);
      continue;
    }
    std::optional<std::string> result;
    bool reached = false;
    for (std::uint16_t port = kFirstMetricsPort; port <= kLastMetricsPort; ++port) {
      net::SocketAddr addr{*ip, port};
      probe::HttpProbe p;
      p.url = fmt::format("http://{}/ready", net::to_string(addr));
      p.timeout = timeout;
      p.via = addr;
      p.allow_private = true;
      p.tls = ctx.tls;
      p.dialer = ctx.dialer;
      auto a = probe::http(p);
      if (!a) {
        // Only a refused connection moves on to the next port; another error ends the search on
        // this replica. The test relies on the word "refused" in the probe's error text.
        if (a.error().find("refused") != std::string::npos) continue;
        result = a.error();
        reached = true;
        break;
      }
      auto body = kyv_core::json_parse::parse_or_discarded(a->body);
      std::optional<std::uint64_t> count;
      if (body.is_object()) {
        auto it = body.find("readyConnections");
        // A missing, negative or non-integer value leaves the count empty, and the reply is then a
        // failure to read, not a report of zero.
        if (it != body.end() && it->is_number_unsigned()) count = it->get<std::uint64_t>();
      }
      if (a->status == 200 && count && *count > 0) {
        return Hop{"tunnel", true, fmt::format("connected: {} has {} connections to Cloudflare", i.name, *count)};
      }
      // A 503 that carries a count is still a valid report from cloudflared, so it is kept as an
      // answer.
      if ((a->status == 200 || a->status == 503) && count) {
        answer = fmt::format("{}: cloudflared reports {} connections to Cloudflare (HTTP {})", i.name, *count,
                             a->status);
      } else {
        failure = fmt::format("{}: its readiness endpoint answered HTTP {}", i.name, a->status);
      }
      reached = true;
      break;
    }
    if (result) failure = fmt::format("{}: {}", i.name, *result);
    if (!reached) failure = fmt::format("{}: no metrics port", i.name);
  }
  // One replica's clear report of no connection outweighs read failures on the others, whatever
  // their order.
  if (answer) return Hop{"tunnel", false, fmt::format("not connected ({})", *answer)};
  // The hop is ok here because nothing showed the tunnel to be down; the detail carries the doubt.
  return Hop{"tunnel", true,
             fmt::format("cloudflared is running ({} healthy), but its readiness could not be read ({}): the "
                         "connection to Cloudflare is not verified",
                         svc->healthy, failure.value_or("no replica in rotation"))};
}

}  // namespace kyv_apps::monitor::chain
