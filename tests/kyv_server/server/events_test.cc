// The event stream and the assembly seam over real listeners.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "kyv_server/server.h"
#include "kyv_server/server/endpoint_support.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/server_support.h"
#include "support/paths.h"

namespace {

using namespace endpoint_test;
using nlohmann::json;

TEST(EventStream, CurlFollowsEventsFromTheResumePoint) {
  auto reg = std::make_shared<mcp::Registry>();
  mcp::Hooks h;
  h.events = mcp::hook<http::StreamFn(const mcp::Caller&, std::uint64_t)>([](const mcp::Caller& c, std::uint64_t after) {
    std::string who = c.text();
    return http::StreamFn([after, who](http::Sink& s) -> std::error_code {
      for (std::uint64_t id = after + 1; id <= after + 3; ++id) {
        auto data = json{{"seq", id}, {"caller", who}}.dump();
        if (auto ec = s.write_all(fmt::format("id: {}\nevent: app.deployed\ndata: {}\n\n", id, data))) return ec;
        if (auto ec = s.flush()) return ec;
      }
      return s.write_all(": keepalive\n\n");
    });
  });
  auto e = mcp::endpoints(reg, nullptr, [h](const kyv_server::server::Listener&) {
    return mcp::ListenerSettings{{}, h};
  });
  kyv_server::server::Listener l{kyv_server::server::BindTcp{"127.0.0.1:0"}};
  l.unauthenticated = true;
  kyv_server_test::Served served(kyv_server::server::listen::HttpListener::bind_tcp("127.0.0.1:0"),
                                 kyv_server::server::handler(l, e));
  auto r = kyv_test::run_command(fmt::format(
      "curl -sS -N -H 'Last-Event-ID: 41' 'http://127.0.0.1:{}/api/v1/events?since=7' 2>&1", served.port()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("id: 42\nevent: app.deployed\ndata: {\"caller\":\"unauthenticated 127.0.0.1:"), std::string::npos);
  EXPECT_NE(r.out.find("\"seq\":44}\n\n: keepalive\n\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(": keepalive\n\n")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3 * 4 + 2);
  EXPECT_EQ(r.out.find("id: 8\n"), std::string::npos);

  auto head = kyv_test::run_command(
      fmt::format("curl -sS -N -D - -o /dev/null 'http://127.0.0.1:{}/api/v1/events?since=7' 2>&1", served.port()));
  EXPECT_NE(head.out.find("Content-Type: text/event-stream"), std::string::npos) << head.out;
  EXPECT_EQ(e.tool_count(l), 0u);
  EXPECT_FALSE(e.authorizes(l));
}

}  // namespace
