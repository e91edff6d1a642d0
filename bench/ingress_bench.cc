// The ingress's pure part of one applier pass: resolving every wanted route
// against the claims, then rendering the edge document, at 100, 1k and 10k
// routes. Half the routes hold claims; a tenth lose their host to another org.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "kyv_core/ingress/caddy.h"
#include "kyv_core/ingress/domain.h"

namespace {

using kyv_core::ingress::caddy::Params;
using kyv_core::ingress::caddy::Served;
using kyv_core::ingress::domain::Claim;
using kyv_core::ingress::domain::Route;

struct Input {
  std::vector<Route> routes;
  std::vector<Claim> claims;
};

Input make(std::size_t n) {
  Input in;
  for (std::size_t i = 0; i < n; ++i) {
    Route r;
    r.org = fmt::format("org{}", i % 50);
    r.stack = fmt::format("stack{}", i % 200);
    r.service = "web";
    // Every tenth route asks for a host another org already has.
    r.host = i % 10 == 9 ? fmt::format("h{}.example.com", i - 1) : fmt::format("h{}.example.com", i);
    r.path = i % 3 == 0 ? "/" : fmt::format("/p{}", i % 7);
    r.port = 8080;
    if (i % 2 == 0) in.claims.push_back({r.host, r.path, r.org, r.stack, r.service, 1000 + i});
    in.routes.push_back(std::move(r));
  }
  return in;
}

void BM_Resolve(benchmark::State& state) {
  auto in = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto res = kyv_core::ingress::domain::resolve(in.routes, in.claims, 5000);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_Resolve)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ResolveAndRender(benchmark::State& state) {
  auto in = make(static_cast<std::size_t>(state.range(0)));
  Params p;
  p.admin_socket = "/run/kyv/admin.sock";
  p.storage = "/var/lib/kyv/ingress/caddy";
  p.http = kyv_core::net::SocketAddr{*kyv_core::net::parse_ip("0.0.0.0"), 80};
  p.https = kyv_core::net::SocketAddr{*kyv_core::net::parse_ip("0.0.0.0"), 443};
  kyv_core::net::SocketAddr up{*kyv_core::net::parse_ip("10.0.0.5"), 8080};
  for (auto _ : state) {
    auto res = kyv_core::ingress::domain::resolve(in.routes, in.claims, 5000);
    std::vector<Served> served;
    served.reserve(res.routes.size());
    for (auto& r : res.routes) served.push_back({r, {up}, std::nullopt});
    auto doc = kyv_core::ingress::caddy::render(p, served, {});
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ResolveAndRender)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
