// The preview base, labels and one-time links the published ports use.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "kyv_core/error.h"
#include "kyv_daemon/ports.h"
#include "kyv_daemon/workspaces/preview.h"

namespace {

using kyv_core::error::Error;
namespace preview = kyv_daemon::daemon::workspaces::preview;
using preview::PreviewBase;

TEST(PreviewState, LabelsFitOneDnsLabel) {
  EXPECT_EQ(preview::label("acme", "workspace", 3000), "3000-workspace-acme");
  // 63 characters is kept; 64 becomes the port and the hash of "org/name".
  std::string org(58, 'o');
  EXPECT_EQ(preview::label(org, "w", 80), "80-w-" + org);
  EXPECT_TRUE(std::regex_match(preview::label(org + "o", "w", 80), std::regex("80-[0-9a-f]{8}")));
  std::string longer(80, 'x');
  std::string l = preview::label("acme", longer, 5173);
  EXPECT_TRUE(std::regex_match(l, std::regex("5173-[0-9a-f]{8}"))) << l;
  EXPECT_EQ(l, preview::label("acme", longer, 5173));
  EXPECT_NE(l, preview::label("acmf", longer, 5173));
  // FNV-1a 32 of "a/b".
  std::string ab(70, 'b');
  std::uint32_t h = 2166136261u;
  for (unsigned char c : "a/" + ab) h = (h ^ c) * 16777619u;
  EXPECT_EQ(preview::label("a", ab, 1), fmt::format("1-{:08x}", h));
}

TEST(PreviewState, BaseFromTheStartUpOrALoopbackOrigin) {
  PreviewBase set{"https", "preview.example.com", std::nullopt};
  EXPECT_EQ(preview::base_for(set, std::string("http://evil.example")), set);
  EXPECT_EQ(set.url("1-a-b"), "https://1-a-b.preview.example.com");

  struct Case {
    std::string origin;
    std::optional<PreviewBase> want;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8080", PreviewBase{"http", "localhost", 8080}},
      {" http://LOCALHOST:8080/ ", PreviewBase{"http", "localhost", 8080}},
      {"https://127.0.0.2", PreviewBase{"https", "localhost", std::nullopt}},
      {"http://[::1]:9000", PreviewBase{"http", "localhost", 9000}},
      {"http://[::1]", PreviewBase{"http", "localhost", std::nullopt}},
      {"http://localhost:x", PreviewBase{"http", "localhost", std::nullopt}},
      {"http://kyv.example.com", std::nullopt},
      {"http://10.0.0.1:80", std::nullopt},
      {"ftp://localhost", std::nullopt},
      {"HTTP://localhost", std::nullopt},
      {"localhost:8080", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(preview::base_for(std::nullopt, c.origin), *c.want) << c.origin;
    } else {
      EXPECT_THROW(preview::base_for(std::nullopt, c.origin), Error) << c.origin;
    }
  }
  EXPECT_EQ(PreviewBase({"http", "localhost", 8080}).url("3000-w-acme"), "http://3000-w-acme.localhost:8080");
  try {
    preview::base_for(std::nullopt, std::nullopt);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("previews through kyv need their own origin"), std::string::npos);
  }
}

TEST(PreviewState, ParseTheOption) {
  EXPECT_EQ(PreviewBase::parse(" Preview.Example.com/ "), (PreviewBase{"https", "preview.example.com", std::nullopt}));
  EXPECT_EQ(PreviewBase::parse("http://localhost:+8080"), (PreviewBase{"http", "localhost", 8080}));
  for (const char* bad : {"ftp://p.example.com", "p.example.com:", "p.example.com:+", "p.example.com:70000",
                          "*.example.com", "a b"}) {
    EXPECT_THROW(PreviewBase::parse(bad), Error) << bad;
  }
}

TEST(PreviewState, LinksAreOneTimeAndSweptWhenExpired) {
  preview::Previews p;
  p.set_base(PreviewBase{"https", "p.example.com", std::nullopt});
  p.set_base(std::nullopt);
  EXPECT_TRUE(p.base().has_value());
  std::string t = p.mint("3000-w-acme", std::int64_t{7}, 1000);
  EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{64}"))) << t;
  auto g = p.take_link(t);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->label, "3000-w-acme");
  EXPECT_EQ(g->expires, 1060u);
  EXPECT_EQ(std::get<std::int64_t>(g->holder), 7);
  EXPECT_FALSE(p.take_link(t));
  std::string old = p.mint("l", std::string("local"), 1000);
  p.mint("l", std::string("local"), 1060);
  EXPECT_FALSE(p.take_link(old));

  p.set_targets({{"l", {"acme", "w", 3000, std::nullopt}}});
  EXPECT_EQ(p.target("l")->port, 3000);
  EXPECT_FALSE(p.target("x"));
}

}  // namespace

namespace {

TEST(PortsSync, OnlyAnAddressOnTheOrgBridgeIsTaken) {
  namespace ports = kyv_daemon::daemon::workspaces::ports;
  const auto acme = kyv_core::org::OrgId::parse("acme");
  kyv_core::stack::controller::Snapshot snap;
  auto at = [&](std::optional<std::string> ip, std::optional<std::string> subnet) {
    snap.instances["kyv-acme/workspace"].ip = std::move(ip);
    auto a = ports::workspace_address(snap, acme, "workspace", subnet);
    return a ? kyv_core::net::to_string(*a) : std::string("none");
  };
  EXPECT_EQ(at("10.7.0.5", "10.7.0.1/24"), "10.7.0.5");
  // A dummy interface holding another org's address is not the workspace.
  EXPECT_EQ(at("10.8.0.9", "10.7.0.1/24"), "none");
  EXPECT_EQ(at("fd00::5", "10.7.0.1/24"), "none");
  EXPECT_EQ(at("10.7.0.5 ", "10.7.0.1/24"), "none");
  EXPECT_EQ(at("10.7.0.5", std::nullopt), "none");
  EXPECT_EQ(at(std::nullopt, "10.7.0.1/24"), "none");
  EXPECT_FALSE(ports::workspace_address(snap, acme, "other", std::string("10.7.0.1/24")));
}

}  // namespace
