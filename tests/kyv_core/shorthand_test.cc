/*
 * Checks the one-line forms of ports, readiness checks, volumes and key-value pairs against the
 * records they should produce, and refused input against its exact message. Each test walks a
 * table of inputs; accepted ones are compared as whole records, so a field set by mistake fails
 * too. Ports have two grammars behind one entry point: a docker-style form with colons and an
 * option form with KEY=VALUE parts. Refused input goes through a helper that also checks the error
 * kind.
 */
#include "kyv_core/shorthand.h"

#include <functional>

#include <gtest/gtest.h>

#include "kyv_core/error.h"

namespace kyv_core::shorthand {
namespace {

using spec::PortBind;
using spec::PortSpec;

// Fields not given here keep their defaults, so comparing with the result also proves that the
// parser left bind, name and options untouched.
PortSpec spec_of(std::string listen, std::string connect, std::optional<std::uint16_t> search = std::nullopt) {
  PortSpec p;
  p.listen = std::move(listen);
  p.connect = std::move(connect);
  p.search = search;
  return p;
}

// Gives the message of the error, or a fixed text when nothing is thrown, so that an input
// accepted by mistake shows up as a plain mismatch.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::Invalid) << e.message();
    return e.message();
  }
  return "(accepted)";
}

TEST(Shorthand, DockerShortPorts) {
  struct Case { std::string in; PortSpec want; };
  // A published range with one target becomes a first port plus a search distance: 8000-8010:80
  // gives 8000 and 8010 - 8000 = 10. Ranges of equal length stay ranges, and 8000-8000 counts as a
  // single port. In ::1:8080:80 the last two fields are the ports and what remains is the address,
  // which gains brackets.
  const Case cases[] = {
      {"8080:80", spec_of("tcp:127.0.0.1:8080", "tcp:80")},
      {"0.0.0.0:53:53/udp", spec_of("udp:0.0.0.0:53", "udp:53")},
      {"[::1]:8080:80", spec_of("tcp:[::1]:8080", "tcp:80")},
      {"::1:8080:80", spec_of("tcp:[::1]:8080", "tcp:80")},
      {"8000-8010:80", spec_of("tcp:127.0.0.1:8000", "tcp:80", 10)},
      {"8000-8000:80", spec_of("tcp:127.0.0.1:8000", "tcp:80")},
      {"8000-8002:80-82", spec_of("tcp:127.0.0.1:8000-8002", "tcp:80-82")},
      {"8080 : 80", spec_of("tcp:127.0.0.1:8080", "tcp:80")},
      {" :8080:80", spec_of("tcp:127.0.0.1:8080", "tcp:80")},  // a blank host is the default
      {"+08080:80", spec_of("tcp:127.0.0.1:8080", "tcp:80")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(docker_short_port(c.in), c.want) << c.in;
    EXPECT_EQ(port(c.in), c.want) << c.in;  // the option form's docker branch
  }
  // The arguments are host, published port, target port, protocol: this listens on 80 and connects
  // to 8080.
  EXPECT_EQ(docker_port("10.0.0.1", "80", "8080", "tcp"), spec_of("tcp:10.0.0.1:80", "tcp:8080"));
  // Blanks around the host are trimmed, and an address with colons is bracketed so that its port
  // stays distinct.
  EXPECT_EQ(docker_port(" fe80::1 ", "80", "80", "udp"), spec_of("udp:[fe80::1]:80", "udp:80"));
  // A single port is a range whose two ends are equal.
  EXPECT_EQ(port_range(" 7 ", "target", "x"), (std::pair<std::uint16_t, std::uint16_t>(7, 7)));
}

TEST(Shorthand, PortOptionForm) {
  // The search value 0 is kept as given and differs from no search at all.
  PortSpec want = spec_of("tcp:0.0.0.0:80", "tcp:127.0.0.1:80", 0);
  want.bind = PortBind::Guest;
  EXPECT_EQ(port("listen=tcp:0.0.0.0:80,connect=tcp:127.0.0.1:80,bind=guest,search=0"), want);

  // A repeated key takes its last value: connect ends as b and security.uid as 2. An empty listen
  // is accepted because the key is present, and proxy_protocol=x=y splits at the first equals sign
  // only.
  PortSpec opts = spec_of("", "b");
  opts.name = "web";
  opts.options = {{"nat", "true"}, {"proxy_protocol", "x=y"}, {"security.uid", "2"}};
  EXPECT_EQ(port("listen=,connect=a,connect=b,name=web,nat=true,security.uid=1,security.uid=2,proxy_protocol=x=y"),
            opts);
  // 65535 is the largest value a 16-bit port holds; the refusals below include 65536.
  EXPECT_EQ(port("listen=a,connect=b,search=+65535").search, 65535);
}

TEST(Shorthand, PortRefusals) {
  struct Case { std::string in; std::string msg; };
  const Case cases[] = {
      {"80", "port \"80\": kyv needs the host port too, e.g. 80:80 (docker would pick a random one)"},
      {"80/udp", "port \"80/udp\": kyv needs the host port too, e.g. 80:80 (docker would pick a random one)"},
      {"8000-8002", "port \"8000-8002\": kyv needs the host port too, e.g. 8000-8002:8000-8002 (docker would pick a "
                    "random one)"},
      // Only a valid form is suggested.
      {"65536", "port \"65536\": target \"65536\" is not a port or range"},
      {"0/udp", "port \"0/udp\": target \"0\" is not a port or range"},
      {"web", "port \"web\": target \"web\" is not a port or range"},
      {"8080:80/sctp", "port \"8080:80/sctp\": protocol is tcp or udp"},
      {"8080:80/ udp", "port \"8080:80/ udp\": protocol is tcp or udp"},
      {"8080:80/TCP", "port \"8080:80/TCP\": protocol is tcp or udp"},
      {"80:0", "port \"127.0.0.1:80:0/tcp\": target \"0\" is not a port or range"},
      {"90-80:80", "port \"127.0.0.1:90-80:80/tcp\": published \"90-80\" is not a port or range"},
      {"1-2-3:80", "port \"127.0.0.1:1-2-3:80/tcp\": published \"1-2-3\" is not a port or range"},
      {"x:80", "port \"127.0.0.1:x:80/tcp\": published \"x\" is not a port or range"},
      {"8000:80-82", "port \"127.0.0.1:8000:80-82/tcp\": a target range needs a published range of the same length"},
      {"[::1:80:80", "port \"[::1:80:80\": expected [IPv6]:PUBLISHED:TARGET"},
      {"[::1]:80", "port \"[::1]:80\": expected [HOST_IP:]PUBLISHED:TARGET[/udp]"},
      {"[::1]:1:2:3", "port \"[::1]:1:2:3\": expected [HOST_IP:]PUBLISHED:TARGET[/udp]"},
      {"listen=x", "port \"listen=x\": needs listen= and connect="},
      {"listen=a,,connect=b", "expected KEY=VALUE, got \"\""},
      {"listen=a,=b", "expected KEY=VALUE, got \"=b\""},
      {"listen=a,connect=b,bind=both", "port \"listen=a,connect=b,bind=both\": bind is host or guest"},
      {"listen=a,connect=b,search= 1", "port \"listen=a,connect=b,search= 1\": search must be a number"},
      {"listen=a,connect=b,search=65536", "port \"listen=a,connect=b,search=65536\": search must be a number"},
      {"listen=a,connect=b,search=", "port \"listen=a,connect=b,search=\": search must be a number"},
      {"listen=a,Connect=b",
       "port \"listen=a,Connect=b\": unknown key \"Connect\" (listen, connect, bind, name, search, nat, "
       "proxy_protocol, uid, gid, mode, security.uid, security.gid)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { port(c.in); }), c.msg) << c.in;
  // With no host given, the message shows the default 127.0.0.1.
  EXPECT_EQ(refusal([&] { docker_port(std::nullopt, "80", "80", "icmp"); }),
            "port \"127.0.0.1:80:80/icmp\": protocol is tcp or udp");
}

TEST(Shorthand, ReadyForms) {
  using K = spec::ReadyCheck::Kind;
  struct Case { std::string in; spec::ReadyCheck want; };
  // The value starts after the first equals sign and is not trimmed, so " /srv=x" survives whole.
  // A command splits at each comma and keeps empty parts: a,,b has three arguments, and an empty
  // value gives one empty argument, not an empty list.
  const Case cases[] = {
      {"running", {K::Running, "", {}}},
      {"agent", {K::Agent, "", {}}},
      {"default_route", {K::DefaultRoute, "", {}}},
      {"user_exists=app", {K::UserExists, "app", {}}},
      {"path_writable= /srv=x", {K::PathWritable, " /srv=x", {}}},
      {"user_exists=", {K::UserExists, "", {}}},
      {"command=sh,-c,true", {K::Command, "", {"sh", "-c", "true"}}},
      {"command=", {K::Command, "", {""}}},
      {"command=a,,b", {K::Command, "", {"a", "", "b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ready(c.in), c.want) << c.in;
  // Names match exactly: case and leading blanks count, and agent refuses a value.
  for (std::string bad : {"agent=1", "Running", "", " running", "cmd=x"}) {
    EXPECT_EQ(refusal([&] { ready(bad); }),
              "ready \"" + bad +
                  "\": running, agent, default_route, user_exists=USER, path_writable=PATH or command=ARG,ARG");
  }
}

TEST(Shorthand, VolumeForms) {
  using spec::mount::MountType;
  using spec::mount::VolumeSpec;
  // The fields go by position: after the target come read-only, external, pool, owner, mode and
  // device, and the {true} near the end is nocopy.
  VolumeSpec data{MountType::Bind, "./data", "/data", true, false, {}, {}, {}, {}, {true}, {}};
  EXPECT_EQ(volume("./data:/data:ro,nocopy"), data);
  EXPECT_EQ(volume("db:/var/lib/db"), (VolumeSpec{MountType::Volume, "db", "/var/lib/db", false, false, {}, {}, {}, {}, {}, {}}));
  // The start of the source decides the type: a dot, slash or tilde makes a bind, a bare name such
  // as db a volume.
  EXPECT_EQ(volume("~/x:/x").type, MountType::Bind);
  EXPECT_EQ(volume("/x:/x").type, MountType::Bind);
  // The empty option between the commas is skipped, and z leaves no trace in the record.
  EXPECT_EQ(volume("db:/x:ro,,z"), (VolumeSpec{MountType::Volume, "db", "/x", true, false, {}, {}, {}, {}, {}, {}}));
  // Later options override earlier ones: ro then rw ends writable, and shared then rslave leaves
  // rslave. An empty device= is stored as an empty string, which differs from no device.
  VolumeSpec all{MountType::Volume, "db", "/x", false, true, "fast", "app:app", "0750", "", {}, {}};
  all.options = {{"propagation", "rslave"}};
  EXPECT_EQ(volume("db:/x:ro,rw,external,pool=fast,owner=app:app,mode=0750,device=,shared,rslave,Z"), all);
  EXPECT_EQ(volume("db:/x:mode=a:b").mode, "a:b");  // options keep further colons
}

TEST(Shorthand, VolumeAndKeyValueRefusals) {
  struct Case { std::string in; std::string msg; };
  // Source and target are checked together, so an empty source gets the same message as a relative
  // target. In db::ro the target is the empty middle field, and ro is never reached as an option.
  const Case cases[] = {
      {"db", "volume \"db\": expected SOURCE:TARGET[:options] (kyv has no anonymous volumes)"},
      {"db:data", "volume \"db:data\": expected SOURCE:TARGET with an absolute target"},
      {":/data", "volume \":/data\": expected SOURCE:TARGET with an absolute target"},
      {"db:", "volume \"db:\": expected SOURCE:TARGET with an absolute target"},
      {"db::ro", "volume \"db::ro\": expected SOURCE:TARGET with an absolute target"},
      {"db:/x:rbind",
       "volume \"db:/x:rbind\": unknown option \"rbind\" (ro, rw, nocopy, owner=, mode=, device=, pool=, external)"},
      {"db:/x:uid=1",
       "volume \"db:/x:uid=1\": unknown option \"uid=1\" (ro, rw, nocopy, owner=, mode=, device=, pool=, external)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { volume(c.in); }), c.msg) << c.in;

  // Splits at the first equals sign, so the value may contain more of them. Blanks are kept on
  // both sides; only an empty key or a missing equals sign is refused.
  EXPECT_EQ(key_value("A=b=c"), (std::pair<std::string, std::string>("A", "b=c")));
  EXPECT_EQ(key_value(" A= "), (std::pair<std::string, std::string>(" A", " ")));
  EXPECT_EQ(refusal([] { key_value("=x"); }), "expected KEY=VALUE, got \"=x\"");
  EXPECT_EQ(refusal([] { key_value("AB"); }), "expected KEY=VALUE, got \"AB\"");
}

}  // namespace
}  // namespace kyv_core::shorthand
