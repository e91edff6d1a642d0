#include "kyv_core/spec/port_spec.h"

#include <regex>

#include <gtest/gtest.h>

#include "kyv_core/plan.h"
#include "kyv_core/spec/roads.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::kAll;
using kyv_test::roads::read_as;

}  // namespace

void PrintTo(const PortSpec& p, std::ostream* os) {
  *os << "{listen " << p.listen << ", connect " << p.connect << ", bind " << (p.bind == PortBind::Host ? "host" : "guest")
      << ", name " << p.name.value_or("-") << ", search " << (p.search ? std::to_string(*p.search) : "-") << ", options "
      << p.options.size() << "}";
}

namespace {

// The message without the position of the text readers; a top-level
// entry has no path in front.
std::string unplaced(std::string msg) {
  static const std::regex at(" at line [0-9]+ column [0-9]+$");
  return std::regex_replace(msg, at, "");
}

PortSpec entry(std::string listen, std::string connect, std::optional<std::uint16_t> search = std::nullopt) {
  PortSpec p;
  p.listen = std::move(listen);
  p.connect = std::move(connect);
  p.search = search;
  return p;
}

// Texts that read alike as YAML and as JSON.
TEST(PortSpecRead, FormsOnEveryRoad) {
  struct Case { std::string text; PortSpec want; };
  PortSpec named = entry("tcp:127.0.0.1:8080", "tcp:80");
  named.name = "web";
  named.options = {{"proxy_protocol", "true"}};
  PortSpec guest = entry("8080", "127.0.0.1:80");
  guest.bind = PortBind::Guest;
  const Case cases[] = {
      {R"("8080:80")", entry("tcp:127.0.0.1:8080", "tcp:80")},
      {R"("0.0.0.0:8080:80/udp")", entry("udp:0.0.0.0:8080", "udp:80")},
      {R"("[::1]:8080:80")", entry("tcp:[::1]:8080", "tcp:80")},
      {R"("5173-5223:5173")", entry("tcp:127.0.0.1:5173", "tcp:5173", 50)},
      {R"("8000-8010:8000-8010")", entry("tcp:127.0.0.1:8000-8010", "tcp:8000-8010")},
      {R"({"target": 80, "published": 8080})", entry("tcp:127.0.0.1:8080", "tcp:80")},
      {R"({"target": "80", "published": "5173-5223"})", entry("tcp:127.0.0.1:5173", "tcp:80", 50)},
      {R"({"target": 80, "published": 8080, "host_ip": "::1"})", entry("tcp:[::1]:8080", "tcp:80")},
      {R"({"target": 80, "published": 8080, "host_ip": null, "name": null})", entry("tcp:127.0.0.1:8080", "tcp:80")},
      {R"({"target": 80, "published": 8080, "name": "web", "options": {"proxy_protocol": true}})", named},
      {R"({"listen": "8080", "connect": "127.0.0.1:80", "bind": "guest"})", guest},
      {R"({"listen": "8080", "connect": "127.0.0.1:80", "bind": {"guest": null}})", guest},
      {R"({"listen": 5173, "connect": "unix:/run/app.sock"})", entry("5173", "unix:/run/app.sock")},
  };
  for (const auto& c : cases) {
    for (In in : kAll) EXPECT_EQ(read_as<PortSpec>(in, c.text), c.want) << name(in) << ": " << c.text;
  }
}

// Every refusal, behind "port: ", on every road.
TEST(PortSpecRead, Refusals) {
  struct Case { std::string text; std::string message; };
  const std::string expected_entry =
      "port: expected [HOST_IP:]PUBLISHED:TARGET[/PROTOCOL], {target, published, ...} or {listen, connect, ...}, "
      "got ";
  const Case cases[] = {
      {"null", expected_entry + "null"},
      {"true", expected_entry + "true"},
      {"[8080, 80]", expected_entry + "[8080,80]"},
      {R"({"search": 10, "listen": "1", "connect": "2"})",
       "port: search is not a kyv key: publish a range instead, e.g. \"5173-5223:5173\" or published: 5173-5223"},
      {"8080", R"(port: port "8080": kyv needs the host port too, e.g. 8080:8080 (docker would pick a random one))"},
      {R"("8080")", R"(port: port "8080": kyv needs the host port too, e.g. 8080:8080 (docker would pick a random one))"},
      {R"("8080/udp")",
       R"(port: port "8080/udp": kyv needs the host port too, e.g. 8080:8080 (docker would pick a random one))"},
      {"80.5", R"(port: port "80.5": target "80.5" is not a port or range)"},
      {R"("8080:80/sctp")", R"(port: port "8080:80/sctp": protocol is tcp or udp)"},
      {R"("[::1:8080:80")", R"(port: port "[::1:8080:80": expected [IPv6]:PUBLISHED:TARGET)"},
      {R"("[::1]:1:8080:80")", R"(port: port "[::1]:1:8080:80": expected [HOST_IP:]PUBLISHED:TARGET[/udp])"},
      {R"("8080:80-90")",
       R"(port: port "127.0.0.1:8080:80-90/tcp": a target range needs a published range of the same length)"},
      {R"("0:80")", R"(port: port "127.0.0.1:0:80/tcp": published "0" is not a port or range)"},
      {R"("9000-8000:80")", R"(port: port "127.0.0.1:9000-8000:80/tcp": published "9000-8000" is not a port or range)"},
      {R"({"target": 80, "published": 8080, "protocol": "sctp"})",
       R"(port: port "127.0.0.1:8080:80/sctp": protocol is tcp or udp)"},
      {R"({"bind": "guest"})", "port: missing field `listen`"},
      {R"({"listen": "1"})", "port: missing field `connect`"},
      {R"({"connect": "1"})", "port: missing field `listen`"},
      {"{}", "port: missing field `target`"},
      {R"({"published": 1})", "port: missing field `target`"},
      {R"({"target": 1})", "port: missing field `published`"},
      {R"({"zz": 1, "ab": 2})",
       "port: unknown field `ab`, expected one of `name`, `target`, `published`, `host_ip`, `protocol`, `options`"},
      {R"({"bind": "guest", "target": 80})",
       "port: unknown field `target`, expected one of `name`, `bind`, `listen`, `connect`, `options`"},
      {R"({"target": 80, "published": 8080, "name": 5})", "port: invalid type: integer `5`, expected a string"},
      {R"({"target": -80, "published": 8080})", "port: data did not match any variant of untagged enum IntOrString"},
      {R"({"target": 80.5, "published": 8080})", "port: data did not match any variant of untagged enum IntOrString"},
      {R"({"listen": "1", "connect": "2", "bind": "Guest"})",
       "port: unknown variant `Guest`, expected `host` or `guest`"},
      {R"({"listen": "1", "connect": "2", "bind": {}})",
       "port: invalid value: map, expected map with a single key"},
      {R"({"listen": "1", "connect": "2", "bind": 5})", "port: invalid type: integer `5`, expected string or map"},
      {R"({"listen": "1", "connect": "2", "bind": {"guest": 1}})",
       "port: invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) {
    for (In in : kAll) EXPECT_EQ(unplaced(error_of<PortSpec>(in, c.text)), c.message) << name(in) << ": " << c.text;
  }
}

TEST(PortSpecRead, TextReadersAddPositions) {
  EXPECT_EQ(error_of<std::vector<PortSpec>>(In::YamlText, "- 8080:80\n- 8080\n"),
            "[1]: port: port \"8080\": kyv needs the host port too, e.g. 8080:8080 (docker would pick a random one) "
            "at line 2 column 3");
  EXPECT_EQ(error_of<std::vector<PortSpec>>(In::JsonText, R"(["8080:80", null])"),
            "port: expected [HOST_IP:]PUBLISHED:TARGET[/PROTOCOL], {target, published, ...} or {listen, connect, "
            "...}, got null at line 1 column 16");
}

TEST(PortSpecWrite, AsMappingOrProxy) {
  struct Case { std::string in; std::string json; };
  const Case cases[] = {
      {R"("8080:80")", R"({"target":80,"published":8080})"},
      {R"("0.0.0.0:8080:80/udp")", R"({"target":80,"published":8080,"host_ip":"0.0.0.0","protocol":"udp"})"},
      {R"("[::1]:8080:80")", R"({"target":80,"published":8080,"host_ip":"::1"})"},
      {R"("5173-5223:5173")", R"({"target":5173,"published":"5173-5223"})"},
      {R"("8000-8010:8000-8010")", R"({"listen":"tcp:127.0.0.1:8000-8010","connect":"tcp:8000-8010"})"},
      {R"({"target": "0080", "published": 8080, "name": "web", "options": {"proxy_protocol": true}})",
       R"({"name":"web","target":80,"published":8080,"options":{"proxy_protocol":"true"}})"},
      // A proxy without a connect host is the long form.
      {R"({"listen": "8080", "connect": "80"})", R"({"target":80,"published":8080})"},
      {R"({"listen": "udp:0.0.0.0:53", "connect": "53/udp"})",
       R"({"target":53,"published":53,"host_ip":"0.0.0.0","protocol":"udp"})"},
      // A connect host given means different things for a container and a VM:
      // it stays in the proxy form.
      {R"({"listen": "8080", "connect": "127.0.0.1:80"})", R"({"listen":"8080","connect":"127.0.0.1:80"})"},
      {R"({"listen": "8080", "connect": "0.0.0.0:80"})", R"({"listen":"8080","connect":"0.0.0.0:80"})"},
      {R"({"listen": "5173", "connect": "127.0.0.1:5173"})", R"({"listen":"5173","connect":"127.0.0.1:5173"})"},
      {R"({"listen": "8080", "connect": "127.0.0.1:80", "bind": "guest"})",
       R"({"bind":"guest","listen":"8080","connect":"127.0.0.1:80"})"},
      {R"({"listen": "8080", "connect": "10.0.0.5:80"})", R"({"listen":"8080","connect":"10.0.0.5:80"})"},
      {R"({"listen": "unix:/run/app.sock", "connect": "80"})", R"({"listen":"unix:/run/app.sock","connect":"80"})"},
      {R"({"listen": "udp:5353", "connect": "tcp:5353"})", R"({"listen":"udp:5353","connect":"tcp:5353"})"},
      {R"({"listen": "8080", "connect": "80-81"})", R"({"listen":"8080","connect":"80-81"})"},
      {R"({"listen": "8080", "connect": "65536"})", R"({"listen":"8080","connect":"65536"})"},
      {R"({"listen": "bad host:1:2", "connect": "80"})", R"({"listen":"bad host:1:2","connect":"80"})"},
  };
  for (const auto& c : cases) {
    PortSpec p = record::from_json<PortSpec>(c.in);
    EXPECT_EQ(record::to_json(p), c.json) << c.in;
    // What was written reads back to an entry written the same, through
    // JSON text, the JSON value (keys sorted) and YAML text alike.
    EXPECT_EQ(record::to_json(record::from_json<PortSpec>(record::to_json(p))), c.json) << c.in;
    EXPECT_EQ(record::to_json(record::from_json_value<PortSpec>(record::to_json_value(p))), c.json) << c.in;
    EXPECT_EQ(record::to_json(record::from_yaml<PortSpec>(record::to_yaml(p))), c.json) << record::to_yaml(p);
  }
  // The long form's search is out of range: the proxy form, which has none.
  PortSpec far = entry("tcp:127.0.0.1:65500", "tcp:80", 100);
  EXPECT_EQ(record::to_json(far), R"({"listen":"tcp:127.0.0.1:65500","connect":"tcp:80"})");
  EXPECT_FALSE(far.as_mapping());
}

TEST(PortSpecWrite, PortNumber) {
  struct Case { std::string text; std::string json; };
  const Case cases[] = {{"08080", "8080"}, {"+80", "80"},      {"65535", "65535"},   {"0", "0"},
                        {"5173-5223", "\"5173-5223\""}, {"65536", "\"65536\""}, {"-1", "\"-1\""},
                        {"+", "\"+\""},   {"", "\"\""},         {" 80", "\" 80\""}};
  for (const auto& c : cases) EXPECT_EQ(record::json::print(port_number(c.text)), c.json) << c.text;
}

TEST(PlanAddr, NormalizeAndSplit) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"8080", "tcp:127.0.0.1:8080"},
      {" 5173/udp ", "udp:127.0.0.1:5173"},
      {"udp:5353", "udp:127.0.0.1:5353"},
      {"0.0.0.0:80", "tcp:0.0.0.0:80"},
      {"tcp:[::1]:80,81-90", "tcp:[::1]:80,81-90"},
      {"unix:/run/x.sock", "unix:/run/x.sock"},
      {"", "empty address"},
      {"unix:", R"("unix:": unix: needs a path)"},
      {"80/sctp", R"("80/sctp": unknown protocol "sctp" (tcp or udp))"},
      {"[::1:80", R"("[::1:80": unclosed [ in IPv6 host)"},
      {"[::1]80", R"("[::1]80": expected [IPv6]:PORT)"},
      {":80", R"(":80": empty host)"},
      {"::1:80", R"("::1:80": put an IPv6 host in brackets, e.g. [::1]:5173)"},
      {"0", R"("0": expected PORT, HOST:PORT or PROTO:HOST:PORT (e.g. 5173, 0.0.0.0:5173, udp:5353))"},
      {"80,", R"("80,": expected PORT, HOST:PORT or PROTO:HOST:PORT (e.g. 5173, 0.0.0.0:5173, udp:5353))"},
  };
  for (const auto& c : cases) {
    auto got = plan::normalize_addr(c.in, "127.0.0.1");
    EXPECT_EQ(got ? *got : got.error(), c.out) << c.in;
  }
  EXPECT_EQ(plan::normalize_addr("80", "").error(), R"("80": empty host)");
  EXPECT_EQ(plan::split_addr("tcp:[::1]:+0"), (plan::SplitAddr{"tcp", "[::1]", 0}));
  EXPECT_EQ(plan::split_addr("udp::53"), (plan::SplitAddr{"udp", "", 53}));
  for (const char* none : {"tcp:80", "tcp:h:80-81", "tcp:h:1,2", "unix:/x", "sctp:h:1", "tcp:h:65536", "tcp:h:"}) {
    EXPECT_FALSE(plan::split_addr(none)) << none;
  }
}

}  // namespace
}  // namespace kyv_core::spec
