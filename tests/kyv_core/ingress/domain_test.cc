#include "kyv_core/ingress/domain.h"

#include <gtest/gtest.h>

#include "kyv_core/error.h"

namespace kyv_core::ingress::domain {
namespace {

spec::DomainSpec entry(std::string host, std::optional<std::uint16_t> port = 8080) {
  spec::DomainSpec d;
  d.host = std::move(host);
  d.port = port;
  return d;
}

TEST(IngressDomain, ValidateNamesTheEntryAndTheRule) {
  struct Case {
    std::vector<spec::DomainSpec> entries;
    const char* message;  // nullptr: valid
  };
  auto with = [](spec::DomainSpec d, auto f) {
    f(d);
    return d;
  };
  const Case cases[] = {
      {{}, nullptr},
      {{entry("shop.example.com"), entry("*.example.com"), entry("auto")}, nullptr},
      {{entry("shop.example.com", std::nullopt)}, "service app: domain \"shop.example.com\": needs port (or redirect)"},
      {{entry("shop.example.com", 0)}, "service app: domain \"shop.example.com\": port must be 1-65535"},
      {{entry("shop")}, "service app: domain \"shop\": a hostname needs a domain (app.example.com)"},
      {{entry("10.0.0.1")},
       "service app: domain \"10.0.0.1\": an IP address is not a hostname; use host: auto for a generated name"},
      {{entry("*.com")}, "service app: domain \"*.com\": a wildcard needs a domain under it (*.example.com)"},
      {{entry("a.incus")}, "service app: domain \"a.incus\": .incus names are internal"},
      {{entry("a_b.example.com")},
       "service app: domain \"a_b.example.com\": label \"a_b\" is not a DNS label ([a-z0-9-], at most 63, no leading "
       "or trailing -)"},
      {{with(entry("a.example.com", std::nullopt), [](auto& d) { d.redirect = "ftp://x"; })},
       "service app: domain \"a.example.com\": redirect \"ftp://x\" must be an http(s):// URL"},
      {{with(entry("a.example.com", std::nullopt), [](auto& d) { d.redirect = "https:///x"; })},
       "service app: domain \"a.example.com\": redirect \"https:///x\" is not a URL"},
      {{with(entry("a.example.com", std::nullopt), [](auto& d) { d.redirect = "https://b.example.com"; })}, nullptr},
      {{with(entry("a.example.com"), [](auto& d) { d.strip_prefix = true; })},
       "service app: domain \"a.example.com\": strip_prefix needs a path"},
      {{with(entry("www.example.com"), [](auto& d) { d.www_redirect = true; })},
       "service app: domain \"www.example.com\": www_redirect goes on the bare name (example.com), not a www, "
       "wildcard or auto host"},
      {{with(entry("a.example.com"), [](auto& d) { d.path = "api"; })},
       "service app: domain \"a.example.com\": path \"api\" must start with /"},
      {{with(entry("a.example.com"), [](auto& d) { d.path = "/a/../b"; })},
       "service app: domain \"a.example.com\": path \"/a/../b\" is not normalized"},
      {{entry("App.example.com"), with(entry("app.example.com"), [](auto& d) { d.path = "/"; })},
       "service app: domain \"app.example.com\": app.example.com/ is listed twice"},
      {{with(entry("a.example.com"), [](auto& d) { d.path = "/api/"; }),
        with(entry("a.example.com"), [](auto& d) { d.path = "/api"; })},
       "service app: domain \"a.example.com\": a.example.com/api is listed twice"},
  };
  for (const auto& c : cases) {
    if (!c.message) {
      EXPECT_NO_THROW(validate("app", c.entries));
      continue;
    }
    try {
      validate("app", c.entries);
      ADD_FAILURE() << c.message;
    } catch (const error::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kyv_core::ingress::domain
