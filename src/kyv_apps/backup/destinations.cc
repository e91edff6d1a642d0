/*
 * Keeps backup destinations as one JSON file each below an org's directory, with their access keys
 * held in the org secrets store and referred to in the file by secret name. is_local_endpoint()
 * decides whether an endpoint points at a local address; destination_create() stores that answer
 * in allow_local, and client() consults it each time it builds an S3 client. The test and bucket
 * calls go through client(), so its endpoint and secret checks apply to them too. Creating and
 * deleting hold inner_->lock while they change the file; destination_get() and destination_list()
 * do not take it.
 */
#include "kyv_apps/backup/destinations.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/git.h"
#include "kyv_apps/backup.h"
#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/record.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

namespace kyv_apps::backup {

namespace fs = std::filesystem;
namespace net = kyv_core::net;
using kyv_core::error::Error;
using kyv_core::error::IoError;
namespace record = kyv_core::record;

namespace destinations {

namespace {

// Accepts an optional plus sign and one to five digits up to 65535: +443 and 00080 pass, a lone +
// and 65536 do not. The length limit keeps v at 99999 at most, so it cannot overflow.
bool port_text(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

}  // namespace

// Strips the scheme and the path, splits off a port and checks each address the host stands for:
// box:9000/data becomes host box with port 9000. One address that check_ip() flags is enough for
// true; an empty host or a name that does not resolve gives false.
bool is_local_endpoint(std::string_view endpoint, const net::Resolver& resolver) {
  std::string_view text = endpoint;
  if (auto at = text.find("://"); at != std::string_view::npos) text.remove_prefix(at + 3);
  // An endpoint is an origin: a path after it says nothing of where it is.
  if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  std::string host;
  std::uint16_t port = 443;
  // Tried before the colon split, because a bare IPv6 address has colons of its own and its last
  // group could pass for a port.
  if (net::parse_ip(text)) {
    host = std::string(text);
  } else if (auto colon = text.rfind(':');
             colon != std::string_view::npos && port_text(text.substr(colon + 1)) && !text.ends_with(']')) {
    host = std::string(text.substr(0, colon));
    auto p = text.substr(colon + 1);
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
    port = static_cast<std::uint16_t>(std::stoul(std::string(p)));
  } else {
    host = std::string(text);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  std::vector<net::IpAddr> addresses;
  if (auto ip = net::parse_ip(host)) {
    addresses.push_back(*ip);
  } else {
    auto r = resolver ? resolver(host, port) : net::system_resolver()(host, port);
    if (!r) return false;
    addresses = std::move(*r);
  }
  return std::any_of(addresses.begin(), addresses.end(),
                     [](const net::IpAddr& ip) { return net::check_ip(ip, false).has_value(); });
}

}  // namespace destinations

namespace {

std::string secret_name(std::string_view destination, std::string_view which) {
  return fmt::format("backup.{}.{}", destination, which);
}

// Hands out a reference, so the fallback is a static that outlives the call; being empty, it makes
// is_local_endpoint() use the system resolver.
const net::Resolver& resolver_of(const Options& o) {
  static const net::Resolver none;
  return o.dialer ? o.dialer->resolver : none;
}

}  // namespace

Destination Backups::destination_get(const OrgId& org, std::string_view name) const {
  kyv_core::cron::validate_name("destination", name);
  int err = 0;
  auto text = kyv_apps::app::read_file(dest_path(org, name), &err);
  if (!text) {
    if (err == ENOENT) throw Error::not_found(fmt::format("destination {} in org {}", name, org.str()));
    throw Error::io(IoError::from_errno(err));
  }
  return record::from_json<Destination>(*text);
}

std::vector<Destination> Backups::destination_list(const OrgId& org) const {
  std::vector<Destination> out;
  std::error_code ec;
  fs::directory_iterator it(root(org) / "destinations", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".json") continue;
    int err = 0;
    auto text = kyv_apps::app::read_file(it->path(), &err);
    // A file that cannot be read fails the whole list, while one that reads but does not parse is
    // left out.
    if (!text) throw Error::io(IoError::from_errno(err));
    try {
      out.push_back(record::from_json<Destination>(*text));
    } catch (const Error&) {
      // passed over
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Destination& a, const Destination& b) { return a.name < b.name; });
  return out;
}

Destination Backups::destination_create(const OrgId& org, Destination d, const std::optional<std::string>& access_key,
                                        const std::optional<std::string>& secret_key, bool allow_local) const {
  kyv_core::cron::validate_name("destination", d.name);
  // Resolving happens before the lock is taken, so a slow name server does not hold up other
  // callers.
  const bool local = destinations::is_local_endpoint(d.endpoint, resolver_of(inner_->options));
  if (local && !allow_local) {
    throw Error::forbidden(fmt::format(
        "endpoint {}: private, loopback and link-local endpoints are for the local CLI and platform admins",
        d.endpoint));
  }
  // Taken from the check above, whatever the caller put into d.
  d.allow_local = local;
  // Covers the existence test and the write together; otherwise two creates of one name could both
  // pass the test.
  std::lock_guard l(inner_->lock);
  if (fs::exists(dest_path(org, d.name))) throw Error::already_exists(fmt::format("destination {}", d.name));
  const auto& secrets = inner_->apps.inner()->secrets;
  if (!secrets) throw Error::invalid("the org secrets store is not open");
  // A given value is trimmed, saved as for example backup.main.access-key, and its name put into
  // the field; with no value the field keeps the secret name the caller gave.
  auto store = [&](const std::optional<std::string>& value, std::string& field, std::string_view which) {
    if (!value) return;
    field = secret_name(d.name, which);
    secrets->set(org.str(), field, kyv_core::flex::trim_white(*value));
  };
  store(access_key, d.access_key_secret, "access-key");
  store(secret_key, d.secret_key_secret, "secret-key");
  for (const std::string* name : {&d.access_key_secret, &d.secret_key_secret}) {
    if (name->empty()) throw Error::invalid("give the access key pair (access_key and secret_key), or the secrets holding it");
    try {
      (void)secrets->inspect(org.str(), *name);
    } catch (const Error& e) {
      if (e.is_not_found()) throw Error::invalid(fmt::format("secret {} does not exist in org {}", *name, org.str()));
      throw;
    }
  }
  (void)client(org, d);
  d.created_at = static_cast<std::uint64_t>(now_secs());
  // Written last, after client() has read both secrets, so a refused destination leaves no file.
  kyv_apps::app::write_atomic(dest_path(org, d.name), record::to_json_pretty(d));
  return d;
}

void Backups::destination_delete(const OrgId& org, std::string_view name) const {
  std::lock_guard l(inner_->lock);
  Destination d = destination_get(org, name);
  std::vector<std::string> users;
  for (const auto& b : list(org)) {
    if (b.spec.destination == name) users.push_back(b.spec.name);
  }
  if (!users.empty()) {
    std::string joined;
    for (const auto& u : users) joined += (joined.empty() ? "" : ", ") + u;
    throw Error::invalid(fmt::format("destination {} is used by backups {}; delete them first", name, joined));
  }
  const auto& secrets = inner_->apps.inner()->secrets;
  // The closing dot matters: for main, the prefix matches backup.main.access-key but not
  // backup.main2.access-key. Secrets under other names may serve others and stay.
  const std::string own = fmt::format("backup.{}.", name);
  for (const std::string* s : {&d.access_key_secret, &d.secret_key_secret}) {
    if (!s->starts_with(own) || !secrets) continue;
    try {
      secrets->remove(org.str(), *s);
    } catch (const Error& e) {
      // A secret that is already gone is no error. As the file goes last, a delete that failed
      // halfway can be run again.
      if (!e.is_not_found()) throw;
    }
  }
  std::error_code ec;
  fs::remove(dest_path(org, name), ec);
  if (ec) throw Error::io(IoError::from_errno(ec.value()));
}

nlohmann::ordered_json Backups::destination_test(const OrgId& org, std::string_view name) const {
  Destination d = destination_get(org, name);
  // Its caller waits for it: a silent endpoint is reported in seconds.
  auto c = client(org, d, kyv_core::net::kProbeLimits);
  const auto started = inner_->clk->now();
  const std::string object = fmt::format(".kyv-test-{}", kyv_apps::app::git::random_hex(6));
  std::string_view prefix = d.prefix;
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // The prefix /a/b/ has been trimmed to a/b, so its outer slashes put no empty parts into the
  // key.
  const std::string key = prefix.empty() ? fmt::format("{}/{}", org.str(), object)
                                         : fmt::format("{}/{}/{}", prefix, org.str(), object);
  static constexpr std::string_view kBody = "kyv destination test\n";
  c.put(key, kBody);
  // Once the object is there it is always removed, whatever HEAD said.
  std::optional<std::uint64_t> size;
  // Holds the first failure: an error from HEAD is kept even if the removal fails as well. A
  // failed put() throws before this, with no removal tried.
  std::optional<Error> failure;
  try {
    size = c.head(key);
  } catch (const Error& e) {
    failure = e;
  }
  try {
    c.remove(key);
  } catch (const Error& e) {
    if (!failure) failure = e;
  }
  if (failure) throw *failure;
  // An empty size differs from 21, the length of kBody, so a HEAD without a length fails too.
  if (size != kBody.size()) {
    throw Error::invalid(fmt::format("destination {}: wrote {} bytes, HEAD reported {}", name, kBody.size(),
                                     size ? fmt::format("Some({})", *size) : std::string("None")));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(inner_->clk->now() - started).count();
  nlohmann::ordered_json out;
  out["key"] = key;
  out["ms"] = ms < 0 ? 0 : ms;
  out["ok"] = true;
  return out;
}

void Backups::destination_create_bucket(const OrgId& org, std::string_view name) const {
  Destination d = destination_get(org, name);
  client(org, d).create_bucket();
}

kyv_apps::s3::Client Backups::client(const OrgId& org, const Destination& d,
                                     std::optional<kyv_core::net::PhaseLimits> limits) const {
  // Asked again for each client, since a name that was public at creation may by now resolve to a
  // local address.
  if (!d.allow_local && destinations::is_local_endpoint(d.endpoint, resolver_of(inner_->options))) {
    throw Error::forbidden(fmt::format(
        "destination {}: endpoint {} is on this host or a private network; only the local CLI or a platform admin "
        "may create such a destination",
        d.name, d.endpoint));
  }
  const auto& secrets = inner_->apps.inner()->secrets;
  if (!secrets) throw Error::invalid("the org secrets store is not open");
  // Trims again because a secret named by the caller did not pass through the trimming in
  // destination_create().
  auto read = [&](const std::string& name) {
    std::string value;
    try {
      value = secrets->get(org.str(), name).value;
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("destination {}: secret {}: {}", d.name, name, e.message()));
    }
    if (!kyv_core::text::is_utf8(value)) throw Error::invalid(fmt::format("secret {} is not text", name));
    return std::string(kyv_core::flex::trim_white(value));
  };
  kyv_apps::s3::Bucket b;
  b.endpoint = d.endpoint;
  b.region = d.region;
  b.bucket = d.bucket;
  b.access_key = read(d.access_key_secret);
  b.secret_key = read(d.secret_key_secret);
  b.path_style = d.path_style;
  // The guard checks every connection as it is made, so a name that
  // resolves elsewhere after the check above is still refused.
  b.allow_private = d.allow_local;
  b.limits = limits;
  std::optional<kyv_apps::s3::TestOptions> test;
  // Overrides from the options are passed on only if one is set; otherwise test stays empty.
  if (inner_->options.dialer || inner_->options.tls) {
    test.emplace();
    if (inner_->options.dialer) test->dialer = *inner_->options.dialer;
    test->tls = inner_->options.tls;
  }
  return kyv_apps::s3::Client(b, test, inner_->clk);
}

}  // namespace kyv_apps::backup
