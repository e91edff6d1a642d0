// The /sim/ control routes: the request log and the fault switches; and
// the request framings the server accepts.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "kyv_core/fd.h"
#include "support/sim.h"

namespace {

using kyv_test::HttpResponse;
using kyv_test::Sim;
using Json = nlohmann::json;

// Sets faults and reads the request log through the control routes, then checks how ordinary API
// requests behave as a result. A fault is added first and acts on later requests that match its
// path and, where given, its method or If-Match header. A count in times uses it up, otherwise it
// stays until clear_faults, so the order of the requests in a test decides which of them is hit.
// Seeding through the harness and raw socket exchanges complete the checks.
TEST(SimControl, RequestLogRecordsApiRequestsOnly) {
  Sim sim;
  sim.add_instance("web");
  sim.request("GET", "/1.0/instances/web?project=default");
  sim.request("PATCH", "/1.0/instances/web", R"({"config":{}})", {{"If-Match", "\"abc\""}});
  Json log = sim.log();
  // Only the GET and the PATCH count: neither seeding the instance nor reading the log adds an
  // entry.
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/1.0/instances/web?project=default");
  // A request without the header is logged with null, not with an empty string.
  EXPECT_TRUE(log[0]["if_match"].is_null());
  EXPECT_EQ(log[1]["if_match"], "\"abc\"");
  EXPECT_EQ(log[1]["body"], R"({"config":{}})");
  // Headers are logged as name and value pairs in an array, which keeps their order.
  EXPECT_EQ(log[1]["headers"][0], Json::array({"Host", "incus"}));
  EXPECT_EQ(sim.requests("PATCH").size(), 1u);
  // The question mark singles out the GET, as the PATCH was logged without a query.
  EXPECT_EQ(sim.requests("", "/1.0/instances/web?").size(), 1u);
  sim.clear_log();
  EXPECT_TRUE(sim.log().empty());
}

TEST(SimControl, HarnessSocketNameAndSeeding) {
  Sim sim("unix.socket");
  EXPECT_EQ(sim.socket(), sim.dir() / "unix.socket");
  std::string fp = sim.add_image({"team/base"}, "virtual-machine", {{"os", "Debian"}});
  sim.add_instance("vm1", "default", "Running", "virtual-machine", {{"image", "team/base"}});
  Json i = sim.get("/1.0/instances/vm1");
  EXPECT_EQ(i["type"], "virtual-machine");
  EXPECT_EQ(i["status"], "Running");
  // The alias given at creation is resolved to the fingerprint that add_image returned.
  EXPECT_EQ(i["config"]["volatile.base_image"], fp);
  EXPECT_TRUE(std::filesystem::is_directory(sim.rootfs("vm1")));
  EXPECT_THROW(sim.add_instance("vm1"), std::runtime_error);  // already there
}

TEST(SimControl, ErrorFaultsMatchByPathPrefixMethodAndCount) {
  Sim sim;
  sim.add_instance("web");
  // With times at 2, the two GETs in the loop get 500 and the third gets 200.
  sim.add_fault({{"kind", "error"}, {"path", "/1.0/instances/web"}, {"status", 500}, {"message", "boom"}, {"times", 2}});
  for (int i = 0; i < 2; ++i) {
    HttpResponse r = sim.request("GET", "/1.0/instances/web");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["type"], "error");
    EXPECT_EQ(r.json()["error"], "boom");
  }
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web").status, 200);  // used up

  // No times here, so the refused POST does not use the fault up and it is still listed below. The
  // prefix flag makes it cover the longer volumes path, while the method leaves GETs alone.
  sim.add_fault({{"kind", "error"}, {"path", "/1.0/storage-pools"}, {"prefix", true}, {"method", "POST"},
                 {"status", 403}, {"message", "no"}});
  EXPECT_EQ(sim.request("GET", "/1.0/storage-pools/default").status, 200);
  EXPECT_EQ(sim.request("POST", "/1.0/storage-pools/default/volumes/custom", R"({"name":"v"})").status, 403);
  EXPECT_EQ(sim.get("/1.0/storage-pools/default/volumes/custom"), Json::array());  // nothing done
  EXPECT_EQ(sim.request("GET", "/sim/faults").json()["metadata"].size(), 1u);
  sim.clear_faults();
  // The same POST now starts its operation, so the fault alone had stood in its way.
  EXPECT_EQ(sim.request("POST", "/1.0/storage-pools/default/volumes/custom", R"({"name":"v"})").status, 202);

  // A fault is checked when it is added: an unknown kind is refused, and so is one without a path.
  EXPECT_EQ(sim.request("POST", "/sim/faults", R"({"kind":"nonsense","path":"/1.0"})").status, 400);
  EXPECT_EQ(sim.request("POST", "/sim/faults", R"({"kind":"error"})").status, 400);
}

TEST(SimControl, EtagFaultRefusesRequestsWithIfMatchNTimes) {
  Sim sim;
  sim.add_instance("web");
  HttpResponse g = sim.request("GET", "/1.0/instances/web");
  // This one etag is sent three times and must still match at the end, so the PATCH bodies in
  // between are empty objects.
  std::string etag = *g.header("ETag");
  sim.add_fault({{"kind", "etag"}, {"path", "/1.0/instances/web"}, {"times", 2}});
  EXPECT_EQ(sim.request("PATCH", "/1.0/instances/web", "{}").status, 200);  // no If-Match: untouched
  for (int i = 0; i < 2; ++i) {
    HttpResponse r = sim.request("PATCH", "/1.0/instances/web", "{}", {{"If-Match", etag}});
    EXPECT_EQ(r.status, 412);
    EXPECT_EQ(r.json()["error_code"], 412);
  }
  EXPECT_EQ(sim.request("PATCH", "/1.0/instances/web", "{}", {{"If-Match", etag}}).status, 200);
}

TEST(SimControl, OperationFaultsFailOrHold) {
  Sim sim;
  sim.add_instance("web");
  sim.add_fault({{"kind", "op_fail"}, {"path", "/1.0/instances/web/state"}, {"message", "no room"}, {"times", 1}});
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web/state").status, 200);  // starts no operation: fault kept
  // The request itself still gets 202. The failure shows only in the operation, as status_code 400
  // with the fault's message as err.
  HttpResponse r = sim.request("PUT", "/1.0/instances/web/state", R"({"action":"start"})");
  ASSERT_EQ(r.status, 202);
  Json op = sim.wait(r.json()["operation"]);
  EXPECT_EQ(op["status_code"], 400);
  EXPECT_EQ(op["status"], "Failure");
  EXPECT_EQ(op["err"], "no room");
  // The failed start must leave the instance as it was.
  EXPECT_EQ(sim.get("/1.0/instances/web")["status"], "Stopped");

  sim.add_fault({{"kind", "op_hang"}, {"path", "/1.0/instances/web/state"}, {"times", 1}});
  r = sim.request("PUT", "/1.0/instances/web/state", R"({"action":"start"})");
  std::string path = r.json()["operation"];
  // The wait gives up after its time-out and reports the operation as still running, code 103.
  EXPECT_EQ(sim.request("GET", path + "/wait?timeout=1").json()["metadata"]["status_code"], 103);
  EXPECT_TRUE(sim.get(path)["may_cancel"]);
  // A held operation doesn't end by itself, so the test ends it with the status it wants to see.
  sim.finish_operation(path, 200);
  EXPECT_EQ(sim.wait(path)["status_code"], 200);
}

// Each fault here has times at 1 and is used up by the request right after it, so none reaches the
// next block.
TEST(SimControl, WireFaults) {
  Sim sim;
  sim.add_fault({{"kind", "raw_body"}, {"path", "/1.0"}, {"status", 404}, {"message", "<html>nope</html>"}, {"times", 1}});
  HttpResponse raw = sim.request("GET", "/1.0");
  EXPECT_EQ(raw.status, 404);
  EXPECT_EQ(raw.body, "<html>nope</html>");

  // Content-Length promises 7 bytes more than are sent: with 93 bytes received it would say 100.
  sim.add_fault({{"kind", "short_body"}, {"path", "/1.0"}, {"count", 7}, {"times", 1}});
  HttpResponse short_body = sim.request("GET", "/1.0");
  EXPECT_EQ(short_body.status, 200);
  EXPECT_FALSE(short_body.complete);
  EXPECT_EQ(std::stoul(*short_body.header("Content-Length")), short_body.body.size() + 7);

  // The connection ends after the status line, so the status is known but no header arrives.
  sim.add_fault({{"kind", "close_after_status"}, {"path", "/1.0"}, {"status", 200}, {"times", 1}});
  HttpResponse cut = sim.request("GET", "/1.0");
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.complete);
  EXPECT_TRUE(cut.headers.empty());

  // Status 0 is how the harness reports that no answer came at all.
  sim.add_fault({{"kind", "drop"}, {"path", "/1.0"}, {"times", 1}});
  EXPECT_EQ(sim.request("GET", "/1.0").status, 0);

  sim.add_fault({{"kind", "many_headers"}, {"path", "/1.0"}, {"count", 65}, {"times", 1}});
  HttpResponse many = sim.request("GET", "/1.0");
  // At least 65, because the answer's usual headers come on top of the added ones.
  EXPECT_GE(many.headers.size(), 65u);
  EXPECT_EQ(many.json()["type"], "sync");

  sim.add_fault({{"kind", "trickle"}, {"path", "/1.0/projects/default/state"}, {"delay_ms", 1}, {"times", 1}});
  HttpResponse slow = sim.request("GET", "/1.0/projects/default/state");
  EXPECT_TRUE(slow.complete);
  EXPECT_EQ(slow.json()["type"], "sync");

  sim.add_fault({{"kind", "chunked"}, {"path", "/1.0"}, {"count", 5}, {"times", 1}});
  HttpResponse chunked = sim.request("GET", "/1.0");
  EXPECT_TRUE(chunked.complete);
  // Without a Content-Length, the chunk framing alone tells the client that the body is complete.
  EXPECT_FALSE(chunked.header("Content-Length"));
  EXPECT_EQ(chunked.json()["type"], "sync");

  sim.add_fault({{"kind", "delay"}, {"path", "/1.0"}, {"delay_ms", 300}, {"times", 1}});
  // The clock starts after the fault is set, so only the delayed request is timed. There is no
  // upper bound that a slow machine could miss.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sim.request("GET", "/1.0").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// Sends raw request bytes and reads the answer to the close.
std::string raw_exchange(const std::filesystem::path& socket, const std::string& bytes) {
  kyv_core::fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Reading stops when recv returns 0 or fails, so the bytes sent must make the server close: the
  // chunked request asks for it with Connection: close, and the malformed ones end the connection
  // themselves.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(SimControl, ChunkedRequestBodiesAndMalformedRequests) {
  Sim sim;
  sim.add_instance("web");
  // Chunks of 5 and 6 bytes join to the 11 bytes of "hello world". The chunk extension and the
  // trailer must be accepted and stay out of the stored file.
  std::string chunked =
      "POST /1.0/instances/web/files?path=%2Fblob HTTP/1.1\r\nHost: incus\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\nX-Incus-type: file\r\n\r\n"
      "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n";
  EXPECT_TRUE(raw_exchange(sim.socket(), chunked).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web/files?path=%2Fblob").body, "hello world");

  EXPECT_TRUE(raw_exchange(sim.socket(), "GARBAGE\r\n\r\n").starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(raw_exchange(sim.socket(), "POST /1.0/projects HTTP/1.1\r\nContent-Length: zz\r\n\r\n")
                  .starts_with("HTTP/1.1 400"));
  // qq is not a hexadecimal chunk size.
  EXPECT_TRUE(raw_exchange(sim.socket(), "POST /1.0/projects HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nqq\r\n")
                  .starts_with("HTTP/1.1 400"));
  // An encoded slash stays inside the name and reaches no other resource.
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web%2Fstate").status, 404);
}

}  // namespace
