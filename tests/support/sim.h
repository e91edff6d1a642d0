// kyv_test::Sim: the simulated incusd (tools/incusd-sim) for tests.
//
//   kyv_test::Sim sim;                        // starts it on a socket in a TempDir, waits until it answers
//   client.socket = sim.socket();             // point the code under test at it
//   sim.add_instance("web");                  // seed state directly (no operation)
//   sim.add_fault({{"kind","error"},{"path","/1.0/instances/web"},{"status",500},{"message","boom"}});
//   auto log = sim.log();                     // every API request: method, path (with query), if_match, body, headers
//   sim.clear_log();
//
// The simulator is killed when the object goes. Requests under /sim/ (what
// these helpers send) are neither logged nor subject to faults. The fault
// kinds and the control routes are described in tools/incusd-sim/README.md.
// This harness speaks raw HTTP over the socket and does not use the kyv client.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.h"

namespace kyv_test {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // the head ended and the announced body arrived

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON; throws nlohmann::json::parse_error when it is not.
  nlohmann::json json() const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 exchange over a unix socket: the request with
// "Connection: close" and a Content-Length, the answer read to the close
// (a chunked answer is decoded).
HttpResponse http_unix(const std::filesystem::path& socket, std::string_view method, std::string_view target,
                       std::string_view body = {}, const HttpHeaders& headers = {});

class Sim {
 public:
  // The socket is DIR/incusd.sock, or DIR/socket_name (e.g. "unix.socket"
  // for tests of INCUS_DIR), in a fresh temporary DIR.
  Sim();
  explicit Sim(const std::string& socket_name);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& state_dir() const { return state_; }
  // Where an instance's files live on the host.
  std::filesystem::path rootfs(const std::string& name, const std::string& project = "default") const;

  // A raw request to the simulator.
  HttpResponse request(std::string_view method, std::string_view target, std::string_view body = {},
                       const HttpHeaders& headers = {}) const;
  // The "metadata" of a JSON answer; fails the test unless the status is below 400.
  nlohmann::json get(std::string_view target) const;
  // Waits for an operation ("/1.0/operations/ID") to end; gives its final record.
  nlohmann::json wait(const std::string& operation) const;

  // --- test control (/sim/ routes) ---
  void add_fault(const nlohmann::json& fault) const;
  void clear_faults() const;
  nlohmann::json log() const;  // array of {method, path, if_match, body, headers}
  // The log entries with that method (empty: any) whose path (with query)
  // starts with `prefix`.
  std::vector<nlohmann::json> requests(std::string_view method, std::string_view prefix = "") const;
  void clear_log() const;
  // Sets environment.server_version (nullopt: leave; "": omit it) and/or api_extensions.
  void set_server(std::optional<std::string> version,
                  std::optional<std::vector<std::string>> api_extensions = std::nullopt) const;
  // Adds an image to the store; gives its fingerprint.
  std::string add_image(const std::vector<std::string>& aliases, const std::string& type = "container",
                        const nlohmann::json& properties = nlohmann::json::object()) const;
  // Puts an instance in place at once. `extra` may carry config, devices,
  // profiles, description, image (an alias or fingerprint).
  void add_instance(const std::string& name, const std::string& project = "default",
                    const std::string& status = "Stopped", const std::string& type = "container",
                    const nlohmann::json& extra = nlohmann::json::object()) const;
  void append_console(const std::string& name, std::string_view bytes, const std::string& project = "default") const;
  // Creates a project through the API (POST /1.0/projects; it shows in the log).
  void create_project(const std::string& name, const nlohmann::json& config = nlohmann::json::object()) const;
  // Ends a running operation (e.g. one held by an "op_hang" fault): 200, 400 or 401.
  void finish_operation(const std::string& operation, int status_code, const std::string& err = "") const;
  // Publishes an arbitrary event ({"type":..., "project":..., "metadata":...}).
  void publish_event(const nlohmann::json& event) const;

 private:
  nlohmann::json control(std::string_view method, std::string_view target, const nlohmann::json& body) const;

  TempDir dir_;
  std::filesystem::path socket_;
  std::filesystem::path state_;
  pid_t pid_ = -1;
};

// A shell command for a guest: a TCP connect to host:port that prints
// "open", "refused" or "timeout" (1.5 s).
std::string probe(const std::string& host, int port);

}  // namespace kyv_test
