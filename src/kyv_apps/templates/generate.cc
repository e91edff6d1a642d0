#include "kyv_apps/templates/generate.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/text.h"

namespace kyv_apps::templates::generate {

using kyv_core::error::Error;

void fill(unsigned char* buf, std::size_t n, const SysRandom& sys) {
  std::size_t got = 0;
  while (got < n) {
    long r = sys(buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      throw Error::io(kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other,
                                                        "the OS random number generator failed"));
    }
    got += static_cast<std::size_t>(r);
  }
}

void os_random(unsigned char* buf, std::size_t n) {
  fill(buf, n, [](unsigned char* b, std::size_t k) { return static_cast<long>(::getrandom(b, k, 0)); });
}

std::string from_alphabet(std::string_view alphabet, std::size_t n, const Random& random) {
  std::string out;
  if (n == 0 || alphabet.empty()) return out;
  const std::size_t len = alphabet.size();
  const std::size_t limit = len * (256 / len);
  std::vector<unsigned char> batch(2 * n);
  out.reserve(n);
  while (out.size() < n) {
    random(batch.data(), batch.size());
    for (unsigned char b : batch) {
      if (out.size() == n) break;
      if (b < limit) out += alphabet[b % len];
    }
  }
  return out;
}

namespace {
std::string random_bytes(std::size_t n, const Random& random) {
  std::string bytes(n, '\0');
  if (n > 0) random(reinterpret_cast<unsigned char*>(bytes.data()), n);
  return bytes;
}

}  // namespace

std::string hex(std::size_t n, const Random& random) { return kyv_core::text::hex(random_bytes(n, random)); }

std::string base64(std::size_t n, const Random& random) {
  return kyv_core::text::base64_encode(random_bytes(n, random), false, true);
}

std::string uuid(const Random& random) {
  std::string b = random_bytes(16, random);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string h = kyv_core::text::hex(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::string jwt(std::string_view secret, const nlohmann::json& payload) {
  auto b64 = [](std::string_view s) { return kyv_core::text::base64_encode(s, true, false); };
  std::string input = fmt::format(
      "{}.{}", b64(kJwtHeader), b64(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  static const unsigned char empty = 0;
  HMAC(EVP_sha256(), secret.empty() ? static_cast<const void*>(&empty) : static_cast<const void*>(secret.data()), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len);
  return fmt::format("{}.{}", input, b64(std::string_view(reinterpret_cast<const char*>(mac), mac_len)));
}

std::int64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

namespace {

std::optional<std::int64_t> signed_number(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long long mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  constexpr unsigned long long top = 9223372036854775807ULL;
  if (mag > top + (neg ? 1 : 0)) return std::nullopt;
  if (neg) return mag == top + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

using i128 = __int128;

i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::optional<std::int64_t> parse_date(std::string_view text) {
  text = kyv_core::plan::trim_white_space(text);
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  std::string_view date = text, time = "00:00:00";
  if (std::size_t cut = text.find_first_of("T "); cut != std::string_view::npos) {
    date = text.substr(0, cut);
    time = text.substr(cut + 1);
  }
  auto dp = split(date, '-');
  if (dp.size() != 3) return std::nullopt;
  auto year = signed_number(dp[0]), month = signed_number(dp[1]), day = signed_number(dp[2]);
  if (!year || !month || !day) return std::nullopt;
  if (std::size_t dot = time.find('.'); dot != std::string_view::npos) time = time.substr(0, dot);
  auto tp = split(time, ':');
  if (tp.size() > 3) return std::nullopt;
  std::int64_t hms[3] = {0, 0, 0};
  for (std::size_t i = 0; i < tp.size(); ++i) {
    auto v = signed_number(tp[i]);
    if (!v) return std::nullopt;
    hms[i] = *v;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  // 128-bit arithmetic: every input is a 64-bit number, so no step wraps.
  i128 y = static_cast<i128>(*year) - (*month <= 2 ? 1 : 0);
  i128 era = floor_div(y, 400);
  i128 yoe = y - 400 * era;
  i128 doy = (153 * ((*month + 9) % 12) + 2) / 5 + *day - 1;
  i128 days = 146097 * era + 365 * yoe + yoe / 4 - yoe / 100 + doy - 719468;
  i128 secs = days * 86400 + static_cast<i128>(hms[0]) * 3600 + static_cast<i128>(hms[1]) * 60 + hms[2];
  if (secs < INT64_MIN || secs > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(secs);
}

bool can_bind(std::uint16_t port) {
  kyv_core::fd::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  return ::listen(fd.get(), 1) == 0;
}

std::optional<std::uint16_t> free_port(const Random& random, const std::function<bool(std::uint16_t)>& bind) {
  for (int i = 0; i < 200; ++i) {
    unsigned char b[2];
    random(b, 2);
    auto r = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    auto port = static_cast<std::uint16_t>(20000 + r % 20000);
    if (bind(port)) return port;
  }
  return std::nullopt;
}

}  // namespace kyv_apps::templates::generate
