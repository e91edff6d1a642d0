#include "kyv/remote.h"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv::ssh {

using kyv_core::error::Error;

namespace {

constexpr long kCallSeconds = 300;
constexpr std::size_t kAnswerLimit = 64u << 20;

std::optional<std::string> nonblank_env(const Getenv& getenv, const std::string& name) {
  auto v = getenv(name);
  if (!v || !kyv_core::text::is_utf8(*v) || kyv_core::text::trim(*v).empty()) return std::nullopt;
  return v;
}

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * n > kAnswerLimit) return 0;
  body->append(data, size * n);
  return size * n;
}

// The host of "scheme://[userinfo@]host[:port]/...", brackets removed.
std::string host_of(const std::string& url) {
  auto start = url.find("://");
  std::string rest = start == std::string::npos ? url : url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

bool url_is_loopback(const std::string& url) {
  std::string host = kyv_core::text::to_lower_ascii(host_of(url));
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

RemoteArgs RemoteArgs::or_env(const Getenv& getenv) const {
  RemoteArgs out = *this;
  if (!out.url) out.url = nonblank_env(getenv, "KYV_URL");
  return out;
}

Remote RemoteArgs::remote(const Getenv& getenv) const {
  std::string base = url.value_or("");
  while (base.ends_with("/")) base.pop_back();
  if (token_file) {
    std::ifstream in(*token_file, std::ios::binary);
    if (!in) {
      throw Error::invalid(fmt::format("--token-file {}: {}", *token_file,
                                       kyv_core::error::IoError::from_errno(errno).text));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return Remote{base, std::string(kyv_core::text::trim(ss.str()))};
  }
  auto token = getenv("KYV_TOKEN");
  if (!token || !kyv_core::text::is_utf8(*token) || kyv_core::text::trim(*token).empty()) {
    throw Error::invalid("a URL needs an API token: set KYV_TOKEN or pass --token-file");
  }
  return Remote{base, std::string(kyv_core::text::trim(*token))};
}

nlohmann::json Remote::call_tool(const std::string& org, const std::string& tool,
                                 const nlohmann::json& arguments) const {
  std::string lower = kyv_core::text::to_lower_ascii(url);
  bool https = lower.starts_with("https://");
  if (!https && !lower.starts_with("http://")) {
    throw Error::invalid(fmt::format("KYV_URL {}: http:// or https:// only", kyv_core::text::quote(url)));
  }
  // A bearer token in clear text is only safe on this machine.
  if (!https && !url_is_loopback(url)) {
    throw Error::invalid(fmt::format(
        "KYV_URL {}: the API token is sent only over https:// (or plain http:// to loopback)",
        kyv_core::text::quote(url)));
  }
  std::string target = fmt::format("{}/orgs/{}/api/v1/tools/{}", url, kyv_core::client::encode_query(org),
                                   kyv_core::client::encode_query(tool));
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw Error::protocol(fmt::format("{}: cannot create an HTTP client", target));
  std::string payload = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kyv_core::client::kUserAgent);
  // Never follow a redirect: it would carry the token elsewhere.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kCallSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    throw Error(kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other,
                                                 fmt::format("kyv serve at {}: {}", url, why)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_object() && answer.contains("error")) {
    const auto& err = answer["error"];
    if (err.is_object()) {
      std::string code = err.value("code", "");
      std::string message = err.contains("message") && err["message"].is_string()
                                ? err["message"].get<std::string>()
                                : err.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      throw Error(kyv_core::error::Remote{code, message, err.value("data", nlohmann::json())});
    }
    if (err.is_string()) throw Error(kyv_core::error::Remote{"", err.get<std::string>(), nullptr});
  }
  if (status < 200 || status >= 300) {
    throw Error::protocol(fmt::format("kyv serve at {}: HTTP {}: {}", url, status,
                                      kyv_core::text::lossy_prefix(body, 200)));
  }
  if (answer.is_discarded()) {
    throw Error::protocol(fmt::format("kyv serve at {}: the answer is not JSON", url));
  }
  if (!answer.is_object() || !answer.contains("result")) {
    throw Error::protocol(fmt::format("kyv serve at {}: the answer has no result", url));
  }
  return answer["result"];
}

}  // namespace kyv::ssh
