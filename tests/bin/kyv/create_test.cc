#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv/cli.h"
#include "kyv/commands.h"
#include "kyv_core/error.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv {
namespace {

using kyv_core::error::Error;
namespace spec = kyv_core::spec;

spec::SandboxSpec spec_of(std::vector<std::string> words) {
  words.insert(words.begin(), {"kyv", "create", "box", "-i", "images:debian/12"});
  auto m = args::parse(Cli::command(), words, [](const std::string&) { return std::nullopt; });
  return instances::create_spec(*m.sub_matches());
}

TEST(Create, FlagsBecomeTheRecord) {
  auto plain = spec_of({});
  EXPECT_EQ(plain.container_name, "box");
  EXPECT_FALSE(plain.privileged.has_value());  // absent leaves it unset
  EXPECT_EQ(spec_of({"--privileged", "false"}).privileged, false);
  EXPECT_EQ(spec_of({"--privileged", "true"}).privileged, true);
  EXPECT_FALSE(plain.ready.has_value());
  EXPECT_FALSE(plain.incus_profiles.has_value());
  EXPECT_FALSE(plain.egress.has_value());
  EXPECT_FALSE(plain.idmap.has_value());
  EXPECT_EQ(plain.type, spec::InstanceType::Container);

  auto full = spec_of({"-l", "a=1", "-l", "a=2", "-e", "KEY=", "-c", "limits.processes=10", "--vm", "--privileged",
                       "--ready", "running", "--profile", "default", "-p", "8080:80", "--idmap", "AUTO"});
  EXPECT_EQ(full.labels, (std::map<std::string, std::string>{{"a", "2"}}));
  EXPECT_EQ(full.environment.vars, (std::map<std::string, std::string>{{"KEY", ""}}));
  EXPECT_EQ(full.raw_config.at("limits.processes"), "10");
  EXPECT_EQ(full.type, spec::InstanceType::VirtualMachine);
  EXPECT_EQ(full.privileged, true);
  ASSERT_TRUE(full.ready.has_value());
  EXPECT_EQ(full.ready->size(), 1u);
  EXPECT_EQ(full.incus_profiles, (std::vector<std::string>{"default"}));
  EXPECT_EQ(full.ports.size(), 1u);
  ASSERT_TRUE(full.idmap.has_value());
  EXPECT_TRUE(std::holds_alternative<spec::IdmapRaw>(full.idmap->value));  // case matters
  auto word = spec_of({"--idmap", "always"});
  EXPECT_EQ(std::get<spec::IdmapMode>(word.idmap->value), spec::IdmapMode::Always);

  try {
    spec_of({"-e", "=x"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "expected KEY=VALUE, got \"=x\"");
  }
}

TEST(Create, EgressChoices) {
  auto deny = spec_of({"--egress", "none"});
  ASSERT_TRUE(deny.egress.has_value());
  EXPECT_TRUE(deny.egress->none);
  EXPECT_TRUE(deny.egress->allow.empty());
  auto secret_only = spec_of({"--secret", "TOKEN@api.example.com"});
  ASSERT_TRUE(secret_only.egress.has_value());
  EXPECT_FALSE(secret_only.egress->none);
  EXPECT_TRUE(secret_only.egress->allow.empty());
  EXPECT_EQ(secret_only.egress->secrets.size(), 1u);
  auto hosts = spec_of({"--egress", "a.example", "--egress", "*.b.example:8443"});
  EXPECT_EQ(hosts.egress->allow, (std::vector<std::string>{"a.example", "*.b.example:8443"}));
  const std::vector<std::vector<std::string>> refused = {
      {"--egress", "none", "--egress", "h.example"},
      {"--egress", "h.example", "--egress", "none"},
      {"--egress", "none", "--egress", "none"},
      {"--egress", "none", "--secret", "T@h.example"},
  };
  for (const auto& r : refused) {
    try {
      spec_of(r);
      FAIL() << r[1] << " " << r[3];
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "--egress none cannot be combined with hosts or --secret");
    }
  }
}

using Out = kyv_test::KyvRun;

Out kyv_in(const kyv_test::Sim& sim, const std::string& args) {
  return kyv_test::run_kyv("INCUS_SOCKET=" + sim.socket().string(), args);
}

TEST(Create, AgainstTheSimulator) {
  kyv_test::Sim sim;
  Out bad = kyv_in(sim, "create box -i images:debian/12 -v ::: ");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(sim.requests("POST", "/1.0/instances").empty()) << "a bad flag reaches incusd";

  Out first = kyv_in(sim, "-q create box -i debian/12 --no-ready");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  Out again = kyv_in(sim, "create box -i debian/12 --no-ready");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "kyv: sandbox box already exists\n");
  Out ensure = kyv_in(sim, "create box -i debian/12 --no-ready --ensure");
  EXPECT_EQ(ensure.status, 0) << ensure.err;
  EXPECT_EQ(ensure.out, "");

  // --privileged with its value as the next word reaches incusd as said;
  // without it the key is not sent at all.
  for (const auto& [flag, want] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"--privileged false", "false"}, {"--privileged true", "true"}, {"--privileged", "true"}, {"", nullptr}}) {
    sim.clear_log();
    Out made = kyv_in(sim, "-q create priv -i debian/12 --no-ready " + flag);
    EXPECT_EQ(made.status, 0) << flag << ": " << made.err;
    auto posts = sim.requests("POST", "/1.0/instances");
    ASSERT_EQ(posts.size(), 1u) << flag;
    const nlohmann::json config = nlohmann::json::parse(posts[0]["body"].get<std::string>())["config"];
    EXPECT_EQ(config.contains("security.privileged") ? config["security.privileged"] : nlohmann::json(nullptr), want)
        << flag;
    EXPECT_EQ(kyv_in(sim, "rm -f priv").status, 0) << flag;
  }

  const std::string publish = fmt::format("port add box 127.0.0.1:{}:80 --name web", kyv_test::free_port());
  Out port = kyv_in(sim, publish);
  EXPECT_EQ(port.status, 0) << port.err;
  Out port_again = kyv_in(sim, publish);
  EXPECT_EQ(port_again.status, 0) << port_again.err;
  EXPECT_EQ(port.out, port_again.out);
  EXPECT_FALSE(port.out.empty());
  Out get = kyv_in(sim, "port get box web");
  EXPECT_EQ(get.out, port.out);
}

}  // namespace
}  // namespace kyv
