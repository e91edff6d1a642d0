// Template logos served by the daemon itself: fetched once over https
// through the address guard, accepted only as one of six image kinds,
// kept on disk under <state root>/templates/logos and answered with
// headers that keep a browser from treating them as anything but a
// passive image.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_core/clock.h"
#include "kyv_core/net.h"
#include "kyv_server/server.h"
#include "kyv_server/server/http.h"
#include "kyv_server/server/mcp/endpoint.h"

namespace kyv_apps::templates::catalog {
class Catalogs;
}

namespace kyv_daemon::daemon::templates::logo {

namespace fs = std::filesystem;
namespace http = kyv_server::server::http;

inline constexpr std::size_t kMaxImage = 524'288;
inline constexpr std::chrono::seconds kFresh{604'800};
inline constexpr std::chrono::seconds kFailedFor{600};

enum class Kind { Png, Jpeg, Gif, Webp, Ico, Svg };
std::string_view content_type(Kind k);

// The kind the bytes' headers show, none for anything else.
std::optional<Kind> sniff(std::string_view bytes);

struct Image {
  std::string bytes;
  Kind kind = Kind::Png;
  // "over 512 KiB", or "not a PNG, JPEG, GIF, WebP, ICO or SVG image".
  static std::expected<Image, std::string> of(std::string bytes);
  http::Response response() const&;
  // The same, taking the bytes rather than copying them.
  http::Response response() &&;
};

// How long ago the file was modified; none when that cannot be read, zero
// for a time in the future.
std::optional<std::chrono::nanoseconds> age(const fs::path& path);

// A logo address to its bytes, or the error text.
using Fetch = std::function<std::expected<std::string, std::string>(const std::string& address)>;

class Logos {
 public:
  static std::shared_ptr<Logos> with_fetch(const fs::path& state_root, Fetch fetch);
  Logos(fs::path dir, Fetch fetch) : dir_(std::move(dir)), fetch_(std::move(fetch)) {}

  // From disk or fetched; never fails (failures are logged and give the
  // last good image or nothing).
  std::optional<Image> get(const std::string& address) const;

  const fs::path& dir() const { return dir_; }
  // The file name of an address: its lowercase hex SHA-256.
  static std::string key(std::string_view address);

 private:
  struct Look {
    bool hit = false;
    std::optional<Image> image;  // the answer on a hit, the stale image on a miss
  };
  Look look(const std::string& key) const;

  fs::path dir_;
  Fetch fetch_;
  mutable std::mutex locks_mu_;
  mutable std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// The template references' logo addresses, listed at most every 5 s.
struct LogoIndex {
  explicit LogoIndex(kyv_core::clock::Clock& c = kyv_core::clock::system()) : clock(c) {}
  kyv_core::clock::Clock& clock;
  std::mutex mu;
  std::optional<std::pair<kyv_core::clock::TimePoint, std::shared_ptr<const std::map<std::string, std::string>>>>
      built;
};

std::optional<std::string> logo_of(const kyv_apps::templates::catalog::Catalogs& catalogs, LogoIndex& index,
                                   const std::string& ref);

// Given a request: nothing when admitted, else the refusal.
using Admission = std::function<std::optional<http::Response>(const http::Request&)>;

// Who may see logos: whoever the tool endpoint's own authentication (the
// `authenticate` callable) lets make a template_list call.
Admission admit(std::function<kyv_server::server::mcp::AuthOutcome(const http::Request&)> authenticate,
                bool allow_unauthenticated);

// GET and HEAD of /api/v1/templates/{catalog}/{id}/logo. The admission is
// read from its slot at each request, so it may be filled in after the
// route is built (before serving starts).
kyv_server::server::Route route(std::shared_ptr<const kyv_apps::templates::catalog::Catalogs> catalogs,
                                std::shared_ptr<const Logos> logos, std::shared_ptr<const Admission> admission,
                                std::shared_ptr<LogoIndex> index = nullptr);

// ---- fetching ----

struct FetchOptions {
  kyv_core::net::Dialer dialer;
  kyv_core::net::TlsConfigPtr tls;  // null: operator_tls()
  bool allow_private = false;
  kyv_core::clock::Clock* clock = nullptr;  // null: the system clock
};

inline constexpr std::chrono::seconds kFetchLimit{15};

// One logo over https: at most three redirects, identity bodies only, at
// most 512 KiB, within 15 s.
std::expected<std::string, std::string> https_get_with(const std::string& address, const FetchOptions& options);
// The daemon's fetch: system resolver, default roots, no private targets.
std::expected<std::string, std::string> https_get(const std::string& address);

// The decoded bytes of a chunked body, or "a bad chunked body".
std::expected<std::string, std::string> dechunk(std::string_view body);

}  // namespace kyv_daemon::daemon::templates::logo
