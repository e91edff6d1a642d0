/*
 * One table binds the keys of a domain entry to its record and supplies their schema and
 * descriptions. Relations between keys, such as a port being unnecessary beside `redirect`, are
 * told in the descriptions and not checked here.
 */
#include "kyv_core/spec/domain.h"

#include "kyv_core/flex.h"

namespace kyv_core::spec {

using record::field;
using record::Json;
using record::Node;
using record::Reader;
using record::Schema;

namespace {

// A boolean word where null is refused like any other non-boolean.
struct OptBool {
  // Null is passed on to flex::bool_ instead of being turned into an empty optional, so a
  // successful read always holds a value.
  std::optional<bool> read(const Node& n, Reader& r) const { return flex::bool_.read(n, r); }
  // An unset value is written as null, which keeps it distinct from an explicit false.
  Node write(const std::optional<bool>& v) const { return v ? Node::boolean_value(*v) : Node::null(); }
  Json schema(Schema& s) const { return Schema::nullable(flex::bool_.schema(s)); }
};

}  // namespace

const record::Table<DomainSpec>& DomainSpec::table() {
  // host is the one required key. https is optional because its default is true, so unset and
  // false must stay apart; strip_prefix and www_redirect default to false, so false is simply
  // omitted on writing. The port's schema is spelled out by hand as a nullable integer from 0 to
  // 65535, and has to be kept in step with the member's type.
  static const record::Table<DomainSpec> t(
      "DomainSpec",
      {
          field("host", &DomainSpec::host)
              .require()
              .describe("The hostname, e.g. `app.example.com`; `*.example.com` where the org\n"
                        "allows wildcards; or `auto` for a generated\n"
                        "`<service>-<stack>-<org>.<ip>.sslip.io` name."),
          field("path", &DomainSpec::path).describe("Path prefix (default `/`): `/api` matches `/api` and `/api/...`."),
          field("port", &DomainSpec::port)
              .schema_with(record::Schema::nullable(
                  Json{{"type", "integer"}, {"format", "uint16"}, {"minimum", 0}, {"maximum", 65535}}))
              .describe("The port the service listens on inside its replicas. Not needed with\n`redirect`."),
          field("https", &DomainSpec::https, OptBool{})
              .describe("Serve over HTTPS with a certificate the ingress obtains (default\n"
                        "true), redirecting plain HTTP to it. `false` serves plain HTTP."),
          field("redirect", &DomainSpec::redirect)
              .describe("Answer every request with a permanent redirect (308) to this URL\n"
                        "instead of proxying. A URL without a path keeps the request's path\n"
                        "and query (`https://example.com`); one with a path is used as is."),
          field("strip_prefix", &DomainSpec::strip_prefix, flex::bool_)
              .omit_if([](const DomainSpec& d) { return !d.strip_prefix; })
              .describe("Remove `path` from the request before passing it on."),
          field("www_redirect", &DomainSpec::www_redirect, flex::bool_)
              .omit_if([](const DomainSpec& d) { return !d.www_redirect; })
              .describe("Also serve `www.<host>`, redirecting it to `host`."),
      },
      "A hostname (and path) the ingress serves a service on.");
  return t;
}

}  // namespace kyv_core::spec
