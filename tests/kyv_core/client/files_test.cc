// Instance files through incusd's file API.
#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "support/fixture_server.h"
#include "support/errors.h"

namespace kyv_core::client {
namespace {

using kyv_test::FixtureServer;
using kyv_test::http_response;
using kyv_test::json_response;

Client client_for(const FixtureServer& s) {
  Client c;
  c.socket = s.socket();
  return c;
}

FixtureServer::Script always(std::string bytes) {
  return kyv_test::respond([bytes](const std::string&) { return bytes; });
}

TEST(Files, WritesCarryOwnerModeAndType) {
  FixtureServer server(always(json_response(200, {{"type", "sync"}})));
  Client c = client_for(server).in_project("p");
  // The mode is an octal literal and goes out as four octal digits, so 0600 stays 0600 in the
  // header. The body A=1 plus its line feed makes the Content-Length of 4.
  c.file_request("web", "/etc/app.env", "A=1\n", 1000, 1001, 0600, "file");
  // Zero is a real value for owner, group and mode: all three headers must still be sent, with the
  // mode padded to 0000, and an empty body still announces a length of 0.
  c.file_request("web", "/srv/x", "", 0, 0, 0, "file");
  c.file_request("web", "/srv/d", "", 0, 0, 0755, "directory");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0],
            "POST /1.0/instances/web/files?path=%2Fetc%2Fapp.env&project=p HTTP/1.1\r\n"
            "Host: incus\r\nUser-Agent: kyv/1.8.0\r\n"
            "Content-Type: application/octet-stream\r\nX-Incus-uid: 1000\r\nX-Incus-gid: 1001\r\n"
            "X-Incus-mode: 0600\r\nX-Incus-type: file\r\nX-Incus-write: overwrite\r\n"
            "Content-Length: 4\r\n\r\nA=1\n");
  EXPECT_NE(reqs[1].find("X-Incus-uid: 0\r\nX-Incus-gid: 0\r\nX-Incus-mode: 0000\r\n"),
            std::string::npos);
  EXPECT_TRUE(reqs[1].ends_with("Content-Length: 0\r\n\r\n"));
  EXPECT_NE(reqs[2].find("X-Incus-mode: 0755\r\nX-Incus-type: directory\r\n"), std::string::npos);
}

TEST(Files, RefusedWritesAreApiErrors) {
  // The error text comes from the JSON body. The message gives the path without project=p although
  // this client is in that project.
  FixtureServer with_text(always(json_response(403, {{"type", "error"}, {"error", "denied"}})));
  EXPECT_EQ(kyv_test::error_of([&] {
              client_for(with_text).in_project("p").file_request("web", "/x", "", 0, 0, 0644,
                                                                 "file");
            }).message(),
            "incusd: POST /1.0/instances/web/files?path=%2Fx: denied (HTTP 403)");
  // A body that is not JSON gives no error text, so the status fills its place and HTTP 500
  // appears twice.
  FixtureServer bare(always(http_response(500, "oops")));
  EXPECT_EQ(kyv_test::error_of([&] {
              client_for(bare).file_request("web", "/x", "", 0, 0, 0644, "file");
            }).message(),
            "incusd: POST /1.0/instances/web/files?path=%2Fx: HTTP 500 (HTTP 500)");
}

TEST(Files, MakeDirAcceptsOnlyAnAnswerThatItExists) {
  struct Case {
    int status;
    const char* error;
    bool ok;
  };
  // Status 409 passes with a text that says nothing about existence, while a 500 passes or fails
  // by its text. A match on the bare word exist would take "path does not exist" for success.
  const Case cases[] = {
      {200, "", true},
      {409, "conflict", true},
      {500, "File exists", true},
      {500, "Directory already exists", true},
      {403, "permission denied", false},
      // the parent missing is no success
      {404, "Parent directory does not exist", false},
      {500, "path does not exist", false},
  };
  for (const auto& c : cases) {
    FixtureServer server(always(json_response(
        c.status, {{"type", c.status < 400 ? "sync" : "error"}, {"error", c.error}})));
    Client cl = client_for(server);
    if (c.ok) {
      EXPECT_NO_THROW(cl.make_dir("web", "/srv/d", 0, 0, 0755)) << c.error;
    } else {
      EXPECT_EQ(kyv_test::error_of([&] { cl.make_dir("web", "/srv/d", 0, 0, 0755); }).kind(),
                error::Kind::Api)
          << c.error;
    }
  }
}

TEST(Files, Reads) {
  // The script picks its answer by the percent-encoded path, since the request line carries
  // /missing as %2Fmissing.
  FixtureServer server(kyv_test::respond([](const std::string& req) {
    std::string line = kyv_test::request_line(req);
    if (line.find("%2Fmissing") != std::string::npos) {
      return json_response(404, {{"type", "error"}, {"error", "not found"}});
    }
    if (line.find("%2Fbroken") != std::string::npos) return http_response(500, "");
    if (line.find("%2Fdenied") != std::string::npos) {
      return json_response(403, {{"type", "error"}, {"error", "denied"}});
    }
    // The explicit length of 7 keeps the zero byte and the three letters after it; built from the
    // literal alone, the string would stop at bin.
    return http_response(200, std::string("bin\0ary", 7));
  }));
  Client c = client_for(server).in_project("p");
  EXPECT_EQ(c.read_file("web", "/etc/hosts"), std::string("bin\0ary", 7));
  // A 404 means the file is absent and yields an empty optional; the 500 and 403 below throw
  // instead, so a caller can tell absence from failure.
  EXPECT_EQ(c.read_file("web", "/missing"), std::nullopt);
  // An empty body leaves the error text empty, hence the two spaces before the status.
  EXPECT_EQ(kyv_test::error_of([&] { c.read_file("web", "/broken"); }).message(),
            "incusd: GET /1.0/instances/web/files?path=%2Fbroken:  (HTTP 500)");
  EXPECT_EQ(kyv_test::error_of([&] { c.read_file("web", "/denied"); }).message(),
            "incusd: GET /1.0/instances/web/files?path=%2Fdenied: denied (HTTP 403)");
  EXPECT_EQ(kyv_test::request_line(server.requests().at(0)),
            "GET /1.0/instances/web/files?path=%2Fetc%2Fhosts&project=p HTTP/1.1");
}

}  // namespace
}  // namespace kyv_core::client
