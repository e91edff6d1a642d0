#include "kyv_server/history.h"

#include <charconv>

#include <fmt/format.h>

#include "kyv_core/stack/controller/event.h"
#include "kyv_core/text.h"
#include "kyv_server/audit.h"
#include "kyv_server/audit/fields.h"

namespace kyv_server::history {

namespace text = kyv_core::text;
using audit::clip;

namespace {

template <class T>
std::optional<T> number(std::string_view s, bool allow_minus) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-' && allow_minus) {
    neg = true;
    s.remove_prefix(1);
  }
  if (s.empty() || !(s[0] >= '0' && s[0] <= '9')) return std::nullopt;
  if (neg) {
    std::string with_sign = "-" + std::string(s);
    T v{};
    auto [p, ec] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), v);
    if (ec != std::errc() || p != with_sign.data() + with_sign.size()) return std::nullopt;
    return v;
  }
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::optional<std::int64_t> field(std::string_view s, std::size_t from, std::size_t to) {
  if (to > s.size() || !boundary(s, from) || !boundary(s, to)) return std::nullopt;
  const auto piece = s.substr(from, to - from);
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return number<std::int64_t>(piece, false);
}

bool secret_key(std::string_view key) {
  const std::string k = text::to_lower_ascii(key);
  if (k == "env" || k == "environment" || k == "user.kyv.create-token" || k == "user.vendor-data" ||
      k == "user.user-data") {
    return true;
  }
  if (k.starts_with("environment.") || k.starts_with("cloud-init.")) return true;
  for (const char* word : {"secret", "password", "token", "passphrase", "private"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- query

HistoryQuery HistoryQuery::from_json(const Json& j) {
  const audit::fields::Reader r(j, {"org", "platform", "object", "exact", "kind", "source", "actor", "since",
                                    "until", "before", "limit", "ascending", "correlate"},
                                "struct HistoryQuery", false);
  HistoryQuery q;
  q.org = r.text("org");
  q.platform = r.flag("platform");
  q.object = r.text("object");
  q.exact = r.flag("exact");
  q.kind = r.text("kind");
  q.source = r.text("source");
  q.actor = r.text("actor");
  q.since = r.i64("since");
  q.until = r.i64("until");
  q.before = r.text("before");
  q.limit = r.u64("limit");
  q.ascending = r.flag("ascending");
  q.correlate = r.flag("correlate");
  return q;
}

bool HistoryQuery::wants(std::string_view name) const {
  if (!source || text::trim(*source).empty()) return true;
  std::string_view rest = *source;
  for (;;) {
    const auto comma = rest.find(',');
    if (text::trim(rest.substr(0, comma)) == name) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// ---------------------------------------------------------------- items

std::uint8_t source_rank(std::string_view source) {
  if (source == "audit") return 3;
  if (source == "controller") return 2;
  if (source == "incus") return 1;
  return 0;
}

Item Item::from_record(const Record& r) {
  Item i;
  i.source = r.source;
  i.id = r.id;
  i.time = r.time;
  i.org = r.org;
  i.kind = r.kind;
  i.object_type = r.object_type;
  i.object = r.object;
  i.actor = r.actor;
  i.level = r.level;
  i.message = r.message;
  i.details = r.details;
  return i;
}

Item Item::from_audit(const audit::Entry& e) {
  Item i;
  i.source = "audit";
  i.id = e.id;
  i.time = e.time;
  i.org = e.org;
  i.kind = e.action;
  i.object = e.target;
  i.actor = e.token_name ? fmt::format("{} (token {})", e.actor, *e.token_name) : e.actor;
  i.level = e.outcome;
  i.details = e.details.is_object() ? e.details : Json::object();
  i.details["surface"] = e.surface;
  i.details["actor_kind"] = e.actor_kind;
  if (e.ip) i.details["ip"] = *e.ip;
  if (e.request_id) i.details["request_id"] = *e.request_id;
  return i;
}

std::string Item::cursor() const { return fmt::format("{}.{}.{}", time, source_rank(source), id); }

nlohmann::ordered_json Item::to_json() const {
  auto opt = [](const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["source"] = source;
  j["id"] = id;
  j["time"] = time;
  j["org"] = opt(org);
  j["kind"] = kind;
  j["object_type"] = opt(object_type);
  j["object"] = opt(object);
  j["actor"] = opt(actor);
  j["level"] = opt(level);
  j["message"] = opt(message);
  j["details"] = details;
  if (inferred) j["inferred"] = *inferred;
  return j;
}

nlohmann::ordered_json Page::to_json() const {
  nlohmann::ordered_json j;
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& i : items) j["items"].push_back(i.to_json());
  j["next"] = next ? nlohmann::ordered_json(*next) : nlohmann::ordered_json(nullptr);
  return j;
}

std::optional<std::tuple<std::int64_t, std::uint8_t, std::int64_t>> parse_cursor(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos || parts.size() == 3) break;
    s.remove_prefix(dot + 1);
  }
  if (parts.size() < 3) return std::nullopt;
  // Pieces after the third are ignored: cut the third at its own dot.
  std::string_view third = parts[2];
  third = third.substr(0, third.find('.'));
  const auto t = number<std::int64_t>(parts[0], true);
  const auto r = number<std::uint8_t>(parts[1], false);
  const auto id = number<std::int64_t>(third, true);
  if (!t || !r || !id) return std::nullopt;
  return std::make_tuple(*t, *r, *id);
}

// ---------------------------------------------------------------- sources

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return text::lossy_utf8(out);
}

std::string like_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

Source parse_source(std::string_view url) {
  Source src;
  const auto q = url.find('?');
  std::string_view path = url.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
  while (!query.empty() || q != std::string_view::npos) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (piece.starts_with("project=")) {
      src.project = percent_decode(piece.substr(8));
      break;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  while (path.starts_with("/1.0/")) path.remove_prefix(5);
  std::vector<std::string> seg;
  for (;;) {
    const auto slash = path.find('/');
    seg.push_back(percent_decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  const std::size_t n = seg.size();
  auto is = [&](std::size_t i, std::string_view v) { return i < n && seg[i] == v; };
  std::string type;
  std::optional<std::string> name;
  if (n >= 4 && is(0, "instances") && is(2, "snapshots")) {
    type = "instance-snapshot";
    name = seg[1] + "/" + seg[3];
  } else if (n >= 2 && is(0, "instances")) {
    type = "instance";
    name = seg[1];
  } else if (n >= 3 && is(0, "images") && is(1, "aliases")) {
    type = "image-alias";
    name = seg[2];
  } else if (n >= 2 && is(0, "images")) {
    type = "image";
    name = seg[1];
  } else if (n >= 7 && is(0, "storage-pools") && is(2, "volumes") && is(5, "snapshots")) {
    type = "storage-volume-snapshot";
    name = seg[1] + "/" + seg[4] + "/" + seg[6];
  } else if (n >= 5 && is(0, "storage-pools") && is(2, "volumes")) {
    type = "storage-volume";
    name = seg[4];
  } else if (n >= 2 && is(0, "storage-pools")) {
    type = "storage-pool";
    name = seg[1];
  } else if (n >= 2 && (is(0, "networks") || is(0, "network-zones") || is(0, "network-acls") ||
                        is(0, "profiles") || is(0, "projects"))) {
    type = seg[0] == "networks"        ? "network"
           : seg[0] == "network-zones" ? "network-zone"
           : seg[0] == "network-acls"  ? "network-acl"
           : seg[0] == "profiles"      ? "profile"
                                       : "project";
    name = seg[1];
  } else {
    type = seg[0];
    if (type.ends_with('s')) type.pop_back();
    if (n >= 2) name = seg[1];
  }
  if (!type.empty()) src.object_type = type;
  if (name && !name->empty()) src.object = *name;
  return src;
}

// ---------------------------------------------------------------- times

std::optional<std::int64_t> rfc3339_ms(std::string_view in) {
  const std::string_view s = text::trim(in);
  if (s.size() < 20) return std::nullopt;
  const auto year = field(s, 0, 4), month = field(s, 5, 7), day = field(s, 8, 10);
  const auto hour = field(s, 11, 13), minute = field(s, 14, 16), second = field(s, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!boundary(s, 19)) return std::nullopt;
  std::size_t i = 19;
  std::int64_t ms = 0;
  if (s[i] == '.') {
    ++i;
    std::string frac;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') frac += s[i++];
    while (frac.size() < 3) frac += '0';
    ms = (frac[0] - '0') * 100 + (frac[1] - '0') * 10 + (frac[2] - '0');
  }
  const std::string_view zone = s.substr(i);
  std::int64_t offset = 0;
  if (zone.empty() || zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6) {
    const auto oh = field(zone, 1, 3), om = field(zone, 4, 6);
    if (!oh || !om || !boundary(zone, 1)) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(*year, *month, *day);
  return (days * 86400 + *hour * 3600 + *minute * 60 + *second - offset) * 1000 + ms;
}

std::string fmt_ms(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
}

// ---------------------------------------------------------------- records

Json scrub(const Json& v, int depth) {
  if (v.is_null() || v.is_boolean() || v.is_number()) return v;
  if (v.is_string()) return clip(v.get_ref<const std::string&>(), 256);
  if (depth > 3 && (v.is_array() || v.is_object())) return "\u2026";
  if (v.is_array()) {
    Json out = Json::array();
    std::size_t n = 0;
    for (const auto& e : v) {
      if (n++ == 32) break;
      out.push_back(scrub(e, depth + 1));
    }
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    std::size_t n = 0;
    for (const auto& [k, e] : v.items()) {
      if (secret_key(k)) continue;
      if (n++ == 64) break;
      if (e.is_array() && (k == "argv" || k == "args" || k == "command")) {
        Json program = nullptr;
        if (!e.empty() && e[0].is_string()) {
          const std::string& first = e[0].get_ref<const std::string&>();
          const auto slash = first.rfind('/');
          program = clip(slash == std::string::npos ? first : first.substr(slash + 1), 64);
        }
        out[k] = Json{{"program", program}, {"args", e.empty() ? 0 : e.size() - 1}};
      } else {
        out[k] = scrub(e, depth + 1);
      }
    }
    return out;
  }
  return nullptr;
}

NewRecord marker(std::string_view kind, std::string_view message, Json details) {
  NewRecord r;
  r.source = "marker";
  r.kind = std::string(kind);
  r.actor = "kyv";
  r.level = "info";
  r.message = std::string(message);
  r.details = std::move(details);
  r.time = 0;
  return r;
}

std::optional<NewRecord> from_event(const kyv_core::stack::controller::Event& e) {
  if (e.level == "log") return std::nullopt;
  std::string org = "default";
  std::string name = e.stack;
  if (const auto slash = e.stack.find('/'); slash != std::string::npos) {
    org = e.stack.substr(0, slash);
    name = e.stack.substr(slash + 1);
  }
  NewRecord r;
  r.source = "controller";
  r.kind = e.kind.value_or("event");
  r.org = org;
  r.object_type = e.kind && e.kind->starts_with("volume.") ? "volume" : "stack";
  r.object = name;
  r.objects.push_back(name);
  if (!e.service.empty()) r.objects.push_back(e.service);
  if (e.instance) r.objects.push_back(*e.instance);
  r.actor = "kyv";
  r.level = e.level;
  r.message = e.message;
  r.details = Json{{"seq", e.seq}, {"service", e.service}, {"instance", e.instance ? Json(*e.instance) : Json(nullptr)}};
  r.time = static_cast<std::int64_t>(e.at);
  return r;
}

}  // namespace kyv_server::history
