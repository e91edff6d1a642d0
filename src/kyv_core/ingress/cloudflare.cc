#include "kyv_core/ingress/cloudflare.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/text.h"

namespace kyv_core::ingress::cloudflare {

namespace {

using error::Error;
using nlohmann::json;

// Strict base64: the standard alphabet with canonical padding, or the
// URL-safe alphabet without any. Nothing when the text is neither.
std::optional<std::string> decode_b64(std::string_view in, bool url_safe) {
  return text::base64_decode(in, url_safe, !url_safe);
}

Error failed(std::string_view method, std::string_view path, std::string message) {
  return Error(error::OperationFailed{fmt::format("cloudflare {} {}", method, path), std::move(message)});
}

std::string provider_errors(const json& doc) {
  if (!doc.is_object()) return {};
  auto it = doc.find("errors");
  if (it == doc.end() || !it->is_array()) return {};
  std::string out;
  for (const auto& e : *it) {
    std::string msg = "?";
    json code = nullptr;
    if (e.is_object()) {
      if (auto m = e.find("message"); m != e.end() && m->is_string()) msg = m->get<std::string>();
      if (auto c = e.find("code"); c != e.end()) code = *c;
    }
    if (!out.empty()) out += "; ";
    out += fmt::format("{} ({})", msg, code.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return out;
}

net::HttpOptions fixed(net::HttpOptions o) {
  o.timeout = std::chrono::seconds(20);
  o.user_agent = "kyv/1.8.0";
  return o;
}

}  // namespace

Api::Api(std::string_view base, std::string_view token, net::HttpOptions options)
    : base_(base), token_(text::trim(token)), agent_(fixed(std::move(options))) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

json Api::call(std::string_view method, std::string_view path, const std::optional<json>& body) {
  std::string text;
  if (body) {
    try {
      text = body->dump();
    } catch (const json::exception& e) {
      throw Error(error::JsonError{e.what(), std::nullopt, std::nullopt});
    }
  }
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.body_cap = kBodyCap;
  req.headers.emplace_back("Authorization", fmt::format("Bearer {}", token_));
  if (method == "PUT" || method == "POST") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(text);
  } else if (method != "GET" && method != "DELETE") {
    throw failed(method, path, "bad request");
  }
  auto reply = agent_.send(req);
  if (!reply) throw failed(method, path, reply.error().message);
  if (reply->body_error) throw failed(method, path, fmt::format("HTTP {}: {}", reply->status, *reply->body_error));
  if (!text::is_utf8(reply->body)) {
    throw failed(method, path, fmt::format("HTTP {}: the body is not UTF-8", reply->status));
  }
  json doc;
  try {
    doc = json_parse::parse(reply->body);
  } catch (const json::exception& e) {
    throw failed(method, path,
                 fmt::format("HTTP {}: not JSON ({})", reply->status, error::JsonError::from_parse_error(e).message()));
  }
  if (doc.is_object()) {
    auto ok = doc.find("success");
    if (ok != doc.end() && ok->is_boolean() && ok->get<bool>()) {
      auto r = doc.find("result");
      return r == doc.end() ? json(nullptr) : *r;
    }
  }
  throw failed(method, path, fmt::format("HTTP {}: {}", reply->status, provider_errors(doc)));
}

std::vector<json> Api::records(std::string_view zone, std::string_view query) {
  json r = call("GET", fmt::format("/zones/{}/dns_records?per_page=100&{}", seg(zone), query), std::nullopt);
  std::vector<json> out;
  if (r.is_array()) out.assign(r.begin(), r.end());
  return out;
}

std::optional<std::string> Api::zone_for(std::string_view host) {
  while (host.starts_with("*.")) host.remove_prefix(2);
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    auto dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t first = 0; first + 2 <= labels.size(); ++first) {
    std::string candidate = fmt::format("{}", fmt::join(labels.begin() + static_cast<std::ptrdiff_t>(first),
                                                        labels.end(), "."));
    json r = call("GET", fmt::format("/zones?name={}", seg(candidate)), std::nullopt);
    if (r.is_array() && !r.empty() && r[0].is_object()) {
      auto id = r[0].find("id");
      if (id != r[0].end() && id->is_string()) return id->get<std::string>();
    }
  }
  return std::nullopt;
}

void Api::put_ingress(std::string_view account, std::string_view tunnel, const std::vector<std::string>& hosts,
                      std::string_view service) {
  json rules = json::array();
  for (const auto& h : hosts) {
    rules.push_back({{"hostname", h}, {"service", std::string(service)}, {"originRequest", json::object()}});
  }
  rules.push_back({{"service", "http_status:404"}});
  call("PUT", fmt::format("/accounts/{}/cfd_tunnel/{}/configurations", seg(account), seg(tunnel)),
       json{{"config", {{"ingress", std::move(rules)}}}});
}

Token parse_token(std::string_view raw) {
  std::string_view t = text::trim(raw);
  auto bytes = decode_b64(t, false);
  if (!bytes) bytes = decode_b64(t, true);
  if (!bytes) throw Error::invalid("the tunnel token is not base64");
  auto not_token = [] { return Error::invalid("the tunnel token is not a Cloudflare tunnel token"); };
  json doc;
  try {
    doc = json_parse::parse(*bytes);
  } catch (const json::exception&) {
    throw not_token();
  }
  if (!doc.is_object()) throw not_token();
  auto a = doc.find("a");
  auto tun = doc.find("t");
  if (a == doc.end() || tun == doc.end() || !a->is_string() || !tun->is_string()) throw not_token();
  return {a->get<std::string>(), tun->get<std::string>()};
}

std::string seg(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace kyv_core::ingress::cloudflare
