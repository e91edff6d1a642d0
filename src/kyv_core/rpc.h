// Library mode: one JSON value per line on standard input and output.
// This module holds the line protocol (reading requests, writing replies and
// events in the canonical form), the error object every failure becomes, the
// program's base64 codec and the serve loop with its method table.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/rpc/exec_session.h"

namespace kyv_core::rpc {

inline constexpr const char* kVersion = "1.8.0";
inline constexpr int kProtocol = 1;

// Standard alphabet, padded, no line breaks.
std::string b64_encode(std::string_view bytes);
// Skips line feeds, carriage returns and spaces; the first "=" ends the
// input; leftover bits are dropped. Any other character throws Invalid
// "invalid base64".
std::string b64_decode(std::string_view text);

// The error object {code, message, data}; data is left out when null.
nlohmann::json error_json(const error::Error& e);

// The canonical compact encoding: members in ascending byte order of their
// keys, floats in the shortest form that reads back exactly (30.0, 1e16,
// 1e-7), strings escaped as JSON requires and otherwise UTF-8 unchanged.
std::string encode(const nlohmann::json& value);

// The hello object, also the result of `version`.
nlohmann::json hello();

// One request line. `id` is kept as the encoded text that every reply and
// event of the request carries (an integer stays an integer, a float stays a
// float), beside the value itself.
struct Request {
  std::string id = "null";
  nlohmann::json id_value;
  std::string method;
  nlohmann::json params;  // null when absent
  // sandbox.exec: the slot the reader registered for it.
  std::shared_ptr<ExecSlot> exec_slot;
  // What the method's result keeps held (collected output counted in the
  // server's allowance) until its reply has been written.
  mutable std::shared_ptr<void> held;
};

// The outcome of reading one input line.
struct LineResult {
  enum class Kind { Blank, Request, Unreadable } kind = Kind::Blank;
  Request request;       // when Request
  std::string fault;     // when Unreadable: the reader's description
};

// Reads one line (without its line feed; a final carriage return is
// removed here).
LineResult read_line(std::string_view line);

// The reply lines, without their line feed.
std::string reply_line(const std::string& id, const nlohmann::json& result);
std::string error_line(const std::string& id, const nlohmann::json& error_object);
std::string event_line(const std::string& id, std::string_view name, const nlohmann::json& data);

class Server;
using Handler = std::function<nlohmann::json(Server&, const Request&)>;

// The methods by name.
class Methods {
 public:
  void add(std::string name, Handler h);
  const Handler* find(std::string_view name) const;
  // Every method of library mode.
  static Methods standard();

 private:
  std::map<std::string, Handler, std::less<>> table_;
};

// The state all requests of one server share, held by shared_ptr; every
// running request keeps a reference until it has written its reply.
// Bounds on what one request may make the server hold.
struct Limits {
  // One input line; a longer one is answered as invalid and skipped.
  std::size_t max_line = std::size_t{64} << 20;
  // Standard output and error of every collected exec held at once, the
  // one allowance of the whole server: a new collected exec is refused while
  // it is used up.
  std::size_t max_collected = std::size_t{256} << 20;
};

class Server {
 public:
  Server(client::Client client, int out_fd, Methods methods, Limits limits = {});

  // One value as one line, whole and flushed under the writer's mutex.
  // A failed write is ignored.
  void send(const nlohmann::json& value);
  void send_line(std::string line);
  void event(const std::string& id, std::string_view name, const nlohmann::json& data);
  // The client for one request: bound to `project` when given.
  client::Client client(const std::optional<std::string>& project) const;

  // Finds the method and runs it; unknown names throw Protocol.
  nlohmann::json dispatch(const Request& request);
  static void handle(std::shared_ptr<Server> server, Request request);

  const Limits& limits() const { return limits_; }

  // --- the exec table ---
  // A waiting slot under the key of the id, replacing any entry there.
  std::shared_ptr<ExecSlot> register_exec(const nlohmann::json& id);
  // Drops whatever is under the key.
  void remove_exec(const std::string& key);
  // The slot under the key, if any.
  std::shared_ptr<ExecSlot> find_exec(const std::string& key);
  // Puts the slot under the key, replacing any entry there.
  void put_exec(const std::string& key, std::shared_ptr<ExecSlot> slot);
  // sandbox.exec: runs the command to its end; output events meanwhile when
  // streamed.
  nlohmann::json exec(const Request& request);
  // One control for the exec named by `exec` (any JSON value, by its key):
  // queued while it waits, applied while it runs, not_found otherwise.
  nlohmann::json control(const nlohmann::json& exec, const Queued& op);

 private:
  client::Client client_;
  int out_fd_;
  Methods methods_;
  Limits limits_;
  std::shared_ptr<exec::OutputBudget> collected_;  // shared with the results that hold some
  std::mutex out_mu_;
  std::mutex exec_mu_;  // the exec lock: guards execs_ alone
  std::unordered_map<std::string, std::shared_ptr<ExecSlot>> execs_;
};

// Writes the hello line, then answers requests read from in_fd until end of
// input, then waits for every request thread. A read failure throws Io
// without waiting for the requests still running.
void serve(int in_fd, int out_fd, client::Client client, Methods methods = Methods::standard(),
           Limits limits = {});

}  // namespace kyv_core::rpc
