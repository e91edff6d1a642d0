/*
 * Builds the JSON envelopes that answer requests, and holds helpers for ETags, hashes, timestamps
 * and ids. Sync, async and error answers all start from one base object, get their own fields and
 * go through json_response, which sets the HTTP status, content type and body. The functions share
 * no state, so they can be called in any order.
 */
#include "envelope.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace incusd_sim {

namespace {

// Sets every field to a neutral value, so clients find the same keys in each kind of answer.
Json base(const char* type) {
  return Json{{"type", type}, {"status", ""}, {"status_code", 0}, {"operation", ""},
              {"error_code", 0}, {"error", ""}, {"metadata", nullptr}};
}

// Bytes that are not valid UTF-8 become the replacement character; with the default handler dump()
// would throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Response json_response(int status, const Json& body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = dump(body) + "\n";
  return r;
}

}  // namespace

// `status` is the HTTP status only: created_response answers 201 while the envelope still says
// 200.
Response sync_response(Json metadata, int status) {
  Json j = base("sync");
  j["status"] = "Success";
  j["status_code"] = 200;
  j["metadata"] = std::move(metadata);
  return json_response(status, j);
}

Response created_response(const std::string& location) {
  Response r = sync_response(Json::object(), 201);
  r.headers.emplace_back("Location", location);
  return r;
}

Response async_response(const Json& operation) {
  Json j = base("async");
  std::string path = "/1.0/operations/" + operation.value("id", std::string());
  j["status"] = "Operation created";
  j["status_code"] = 100;
  j["operation"] = path;
  j["metadata"] = operation;
  // HTTP says 202 while the envelope says 100, the code of an operation just created.
  Response r = json_response(202, j);
  r.headers.emplace_back("Location", path);
  return r;
}

Response error_response(int status, const std::string& message) {
  Json j = base("error");
  j["error_code"] = status;
  j["error"] = message;
  return json_response(status, j);
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  // Two digits per byte keep leading zeros, 0x0a giving "0a", so the result is always 64
  // characters.
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

std::string etag_of(const Json& fields) { return fmt::format("\"{}\"", sha256_hex(dump(fields))); }

void check_if_match(const Request& req, const std::string& etag) {
  auto match = req.header("If-Match");
  if (!match) return;
  auto strip = [](std::string_view s) {
    s = kyv_core::text::trim(s);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
  };
  // A missing header, or one with nothing but blanks and quotes, sets no condition.
  if (strip(*match).empty()) return;
  // Both sides lose their quotes, so a client may send the tag with or without them.
  if (strip(*match) != strip(etag)) throw HttpError{412, "ETag doesn't match"};
}

std::string now_rfc3339() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // The part below one second, from the same clock reading as `secs`. It is padded to nine digits:
  // 5000000 ns prints as ".005000000Z".
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
            1000000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:09d}Z", buf, ns);
}

std::string random_uuid() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Sets the version 4 and variant bits of RFC 4122 and keeps the others random: 0xab becomes 0x4b
  // here, and 0xff becomes 0xbf below.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h;
  for (unsigned char c : b) h += fmt::format("{:02x}", c);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

}  // namespace incusd_sim
