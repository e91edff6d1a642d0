// The daemon's client for S3-compatible object stores: requests signed with
// AWS Signature Version 4, sent over HTTP or verified TLS through the
// outbound guard (an endpoint resolving to a private address is refused
// unless the bucket allows it), objects, listings and bucket creation. The
// streamed multipart upload is `upload::Upload` (kyv_apps/s3/upload.h).
//
// Every failure is the shared error's Invalid variant. The secret key is
// used for signing only: it, the Authorization value and the signature
// never appear in a message or in the formatted form of a Client.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_core/client/stream.h"
#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/net.h"

namespace kyv_apps::s3 {

namespace upload {
class Upload;
}

struct Bucket {
  std::string endpoint;  // http(s)://host[:port], trailing "/" allowed
  std::string region;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  bool path_style = false;
  // The endpoint may resolve to loopback, private or link-local addresses.
  bool allow_private = false;
  // Time limits per phase of each request; none: those of long transfers.
  std::optional<kyv_core::net::PhaseLimits> limits;
};

// Connection settings for tests only: a resolver and connector of their
// own, and the roots of a test certificate. The daemon never sets them.
struct TestOptions {
  kyv_core::net::Dialer dialer;
  kyv_core::net::TlsConfigPtr tls;
};

struct Object {
  std::string key;
  std::uint64_t size = 0;
  std::string last_modified;
  bool operator==(const Object&) const = default;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Response {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  kyv_core::net::BodyStream body;
  const std::string* header(std::string_view name) const;
  // The body as text, at most `cap` bytes; nothing when longer or unreadable.
  std::optional<std::string> text(std::size_t cap);
};

// What a request would look like on the wire, for tests of the request
// building.
struct Prepared {
  std::string url;
  std::string path;  // as signed
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, authorization last
  std::string canonical_request;
};

class Client {
 public:
  // Validates the endpoint, bucket and region; makes no request.
  explicit Client(const Bucket& bucket, std::optional<TestOptions> test = std::nullopt,
                  kyv_core::clock::Clock* clock = nullptr);

  const std::string& bucket() const { return bucket_; }
  const std::string& region() const { return region_; }
  const std::string& scheme() const { return scheme_; }
  // The authority requests go to and sign.
  const std::string& host() const { return host_; }
  const std::string& base_path() const { return base_path_; }
  kyv_core::clock::Clock& clock() const { return *clock_; }
  // Connections dialled so far by this client and its copies.
  std::uint64_t dials() const { return agent_->dials(); }

  // The object and a stream of its body (no size limit). The stream fails
  // a read when the connection ends before the Content-Length.
  struct Download {
    std::uint64_t length = 0;
    std::unique_ptr<kyv_core::client::stream::ByteSource> body;
  };
  Download get(const std::string& key) const;
  void put(const std::string& key, std::string_view body) const;
  // The object's length; nothing when it does not exist.
  std::optional<std::uint64_t> head(const std::string& key) const;
  // A missing object is no error.
  void remove(const std::string& key) const;
  std::vector<Object> list(const std::string& prefix) const;
  // A bucket the caller already owns is no error.
  void create_bucket() const;
  upload::Upload upload(const std::string& key, const std::string& content_type) const;

  // One signed request; every status comes back as a response.
  Response send(std::string_view method, const std::string& key, const Pairs& query,
                const std::optional<std::pair<std::string, std::string>>& extra,
                std::string_view body) const;
  // The same with a body that is lent, not copied: it is handed back
  // unchanged when the call returns or throws.
  Response send_owned(std::string_view method, const std::string& key, const Pairs& query,
                      const std::optional<std::pair<std::string, std::string>>& extra, std::string& body) const;
  Prepared prepare(std::string_view method, const std::string& key, const Pairs& query,
                   const std::optional<std::pair<std::string, std::string>>& extra,
                   std::string_view body, std::int64_t unix_seconds) const;
  // The error for a status the caller refuses: "s3 {op} s3://b/k: HTTP {} {}".
  kyv_core::error::Error fail(std::string_view operation, const std::string& key,
                              Response& response) const;
  // "s3://bucket/key"
  std::string address(const std::string& key) const;

 private:
  std::string endpoint_;
  std::string region_;
  std::string bucket_;
  std::string access_key_;
  std::string secret_key_;
  bool path_style_ = false;
  std::string scheme_;
  std::string host_;
  std::string base_path_;
  kyv_core::clock::Clock* clock_;
  std::shared_ptr<kyv_core::net::HttpClient> agent_;
};

// 3 to 63 of [a-z0-9.-], a letter or digit at both ends; Invalid otherwise.
void validate_bucket(std::string_view name);

// The decimal count of a Content-Length value; 0 for anything else.
std::uint64_t content_length(const std::string* value);

}  // namespace kyv_apps::s3

// A Client shows where it points, never its keys.
template <>
struct fmt::formatter<kyv_apps::s3::Client> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kyv_apps::s3::Client& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        fmt::format("s3 client {}://{}{} (region {})", c.scheme(), c.host(), c.base_path(), c.region()),
        ctx);
  }
};
