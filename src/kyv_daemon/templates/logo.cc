#include "kyv_daemon/templates/logo.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/templates/catalog.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/named_file.h"
#include "kyv_core/net.h"
#include "kyv_core/text.h"
#include "kyv_daemon/authorize.h"

namespace kyv_daemon::daemon::templates::logo {

namespace text = kyv_core::text;
namespace net = kyv_core::net;
using kyv_core::error::Error;
using kyv_server::server::mcp::Caller;

namespace {

void log_line(const std::string& s) { std::fputs((s + "\n").c_str(), stderr); }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool starts_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::iequals_ascii(s.substr(0, prefix.size()), prefix);
}

bool is_svg(std::string_view s) {
  if (!text::is_utf8(s)) return false;
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (true) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    if (s.size() < 2) return false;
    if (s.starts_with("<?")) {
      auto end = s.find("?>", 2);
      if (end == std::string_view::npos) return false;
      s.remove_prefix(end + 2);
      continue;
    }
    if (s.size() < 4) return false;
    if (s.starts_with("<!--")) {
      auto end = s.find("-->", 4);
      if (end == std::string_view::npos) return false;
      s.remove_prefix(end + 3);
      continue;
    }
    if (s.size() >= 9 && starts_ci(s, "<!doctype")) {
      std::string_view rest = s.substr(9);
      while (!rest.empty() && is_ws(rest.front())) rest.remove_prefix(1);
      if (rest.size() < 4 || !starts_ci(rest, "svg") || !(is_ws(rest[3]) || rest[3] == '>')) return false;
      auto close = rest.find('>');
      if (close == std::string_view::npos) return false;
      if (rest.substr(0, close).find('[') != std::string_view::npos) return false;
      s = rest.substr(close + 1);
      continue;
    }
    break;
  }
  if (!s.starts_with("<svg") || s.size() < 5) return false;
  char c = s[4];
  return is_ws(c) || c == '/' || c == '>';
}

}  // namespace

std::string_view content_type(Kind k) {
  switch (k) {
    case Kind::Png: return "image/png";
    case Kind::Jpeg: return "image/jpeg";
    case Kind::Gif: return "image/gif";
    case Kind::Webp: return "image/webp";
    case Kind::Ico: return "image/x-icon";
    case Kind::Svg: return "image/svg+xml";
  }
  return "image/png";
}

std::optional<Kind> sniff(std::string_view b) {
  if (b.size() >= 8 && b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return Kind::Png;
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return Kind::Jpeg;
  if (b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return Kind::Gif;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Kind::Webp;
  if (b.size() >= 22 && b.starts_with(std::string_view("\0\0\1\0", 4)) && (b[4] != 0 || b[5] != 0)) return Kind::Ico;
  if (is_svg(b)) return Kind::Svg;
  return std::nullopt;
}

std::expected<Image, std::string> Image::of(std::string bytes) {
  if (bytes.size() > kMaxImage) return std::unexpected("over 512 KiB");
  auto k = sniff(bytes);
  if (!k) return std::unexpected("not a PNG, JPEG, GIF, WebP, ICO or SVG image");
  return Image{std::move(bytes), *k};
}

namespace {

http::Response image_response(Kind kind, std::string body) {
  http::Response r;
  r.status = 200;
  r.headers.reserve(5);
  r.headers.emplace_back("Content-Type", std::string(content_type(kind)));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Cache-Control", "private, max-age=86400");
  r.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
  r.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  r.body = std::move(body);
  return r;
}

}  // namespace

http::Response Image::response() const& { return image_response(kind, bytes); }

http::Response Image::response() && { return image_response(kind, std::move(bytes)); }

namespace {

std::optional<std::chrono::nanoseconds> age_of(const struct stat& st) {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  auto to_ns = [](const struct timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  auto d = to_ns(now) - to_ns(st.st_mtim);
  if (d < std::chrono::nanoseconds(0)) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

struct Stored {
  std::chrono::nanoseconds age;
  std::optional<std::string> bytes;  // none: unreadable or over the image limit
};

// A cache file's age and bytes, both of the one file opened: a hit costs
// an open, a status, one read into place and a close. None when the file
// or its modification time cannot be read.
std::optional<Stored> stored(const std::string& path) {
  kyv_core::fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!f) return std::nullopt;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::nullopt;
  auto a = age_of(st);
  if (!a) return std::nullopt;
  Stored out{*a, std::nullopt};
  // Only a regular file is read; anything else (or one over the limit)
  // is no image.
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxImage) return out;
  auto bytes = kyv_core::named_file::read_open(f.get(), kMaxImage, static_cast<std::size_t>(st.st_size));
  if (bytes) out.bytes = std::move(*bytes);
  return out;
}

}  // namespace

std::optional<std::chrono::nanoseconds> age(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return age_of(st);
}

// ---- the cache ----

std::shared_ptr<Logos> Logos::with_fetch(const fs::path& state_root, Fetch fetch) {
  return std::make_shared<Logos>(state_root / "templates" / "logos", std::move(fetch));
}

std::string Logos::key(std::string_view address) { return kyv_core::net::sha256_hex(address); }

Logos::Look Logos::look(const std::string& key) const {
  std::optional<Image> candidate;
  bool fresh = false;
  const std::string file = dir_.native() + "/" + key;
  if (auto s = stored(file); s && s->bytes) {
    if (auto img = Image::of(std::move(*s->bytes))) {
      candidate = std::move(*img);
      fresh = s->age < kFresh;
    }
  }
  if (candidate && fresh) return {true, std::move(candidate)};
  if (auto f = age(file + ".failed"); f && *f < kFailedFor) return {true, std::move(candidate)};
  return {false, std::move(candidate)};
}

std::optional<Image> Logos::get(const std::string& address) const {
  const std::string k = key(address);
  if (auto first = look(k); first.hit) return std::move(first.image);
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(locks_mu_);
    auto& slot = locks_[k];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  std::optional<Image> answer;
  {
    std::lock_guard key_lock(*m);
    auto again = look(k);
    if (again.hit) {
      answer = std::move(again.image);
    } else {
      auto fetched = fetch_(address);
      std::expected<Image, std::string> img = fetched ? Image::of(std::move(*fetched))
                                                      : std::expected<Image, std::string>(std::unexpected(fetched.error()));
      if (img) {
        try {
          kyv_apps::app::write_atomic(dir_ / k, img->bytes);
        } catch (const Error& e) {
          log_line(fmt::format("kyv serve: template logo cache: {}", e.message()));
        }
        std::error_code ec;
        fs::remove(dir_ / (k + ".failed"), ec);
        answer = std::move(*img);
      } else {
        auto target = net::parse_url(address);
        log_line(fmt::format("kyv serve: template logo from {}: {}", target ? target->host : std::string(),
                             img.error()));
        try {
          kyv_apps::app::write_atomic(dir_ / (k + ".failed"), "");
        } catch (const Error& e) {
          log_line(fmt::format("kyv serve: template logo cache: {}", e.message()));
        }
        answer = std::move(again.image);
      }
    }
  }
  {
    std::lock_guard lock(locks_mu_);
    locks_.erase(k);
  }
  return answer;
}

// ---- the index ----

std::optional<std::string> logo_of(const kyv_apps::templates::catalog::Catalogs& catalogs, LogoIndex& index,
                                   const std::string& ref) {
  // Every logo request passes here: the lock covers the choice and a
  // rebuild, the lookup runs on the map taken out under it.
  std::shared_ptr<const std::map<std::string, std::string>> map;
  {
    std::lock_guard lock(index.mu);
    auto now = index.clock.now();
    if (index.built) {
      const auto& [at, built] = *index.built;
      if (now < at || now - at < std::chrono::seconds(5)) {
        map = built;
      } else if (now - at < std::chrono::seconds(60) && !built->empty() && built->contains(ref)) {
        map = built;
      }
    }
    if (!map) {
      auto fresh = std::make_shared<std::map<std::string, std::string>>();
      for (const auto& s : catalogs.list().summaries) {
        if (s.logo) (*fresh)[s.ref] = *s.logo;
      }
      map = fresh;
      index.built.emplace(now, std::move(fresh));
    }
  }
  auto it = map->find(ref);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

// ---- admission and the route ----

namespace {

http::Response refusal(std::uint16_t status, const std::string& message) {
  return http::Response::json(status, {{"error", "forbidden"}, {"message", message}});
}

}  // namespace

Admission admit(std::function<kyv_server::server::mcp::AuthOutcome(const http::Request&)> authenticate,
                bool allow_unauthenticated) {
  return [authenticate = std::move(authenticate), allow_unauthenticated](
             const http::Request& req) -> std::optional<http::Response> {
    auto outcome = authenticate(req);
    if (auto* r = std::get_if<http::Response>(&outcome)) {
      // The endpoint's refusal keeps its status and message, in this
      // route's form.
      std::string message = "forbidden";
      auto body = kyv_core::json_parse::parse_or_discarded(r->body);
      if (body.is_object() && body.contains("message") && body["message"].is_string()) {
        message = body["message"].get<std::string>();
      }
      return refusal(r->status == 401 ? 401 : 403, message);
    }
    const Caller& caller = std::get<Caller>(outcome);
    try {
      authorize_class(caller, "template_list", ToolClass{true, false}, nlohmann::json::object(), std::nullopt,
                      allow_unauthenticated);
    } catch (const Error& e) {
      return refusal(caller.get<Caller::Unauthenticated>() ? 401 : 403, e.message());
    }
    return std::nullopt;
  };
}

namespace {

constexpr std::string_view kPrefix = "/api/v1/templates/";
constexpr std::string_view kSuffix = "/logo";

std::optional<std::string> logo_ref(std::string_view path) {
  if (path.size() < 23 || !path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return std::nullopt;
  std::string_view mid = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  auto slash = mid.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view id = mid.substr(slash + 1);
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(mid);
}

http::Response no_logo() { return http::Response::text(404, "no logo").header("Cache-Control", "no-store"); }

}  // namespace

kyv_server::server::Route route(std::shared_ptr<const kyv_apps::templates::catalog::Catalogs> catalogs,
                                std::shared_ptr<const Logos> logos, std::shared_ptr<const Admission> admission,
                                std::shared_ptr<LogoIndex> index) {
  if (!index) index = std::make_shared<LogoIndex>();
  return std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(
      [catalogs, logos, admission, index](const http::Request& req) -> std::optional<http::Response> {
        auto ref = logo_ref(req.path);
        if (!ref) return std::nullopt;
        if (req.method != "GET" && req.method != "HEAD") {
          return http::Response::text(405, "method not allowed").header("Allow", "GET, HEAD");
        }
        if (admission && *admission) {
          if (auto refused = (*admission)(req)) return refused;
        }
        http::Response answer = no_logo();
        if (auto address = logo_of(*catalogs, *index, *ref)) {
          if (auto img = logos->get(*address)) answer = std::move(*img).response();
        }
        if (req.method == "HEAD") answer.body.clear();
        return answer;
      });
}

// ---- fetching ----

namespace {

struct Head {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  const std::string* field(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (text::iequals_ascii(k, name)) return &v;
    return nullptr;
  }
};

// The head before "\r\n\r\n"; none when it is not there yet.
std::optional<std::expected<Head, std::string>> parse_head(std::string_view buf) {
  auto end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = buf.substr(0, end + 2);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  Head h;
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(status_line[9])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[10])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[11])) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return std::unexpected("invalid status line");
  }
  h.status = static_cast<std::uint16_t>((status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 +
                                        (status_line[11] - '0'));
  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest.remove_prefix(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected("invalid header field");
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (c <= ' ' || c == 127) return std::unexpected("invalid header name");
    }
    if (h.fields.size() == 64) return std::unexpected("too many headers");
    h.fields.emplace_back(std::string(name), std::string(text::trim(line.substr(colon + 1))));
  }
  return h;
}

// An optional "+" then decimal digits within 64 bits.
std::optional<std::uint64_t> usable_length(const Head& h) {
  const std::string* v = h.field("content-length");
  if (!v || !text::is_utf8(*v)) return std::nullopt;
  std::string_view s = text::trim(*v);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
}

}  // namespace

std::expected<std::string, std::string> dechunk(std::string_view body) {
  const std::string bad = "a bad chunked body";
  std::string out;
  while (true) {
    auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return std::unexpected(bad);
    std::string_view line = body.substr(0, eol);
    if (!text::is_utf8(line)) return std::unexpected(bad);
    if (auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    line = text::trim(line);
    if (line.starts_with('+')) line.remove_prefix(1);
    if (line.empty() || line.size() > 16) return std::unexpected(bad);
    std::uint64_t size = 0;
    for (char c : line) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::unexpected(bad);
      size = size * 16 + static_cast<std::uint64_t>(d);
    }
    if (size == 0) return out;
    body.remove_prefix(eol + 2);
    if (size > kMaxImage || body.size() < size + 2) return std::unexpected(bad);
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

std::expected<std::string, std::string> https_get_with(const std::string& address, const FetchOptions& options) {
  kyv_core::clock::Clock& clock = options.clock ? *options.clock : kyv_core::clock::system();
  const auto start = clock.now();
  std::string current = address;
  int requests = 0;
  while (true) {
    auto target = net::parse_url(current);
    if (!target) return std::unexpected(target.error());
    if (!target->tls) return std::unexpected("logos are fetched over https only");
    auto tcp = net::connect(target->host, target->port, options.allow_private, options.dialer);
    if (!tcp) {
      std::string m = tcp.error().message;
      if (auto cut = m.find("; private targets are off"); cut != std::string::npos) m.resize(cut);
      return std::unexpected(m);
    }
    // The request follows the handshake's last flight at once; with Nagle
    // on it would wait for that flight's delayed acknowledgement (40 ms).
    int one = 1;
    (void)::setsockopt(tcp->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto stream = net::tls(options.tls ? options.tls : net::operator_tls(), target->host, std::move(*tcp));
    if (!stream) return std::unexpected(stream.error().message);
    std::string host_field = bracketed(target->host);
    if (target->port != 443) host_field = fmt::format("{}:{}", host_field, target->port);
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: kyv/1.8.0\r\nAccept: image/*\r\nAccept-Encoding: "
        "identity\r\nConnection: close\r\n\r\n",
        target->path, host_field);
    if (auto w = net::write_all(*stream, request); !w) {
      return std::unexpected(fmt::format("{}: {}", target->host, w.error().text));
    }
    if (auto f = stream->flush(); !f) return std::unexpected(fmt::format("{}: {}", target->host, f.error().text));
    ++requests;
    std::string buf;
    char chunk[16384];
    while (true) {
      if (clock.now() - start > kFetchLimit) {
        return std::unexpected(fmt::format("no answer within {}", kyv_core::error::format_duration(kFetchLimit)));
      }
      auto n = stream->read(chunk, sizeof chunk);
      if (!n) {
        if (n.error().kind == kyv_core::error::IoKind::UnexpectedEof && !buf.empty()) break;
        return std::unexpected(n.error().text);
      }
      if (*n == 0) break;
      buf.append(chunk, *n);
      if (buf.size() > 589'824) return std::unexpected("over 512 KiB");
      if (auto h = parse_head(buf); h && *h) {
        if (auto len = usable_length(**h)) {
          std::size_t head_len = buf.find("\r\n\r\n") + 4;
          if (buf.size() - head_len >= *len) break;
        }
      }
    }
    auto parsed = parse_head(buf);
    if (!parsed) return std::unexpected("an incomplete HTTP answer");
    if (!*parsed) return std::unexpected(fmt::format("a bad HTTP answer: {}", parsed->error()));
    const Head& head = **parsed;
    std::uint16_t status = head.status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      const std::string* loc = head.field("location");
      std::string_view value = loc && text::is_utf8(*loc) ? text::trim(*loc) : std::string_view{};
      if (value.empty()) return std::unexpected(fmt::format("HTTP {} without a Location", status));
      std::string next;
      if (value.starts_with("//")) {
        next = fmt::format("https:{}", value);
      } else if (value.starts_with("/")) {
        next = fmt::format("https://{}:{}{}", bracketed(target->host), target->port, value);
      } else {
        next = std::string(value);
      }
      if (!starts_ci(next, "https://")) return std::unexpected("a redirect off https");
      if (requests >= 4) return std::unexpected("more than 3 redirects");
      current = std::move(next);
      continue;
    }
    if (status != 200) return std::unexpected(fmt::format("HTTP {}", status));
    auto utf8_field = [&](std::string_view name) -> std::optional<std::string_view> {
      const std::string* v = head.field(name);
      if (!v || !text::is_utf8(*v)) return std::nullopt;
      return text::trim(*v);
    };
    if (auto enc = utf8_field("content-encoding"); enc && !text::iequals_ascii(*enc, "identity")) {
      return std::unexpected("an encoded body");
    }
    std::string_view body = std::string_view(buf).substr(buf.find("\r\n\r\n") + 4);
    if (auto te = utf8_field("transfer-encoding"); te && text::iequals_ascii(*te, "chunked")) {
      auto decoded = dechunk(body);
      if (!decoded) return decoded;
      if (decoded->size() > kMaxImage) return std::unexpected("over 512 KiB");
      return decoded;
    }
    if (auto len = usable_length(head)) {
      if (*len > kMaxImage) return std::unexpected("over 512 KiB");
      if (*len > body.size()) return std::unexpected("a truncated body");
      return std::string(body.substr(0, *len));
    }
    if (body.size() > kMaxImage) return std::unexpected("over 512 KiB");
    return std::string(body);
  }
}

std::expected<std::string, std::string> https_get(const std::string& address) {
  FetchOptions o;
  o.dialer.resolver = net::system_resolver();
  return https_get_with(address, o);
}

}  // namespace kyv_daemon::daemon::templates::logo
