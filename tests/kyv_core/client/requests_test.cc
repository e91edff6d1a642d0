// JSON requests, incusd's envelope and how its answers become errors.
#include <cstdlib>

#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "kyv_core/json_parse.h"
#include "support/fixture_server.h"
#include "support/errors.h"

namespace kyv_core::client {
namespace {

using namespace std::chrono_literals;
using kyv_test::FixtureServer;
using kyv_test::http_response;
using kyv_test::json_response;
using Json = nlohmann::json;

Client client_for(const FixtureServer& s) {
  Client c;
  c.socket = s.socket();
  return c;
}

FixtureServer::Script always(std::string bytes) {
  return kyv_test::respond([bytes](const std::string&) { return bytes; });
}

// The metadata's events built back into a tree, as get_events hands them.
class TreeEvents final : public json_parse::Events {
 public:
  TreeEvents() { restart(); }
  Json value;
  int restarts = -1;

  void restart() override {
    value = Json();
    dom_ = std::make_unique<nlohmann::detail::json_sax_dom_parser<Json>>(value, false);
    ++restarts;
  }
  bool null() override { return dom_->null(); }
  bool boolean(bool v) override { return dom_->boolean(v); }
  bool number_integer(number_integer_t v) override { return dom_->number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return dom_->number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return dom_->number_float(v, s); }
  bool string(string_t& v) override { return dom_->string(v); }
  bool start_object(std::size_t n) override { return dom_->start_object(n); }
  bool key(string_t& k) override { return dom_->key(k); }
  bool end_object() override { return dom_->end_object(); }
  bool start_array(std::size_t n) override { return dom_->start_array(n); }
  bool end_array() override { return dom_->end_array(); }

 private:
  std::unique_ptr<nlohmann::detail::json_sax_dom_parser<Json>> dom_;
};

TEST(ClientValue, ProjectsAndPaths) {
  Client none;
  EXPECT_EQ(none.in_project("default").with_project("/1.0/instances"), "/1.0/instances");
  EXPECT_EQ(none.in_project("p").in_project("").with_project("/1.0/instances"), "/1.0/instances");
  Client p = none.in_project("p");
  EXPECT_EQ(p.with_project("/1.0/instances/web/files?path=%2Fetc"),
            "/1.0/instances/web/files?path=%2Fetc&project=p");
  EXPECT_EQ(p.with_project("/1.0/instances"), "/1.0/instances?project=p");
  EXPECT_EQ(none.in_project("kyv-team").with_project("/1.0/instances?recursion=1"),
            "/1.0/instances?recursion=1&project=kyv-team");
  EXPECT_EQ(none.in_project("a b").with_project("/1.0"), "/1.0?project=a%20b");
  EXPECT_EQ(p.project_or_default(), "p");
  EXPECT_EQ(none.project_or_default(), "default");
}

TEST(ClientValue, EncodeQuery) {
  EXPECT_EQ(encode_query("a b/c~d"), "a%20b%2Fc~d");
  EXPECT_EQ(encode_query("\xC3\xA9-._~AZaz09+"), "%C3%A9-._~AZaz09%2B");
  EXPECT_EQ(encode_query(""), "");
}

TEST(ClientValue, DefaultSocket) {
  ::setenv("INCUS_SOCKET", "/run/x.sock", 1);
  ::setenv("INCUS_DIR", "/srv/incus", 1);
  EXPECT_EQ(Client::default_socket(), "/run/x.sock");
  ::setenv("INCUS_SOCKET", "", 1);
  EXPECT_EQ(Client::default_socket(), "/srv/incus/unix.socket");
  ::unsetenv("INCUS_SOCKET");
  ::setenv("INCUS_DIR", "", 1);
  EXPECT_EQ(Client::default_socket(), "/var/lib/incus/unix.socket");
  ::unsetenv("INCUS_DIR");
}

TEST(Envelope, ReadsObjectsAndArrays) {
  Envelope a = Envelope::parse(
      R"({"type":"async","operation":"/1.0/operations/x","metadata":{"k":1},"other":true})");
  EXPECT_EQ(a.type, "async");
  EXPECT_EQ(a.operation, "/1.0/operations/x");
  EXPECT_EQ(a.metadata, Json({{"k", 1}}));
  Envelope b = Envelope::parse(R"(["error","boom"])");
  EXPECT_EQ(b.type, "error");
  EXPECT_EQ(b.error, "boom");
  EXPECT_TRUE(b.metadata.is_null());
  EXPECT_EQ(Envelope::parse("{}").type, "");
}

TEST(Requests, AnswersMapOntoRepliesAndErrors) {
  struct Case {
    std::string answer;
    error::Kind kind;
    std::string message;
  };
  const std::string p = "GET /1.0/instances/web";
  const Case cases[] = {
      {json_response(200, {{"type", "error"}, {"error", "nope"}}), error::Kind::Api,
       "incusd: GET /1.0/instances/web: nope (HTTP 200)"},
      {json_response(404, {{"type", "error"}, {"error", ""}}), error::Kind::Api,
       "incusd: GET /1.0/instances/web: HTTP 404 (HTTP 404)"},
      {json_response(500, {{"type", "sync"}}), error::Kind::Api,
       "incusd: GET /1.0/instances/web: HTTP 500 (HTTP 500)"},
      {http_response(404, "<html>not here</html>"), error::Kind::Protocol,
       "protocol: " + p +
           ": HTTP 404, undecodable body (syntax error while parsing value - invalid literal; "
           "last read: '<' at line 1 column 1): <html>not here</html>"},
      {http_response(200, "5"), error::Kind::Protocol,
       "protocol: " + p +
           ": HTTP 200, undecodable body (invalid type: integer `5`, expected struct "
           "Envelope): 5"},
      {http_response(200, R"({"type":5})"), error::Kind::Protocol,
       "protocol: " + p +
           ": HTTP 200, undecodable body (invalid type: integer `5`, expected a string): "
           "{\"type\":5}"},
      {http_response(200, ""), error::Kind::Protocol,
       "protocol: " + p +
           ": HTTP 200, undecodable body (syntax error while parsing value - unexpected end of "
           "input; expected '[', '{', or a literal at line 1 column 1): "},
      // Valid JSON text that no double holds, and nesting past the limit.
      {http_response(200, R"({"type":"sync","metadata":{"cpu":-1e400}})"), error::Kind::Protocol,
       "protocol: " + p +
           ": HTTP 200, undecodable body (number overflow parsing '-1e400'): "
           "{\"type\":\"sync\",\"metadata\":{\"cpu\":-1e400}}"},
      {http_response(200, R"({"metadata":)" + std::string(20000, '[') + std::string(20000, ']') + "}"),
       error::Kind::Protocol,
       "protocol: " + p + ": HTTP 200, undecodable body (recursion limit exceeded at line 1 column 140): {\"metadata\":" +
           std::string(188, '[')},
  };
  for (const auto& c : cases) {
    FixtureServer server(always(c.answer));
    // the message names the path as the caller gave it, without the project
    error::Error e = kyv_test::error_of([&] { client_for(server).in_project("p").get("/1.0/instances/web"); });
    EXPECT_EQ(e.kind(), c.kind) << c.answer;
    EXPECT_EQ(e.message(), c.message) << c.answer;
    // The same answer read as events fails the same way.
    TreeEvents events;
    e = kyv_test::error_of([&] { client_for(server).in_project("p").get_events("/1.0/instances/web", events); });
    EXPECT_EQ(e.kind(), c.kind) << c.answer;
    EXPECT_EQ(e.message(), c.message) << c.answer;
  }
}

TEST(Requests, EventsHandOnTheMetadataGetReads) {
  struct Case {
    std::string answer;
    int restarts;  // times the metadata was handed over again from its start
  };
  const Case cases[] = {
      {json_response(200, {{"type", "sync"}, {"metadata", {{{"a", 1}}, {{"b", {1, -2, 2.5, {{"c", nullptr}}}}}}}}),
       0},
      // The envelope's other members, containers too, are passed over.
      {http_response(200, R"({"other":{"metadata":[1],"type":"x"},"metadata":{"x":"y"},"type":"sync","z":[{}]})"),
       0},
      {http_response(200, R"({"type":"sync","metadata":"text","operation":"/1.0/operations/1","error":""})"), 0},
      {http_response(200, R"({"type":"sync"})"), 0},
      {http_response(200, "\xEF\xBB\xBF{\"metadata\":[true,false]}"), 0},
      // A member written twice is read as the tree keeps it: the last.
      {http_response(200, R"({"metadata":{"first":1},"type":"sync","metadata":["later"]})"), 1},
      {http_response(200, R"({"metadata":{"n":123456789012345678901234567890}})"), 0},
      // An envelope written as an array is left to the tree.
      {http_response(200, R"(["sync","",{"k":"v"}])"), 1},
      {json_response(202, {{"type", "async"}, {"operation", "/1.0/operations/1"}, {"metadata", {{"id", "1"}}}}),
       0},
  };
  for (const auto& c : cases) {
    FixtureServer server(always(c.answer));
    Client client = client_for(server);
    TreeEvents events;
    client.get_events("/1.0/instances", events);
    EXPECT_EQ(events.value, client.get("/1.0/instances")) << c.answer;
    EXPECT_EQ(events.restarts, c.restarts) << c.answer;
  }
}

TEST(Requests, BodyIfMatchAndETag) {
  FixtureServer server(
      always(http_response(200, R"({"type":"sync","metadata":{"done":true}})", {"ETag: \"abc\""})));
  Client c = client_for(server);
  Json body = {{"config", {{"k", "v"}}}};
  std::string etag = "old";
  auto [reply, got] = c.request_etag("PATCH", "/1.0/instances/web", &body, &etag, 5s);
  EXPECT_FALSE(reply.async);
  EXPECT_EQ(reply.metadata, Json({{"done", true}}));
  EXPECT_EQ(got, "\"abc\"");
  auto req = server.requests().at(0);
  EXPECT_NE(req.find("Content-Type: application/json\r\nIf-Match: old\r\nContent-Length: 20\r\n"
                     "\r\n{\"config\":{\"k\":\"v\"}}"),
            std::string::npos)
      << req;
}

TEST(Requests, AnAsyncAnswerToGetDoesNotWait) {
  FixtureServer server(always(json_response(
      202, {{"type", "async"}, {"operation", "/1.0/operations/1"}, {"metadata", {{"id", "1"}}}})));
  Client c = client_for(server);
  EXPECT_EQ(c.get("/1.0/instances/web/state"), Json({{"id", "1"}}));
  auto [reply, etag] = c.request_etag("PUT", "/1.0/instances/web/state", nullptr, nullptr, 5s);
  EXPECT_TRUE(reply.async);
  EXPECT_EQ(reply.operation, "/1.0/operations/1");
  EXPECT_EQ(server.connections(), 2u);
}

TEST(Requests, GetOptAndGetRaw) {
  FixtureServer server(kyv_test::respond([](const std::string& req) {
    std::string line = kyv_test::request_line(req);
    if (line.find("/missing") != std::string::npos) {
      return json_response(404, {{"type", "error"}, {"error", "Instance not found"}});
    }
    if (line.find("/broken") != std::string::npos) {
      return json_response(500, {{"type", "error"}, {"error", "boom"}});
    }
    if (line.find("/empty") != std::string::npos) return http_response(204, "");
    if (line.find("/metrics") != std::string::npos) return http_response(200, "m 1\n");
    return json_response(200, {{"type", "sync"}, {"metadata", "here"}});
  }));
  Client c = client_for(server);
  EXPECT_EQ(c.get_opt("/1.0/instances/missing"), std::nullopt);
  EXPECT_EQ(c.get_opt("/1.0/instances/web"), Json("here"));
  error::Error e = kyv_test::error_of([&] { c.get_opt("/1.0/instances/broken"); });
  EXPECT_EQ(e.message(), "incusd: GET /1.0/instances/broken: boom (HTTP 500)");
  EXPECT_EQ(c.get_raw("/1.0/metrics"), "m 1\n");
  e = kyv_test::error_of([&] { c.get_raw("/1.0/empty"); });
  EXPECT_EQ(e.message(), "incusd: GET /1.0/empty:  (HTTP 204)");
  e = kyv_test::error_of([&] { c.get_raw("/1.0/broken"); });
  EXPECT_EQ(e.get<error::Api>()->message, R"({"error":"boom","type":"error"})");
}

TEST(Requests, ServerVersionAndOciSupport) {
  auto server_with = [](Json meta) {
    return always(json_response(200, {{"type", "sync"}, {"metadata", meta}}));
  };
  FixtureServer modern(server_with(
      {{"api_extensions", {"a", "instance_oci"}}, {"environment", {{"server_version", "6.5"}}}}));
  EXPECT_EQ(client_for(modern).oci_unsupported(), std::nullopt);
  EXPECT_EQ(client_for(modern).server_version(), "6.5");

  FixtureServer old(server_with(
      {{"api_extensions", {"a", "b"}}, {"environment", {{"server_version", "6.0.3"}}}}));
  auto msg = client_for(old).oci_unsupported();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg,
            "incus 6.0.3 is too old for OCI images (`docker:`, `ghcr:`, `registry:`), which need "
            "incus 6.3 or later; on Ubuntu 24.04 the distro package is 6.0, so install incus "
            "from the Zabbly stable repository instead (the install guide, step 1: incus)");

  FixtureServer unknown(server_with({{"api_extensions", Json::array()}}));
  EXPECT_NE(client_for(unknown).oci_unsupported()->find("incus this version is too old"),
            std::string::npos);
  EXPECT_EQ(client_for(unknown).server_version(), std::nullopt);
  FixtureServer no_list(server_with({{"environment", {}}}));
  EXPECT_EQ(client_for(no_list).oci_unsupported(), std::nullopt);

  FixtureServer broken(always(http_response(500, "x")));
  EXPECT_EQ(client_for(broken).oci_unsupported(), std::nullopt);
  EXPECT_EQ(kyv_test::error_of([&] { client_for(broken).server_version(); }).kind(),
            error::Kind::Protocol);
}

}  // namespace
}  // namespace kyv_core::client
