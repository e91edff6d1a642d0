/*
 * Signs and sends requests to an S3-compatible store and turns the replies into objects, listings
 * or errors. The constructor validates the settings and fixes scheme_, host_ and base_path_, from
 * which prepare builds each signed request. The object operations go through send, which copies
 * the body and calls send_owned; that one signs, checks and opens the request on agent_, which
 * copies of a Client share. The body in a Response is a stream that is read once, so the status is
 * checked first and decides who consumes it: the operation itself, or the error path for its
 * message.
 */
#include "kyv_apps/s3.h"

#include <algorithm>

#include "kyv_apps/s3/sign.h"
#include "kyv_apps/s3/upload.h"
#include "kyv_apps/s3/xml.h"
#include "kyv_core/cron.h"
#include "kyv_core/text.h"

namespace kyv_apps::s3 {

namespace net = kyv_core::net;
using kyv_core::error::Error;
using kyv_core::text::quote;

namespace {

// Error replies are read only to quote the store's reason. Past this cap Response::text gives
// nothing, so the error keeps its status but loses the store's text.
constexpr std::size_t kErrorBodyCap = 64 * 1024;
// Each listing page is held in memory whole before it is parsed. A longer page fails the list,
// because a page cut at the cap would silently miss objects.
constexpr std::size_t kListBodyCap = 32 * 1024 * 1024;
constexpr unsigned kMaxPages = 1000;

bool ok(std::uint16_t status) { return status >= 200 && status < 300; }

// The body of a download, failing when it ends before its Content-Length.
class BodySource : public kyv_core::client::stream::ByteSource {
 public:
  BodySource(std::string address, net::BodyStream body)
      : address_(std::move(address)), body_(std::move(body)) {}
  // Throws instead of returning an error value; 0 means the body is complete. With a known length
  // the message gives both counts, such as "after 10 of 100 bytes"; without one there is nothing
  // to compare against, and the stream's own error text is used.
  std::size_t read(char* buf, std::size_t size) override {
    auto n = body_.read(buf, size);
    if (n) return *n;
    if (body_.cut_short() && body_.length()) {
      throw Error::invalid(fmt::format("s3 get {}: the body ended after {} of {} bytes", address_,
                                       body_.received(), *body_.length()));
    }
    throw Error::invalid(fmt::format("s3 get {}: {}", address_, xml::printable(n.error().message)));
  }

 private:
  std::string address_;
  net::BodyStream body_;
};

// Collects the stream until a read gives 0 bytes. An empty body is an empty string, not an error.
std::expected<std::string, std::string> read_text(net::BodyStream& body, std::size_t cap) {
  std::string out;
  char buf[65536];
  while (true) {
    auto n = body.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error().message);
    if (*n == 0) return out;
    // Checked before the append, so out never grows past cap. A body of exactly cap bytes still
    // passes, since its next read gives 0.
    if (out.size() + *n > cap) return std::unexpected(fmt::format("a body over {} bytes", cap));
    out.append(buf, *n);
  }
}

}  // namespace

// Returns the first match, ignoring ASCII case. The pointer refers into headers, so it must not
// outlive the Response.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (kyv_core::text::iequals_ascii(n, name)) return &v;
  }
  return nullptr;
}

// Consumes the body: a second call does not start again from the first byte. The reason for a
// failure is dropped here; list calls read_text directly because it reports that reason.
std::optional<std::string> Response::text(std::size_t cap) {
  auto t = read_text(body, cap);
  if (!t) return std::nullopt;
  return std::move(*t);
}

void validate_bucket(std::string_view name) {
  auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The size tests come first so that front and back are never called on an empty name. "my-logs"
  // passes, while "-logs" fails on its first character and "Logs" on its capital.
  bool good = name.size() >= 3 && name.size() <= 63 && edge(name.front()) && edge(name.back());
  for (char c : name) {
    if (!edge(c) && c != '.' && c != '-') good = false;
  }
  if (!good) throw Error::invalid(fmt::format("bucket {}: 3-63 characters of [a-z0-9.-]", quote(name)));
}

// A missing header and a malformed one both give 0, so callers cannot tell either from a real
// length of 0. One leading "+" is accepted: "+12" gives 12, while "-1" and "12 " give 0.
std::uint64_t content_length(const std::string* value) {
  if (!value) return 0;
  std::string_view v = *value;
  for (char c : v) {
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return 0;
  }
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161 a final digit 5 still
    // fits and gives UINT64_MAX; a final digit 6 lowers the limit to 1844674407370955160, so the
    // result is 0 instead of a wrapped number.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// The clock is borrowed, not owned: one that is passed in must outlive this Client and its copies,
// including the copy inside an Upload. Without one the system clock is used.
Client::Client(const Bucket& b, std::optional<TestOptions> test, kyv_core::clock::Clock* clock)
    : endpoint_(b.endpoint),
      region_(b.region),
      bucket_(b.bucket),
      access_key_(b.access_key),
      secret_key_(b.secret_key),
      path_style_(b.path_style),
      clock_(clock ? clock : &kyv_core::clock::system()) {
  const std::string_view endpoint = b.endpoint;
  const std::size_t sep = endpoint.find("://");
  if (sep == std::string_view::npos) {
    throw Error::invalid(fmt::format("endpoint {}: give a URL, https://host[:port]", quote(endpoint)));
  }
  scheme_ = std::string(endpoint.substr(0, sep));
  if (scheme_ != "http" && scheme_ != "https") {
    throw Error::invalid(fmt::format("endpoint {}: http or https only", quote(endpoint)));
  }
  std::string_view authority = endpoint.substr(sep + 3);
  while (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  auto origin_only = [&] {
    return Error::invalid(
        fmt::format("endpoint {}: an origin only (scheme, host and port; no path)", quote(endpoint)));
  };
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) throw origin_only();
  std::string auth(authority);
  // Only the scheme's own default port is dropped, so "host:443" under https becomes "host" but
  // stays as it is under http. The last colon of a bare "[::1]" is followed by "1]", which matches
  // neither port, so IPv6 addresses are left whole.
  if (auto colon = auth.rfind(':'); colon != std::string::npos) {
    const std::string_view port = std::string_view(auth).substr(colon + 1);
    if ((port == "443" && scheme_ == "https") || (port == "80" && scheme_ == "http")) auth.resize(colon);
  }
  validate_bucket(b.bucket);
  if (b.region.empty()) throw Error::invalid("region: required (us-east-1 for MinIO)");
  std::string host;
  // Path style puts the bucket in the path, giving host "store" and base path "/logs". Otherwise
  // the bucket becomes a host label, "logs.store", and base_path_ stays empty, which prepare
  // relies on to choose between "/" and the bucket path.
  if (path_style_) {
    host = auth;
    base_path_ = fmt::format("/{}", sign::uri_encode(b.bucket, false));
  } else {
    host = fmt::format("{}.{}", b.bucket, auth);
  }
  // What the HTTP layer writes as Host is what gets signed: one text for
  // both (the host lower-cased, a default port left out, brackets kept).
  auto target = net::parse_url(fmt::format("{}://{}/", scheme_, host));
  if (!target) throw Error::invalid(fmt::format("endpoint {}: {}", quote(endpoint), target.error()));
  host_ = net::host_header(*target);

  net::HttpOptions options;
  options.allow_private = b.allow_private;
  options.phases = b.limits ? *b.limits : net::PhaseLimits{};
  options.user_agent = "kyv/1.8.0";
  if (test) {
    options.dialer = test->dialer;
    options.tls = test->tls;
  }
  // Also covers test options that carry a dialer but no TLS configuration.
  if (!options.tls) options.tls = net::operator_tls();
  agent_ = std::make_shared<net::HttpClient>(std::move(options));
}

std::string Client::address(const std::string& key) const { return fmt::format("s3://{}/{}", bucket_, key); }

// Builds and signs a request without sending it. The result depends only on the arguments and the
// settings fixed at construction, so a given time yields the same signature again. A retry has to
// call it anew to get a current timestamp.
Prepared Client::prepare(std::string_view method, const std::string& key, const Pairs& query,
                         const std::optional<std::pair<std::string, std::string>>& extra,
                         std::string_view body, std::int64_t unix_seconds) const {
  Prepared p;
  // The key keeps its slashes: "a b/c" in path-style bucket "logs" becomes "/logs/a%20b/c". An
  // empty key addresses the bucket itself, as list and create_bucket do.
  if (!key.empty()) {
    p.path = fmt::format("{}/{}", base_path_, sign::uri_encode(key, true));
  } else {
    p.path = base_path_.empty() ? "/" : base_path_;
  }
  // A clock set before the epoch is clamped to 0 instead of being formatted as a negative time.
  const std::string amz_date = kyv_core::cron::compact_utc(std::max<std::int64_t>(0, unix_seconds));
  const std::string payload = sign::sha256_hex(body);
  // Host has to stay first, because the loop that fills p.headers starts at index 1. The payload
  // hash given here must be the one handed to sign, or the header and the signature would
  // disagree.
  sign::Pairs headers = {{"host", host_}, {"x-amz-content-sha256", payload}, {"x-amz-date", amz_date}};
  if (extra) headers.push_back(*extra);
  // Query and headers are passed raw and sign encodes them itself, but the path is already
  // encoded. Normalization stays off so that a key holding ".." or "//" is signed exactly as it is
  // sent.
  const sign::Signed s = sign::sign({.method = method,
                                     .path = p.path,
                                     .query = &query,
                                     .headers = &headers,
                                     .payload_hash = payload,
                                     .access_key = access_key_,
                                     .secret_key = secret_key_,
                                     .region = region_,
                                     .service = "s3",
                                     .amz_date = amz_date,
                                     .normalize_path = false});
  p.canonical_request = s.canonical_request;
  p.url = fmt::format("{}://{}{}", scheme_, host_, p.path);
  // The URL keeps the order given while the signature uses sorted pairs; the server sorts them
  // again to verify. A bare "uploads" is sent without "=", though it is signed as "uploads=".
  for (std::size_t i = 0; i < query.size(); ++i) {
    p.url += i == 0 ? '?' : '&';
    const auto& [n, v] = query[i];
    if (n == "uploads" && v.empty()) {
      p.url += "uploads";
    } else {
      p.url += fmt::format("{}={}", sign::uri_encode(n, false), sign::uri_encode(v, false));
    }
  }
  // Host is signed but not listed, since the HTTP layer writes it from the URL. Authorization is
  // added last because it can only be computed once the other headers are fixed.
  for (std::size_t i = 1; i < headers.size(); ++i) p.headers.push_back(headers[i]);
  p.headers.emplace_back("authorization", s.authorization);
  return p;
}

// send_owned needs a string it can move out of, so this copies the body. That suits small
// requests; upload parts call send_owned directly to avoid the copy.
Response Client::send(std::string_view method, const std::string& key, const Pairs& query,
                      const std::optional<std::pair<std::string, std::string>>& extra,
                      std::string_view body) const {
  std::string owned(body);
  return send_owned(method, key, query, extra, owned);
}

Response Client::send_owned(std::string_view method, const std::string& key, const Pairs& query,
                            const std::optional<std::pair<std::string, std::string>>& extra,
                            std::string& body) const {
  // Signing hashes the body, so it has to happen before the body is moved into the request.
  Prepared p = prepare(method, key, query, extra, body, clock_->unix_seconds());
  auto assembly = [&](std::string_view why) {
    return Error::invalid(fmt::format("s3 {} {}: {}", method, xml::printable(key), why));
  };
  if (auto t = net::parse_url(p.url); !t) throw assembly(t.error());
  // A line break in a value, such as a content type from the caller, would end the header early
  // and start another. These checks run before the body is moved, so a throw leaves it in place.
  for (const auto& [n, v] : p.headers) {
    if (v.find_first_of("\r\n") != std::string::npos || n.find_first_of("\r\n:") != std::string::npos) {
      throw assembly(fmt::format("a bad value for the header {}", n));
    }
  }
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = std::move(p.url);
  req.headers = std::move(p.headers);
  // The body goes into the request and comes back whole, whatever the
  // answer: a part is 16 MiB, and its buffer is kept for the next one
  // (and for a resend).
  struct Lent {
    std::string& home;
    std::string& away;
    ~Lent() { home = std::move(away); }
  };
  req.body = std::move(body);
  auto reply = [&] {
    // The result of open is complete before back is destroyed, and back also runs when open
    // throws. Either way body is whole again before reply is examined.
    const Lent back{body, req.body};
    return agent_->open(req);
  }();
  if (!reply) {
    throw Error::invalid(
        fmt::format("s3 {} {}: {}", method, xml::printable(address(key)), xml::printable(reply.error().message)));
  }
  return Response{reply->status, std::move(reply->headers), std::move(reply->body)};
}

// Reads the response body, so it can no longer be used afterwards. The error is returned, not
// thrown, which lets flush_part keep it while it tries again.
Error Client::fail(std::string_view operation, const std::string& key, Response& response) const {
  const std::string body = response.text(kErrorBodyCap).value_or("");
  return Error::invalid(fmt::format("s3 {} {}: HTTP {} {}", operation, xml::printable(address(key)),
                                    response.status, xml::s3_error(body)));
}

Client::Download Client::get(const std::string& key) const {
  Response r = send("GET", key, {}, std::nullopt, {});
  if (!ok(r.status)) throw fail("get", key, r);
  Download d;
  // The length is 0 when the header is missing or malformed, so it is not proof of an empty
  // object. The stream decides where the body ends.
  d.length = content_length(r.header("content-length"));
  d.body = std::make_unique<BodySource>(xml::printable(address(key)), std::move(r.body));
  return d;
}

void Client::put(const std::string& key, std::string_view body) const {
  Response r = send("PUT", key, {}, std::nullopt, body);
  if (!ok(r.status)) throw fail("put", key, r);
}

// A reply to HEAD has no body, so the error is built from the status alone instead of through
// fail. Only 404 means the object is absent; a 403, for example, throws.
std::optional<std::uint64_t> Client::head(const std::string& key) const {
  Response r = send("HEAD", key, {}, std::nullopt, {});
  if (r.status == 200) return content_length(r.header("content-length"));
  if (r.status == 404) return std::nullopt;
  throw Error::invalid(fmt::format("s3 head {}: HTTP {}", xml::printable(address(key)), r.status));
}

void Client::remove(const std::string& key) const {
  Response r = send("DELETE", key, {}, std::nullopt, {});
  if (!ok(r.status) && r.status != 404) throw fail("delete", key, r);
}

// Follows continuation tokens until a page is not truncated and returns the pages joined in the
// order received. An error on a later page discards everything gathered before it.
std::vector<Object> Client::list(const std::string& prefix) const {
  std::vector<Object> out;
  std::optional<std::string> token;
  unsigned pages = 0;
  while (true) {
    Pairs query = {{"list-type", "2"}, {"prefix", prefix}};
    if (token) query.emplace_back("continuation-token", *token);
    Response r = send("GET", "", query, std::nullopt, {});
    if (!ok(r.status)) throw fail("list", prefix, r);
    auto body = read_text(r.body, kListBodyCap);
    if (!body) {
      throw Error::invalid(fmt::format("s3 list {}: {}", xml::printable(prefix), xml::printable(body.error())));
    }
    for (std::string_view block : xml::xml_blocks(*body, "Contents")) {
      auto k = xml::xml_text(block, "Key");
      // An entry without a key cannot be addressed and is skipped. A missing size or date keeps
      // the entry, with 0 or an empty string.
      if (!k) continue;
      Object o;
      o.key = std::move(*k);
      const std::string size = xml::xml_text(block, "Size").value_or("");
      o.size = content_length(&size);
      o.last_modified = xml::xml_text(block, "LastModified").value_or("");
      out.push_back(std::move(o));
    }
    if (xml::xml_text(*body, "IsTruncated") != "true") break;
    token = xml::xml_text(*body, "NextContinuationToken");
    if (!token) {
      // A partial list read as whole would prune or restore from the wrong
      // set of objects.
      throw Error::invalid(fmt::format("s3 list {}: a truncated page without a continuation token",
                                       xml::printable(prefix)));
    }
    // Counts only pages that announce another, so a listing of exactly 1000 pages succeeds. The
    // limit ends the loop if a store keeps returning tokens.
    if (++pages >= kMaxPages) {
      throw Error::invalid(fmt::format("s3 list {}: more than 1000 pages", xml::printable(prefix)));
    }
  }
  return out;
}

void Client::create_bucket() const {
  std::string body;
  std::optional<std::pair<std::string, std::string>> type;
  // Outside us-east-1 a store that follows the protocol refuses a bucket
  // without its location.
  if (region_ != "us-east-1") {
    body = fmt::format(
        "<CreateBucketConfiguration><LocationConstraint>{}</LocationConstraint></CreateBucketConfiguration>",
        xml::xml_escape(region_));
    type.emplace("content-type", "application/xml");
  }
  Response r = send("PUT", "", {}, type, body);
  if (ok(r.status)) return;
  const std::string text = r.text(kErrorBodyCap).value_or("");
  // Repeating the call is harmless: the refusal for a bucket already owned counts as success. It
  // is recognised by its code in the reply text, whatever the status.
  if (text.find("BucketAlreadyOwnedByYou") != std::string::npos) return;
  throw Error::invalid(fmt::format("s3 create bucket {}: HTTP {} {}", bucket_, r.status, xml::s3_error(text)));
}

// Sends nothing yet. The Upload gets its own copy of this Client, which shares agent_, so it may
// outlive the original.
upload::Upload Client::upload(const std::string& key, const std::string& content_type) const {
  return upload::Upload(*this, key, content_type);
}

}  // namespace kyv_apps::s3
