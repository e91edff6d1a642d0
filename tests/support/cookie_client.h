// curl with a cookie jar of its own against a loopback listener: the
// requests of one signed-in browser, without the browser. Calls other than
// GET carry X-Kyv-Csrf, as the web client's do; bodies go through a file,
// so a large or deeply nested one is not limited by an argument's length.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv_test {

class CookieClient {
 public:
  struct Reply {
    int status = 0;       // 0 when no answer came
    std::string head;     // the header blocks as received
    std::string text;     // the body as received
    nlohmann::json body;  // the body read as JSON; discarded when it is not
  };

  // `dir` (made when missing) holds the jar and the files of an exchange.
  CookieClient(int port, std::filesystem::path dir);

  // A JSON body (none when null), as its text would be sent.
  Reply call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
             std::vector<std::string> headers = {}) const;
  // A body sent byte for byte as application/json (none when empty), so a
  // test can send what no JSON value dumps to.
  Reply send(const std::string& method, const std::string& path, const std::string& text,
             std::vector<std::string> headers = {}) const;

  // The value of the jar's cookie of that name, or "".
  std::string cookie(std::string_view name) const;

 private:
  int port_;
  std::filesystem::path dir_;
};

}  // namespace kyv_test
