#include "support/cookie_client.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kyv_core/process.h"

namespace kyv_test {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

CookieClient::CookieClient(int port, fs::path dir) : port_(port), dir_(std::move(dir)) {
  fs::create_directories(dir_);
}

CookieClient::Reply CookieClient::call(const std::string& method, const std::string& path, const nlohmann::json& body,
                                       std::vector<std::string> headers) const {
  return send(method, path, body.is_null() ? std::string() : body.dump(), std::move(headers));
}

CookieClient::Reply CookieClient::send(const std::string& method, const std::string& path, const std::string& text,
                                       std::vector<std::string> headers) const {
  const fs::path jar = dir_ / "jar", head = dir_ / "head", answer = dir_ / "answer", request = dir_ / "request";
  fs::remove(head);
  fs::remove(answer);
  std::vector<std::string> argv{"curl", "-s",         "-D", head.string(), "-o", answer.string(), "-w",
                                "%{http_code}", "-b", jar.string(), "-c", jar.string(), "-X", method};
  if (method != "GET") headers.push_back("X-Kyv-Csrf: 1");
  if (!text.empty()) {
    headers.push_back("Content-Type: application/json");
    std::ofstream(request, std::ios::binary) << text;
    argv.insert(argv.end(), {"--data-binary", "@" + request.string()});
  }
  for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
  argv.push_back(fmt::format("http://127.0.0.1:{}{}", port_, path));
  Reply r;
  if (auto done = kyv_core::process::run_collected(argv)) r.status = std::atoi(done->out.c_str());
  r.head = read_all(head);
  r.text = read_all(answer);
  r.body = nlohmann::json::parse(r.text, nullptr, false);
  return r;
}

std::string CookieClient::cookie(std::string_view name) const {
  std::ifstream in(dir_ / "jar");
  const std::string field = fmt::format("\t{}\t", name);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find(field);
    if (at != std::string::npos) return line.substr(at + field.size());
  }
  return "";
}

}  // namespace kyv_test
