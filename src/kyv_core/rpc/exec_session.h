// Commands run through library mode: the params of `sandbox.exec` and of
// its four controls, the control operations, and the slot one execution
// keeps in the server's exec table while it waits to start and runs.
//
// Every slot orders its own controls with a mutex of its own; the table's
// lock is held only to find, add or drop a slot. Nothing here waits for a
// command's input to drain: a write that finds the input full fails at once,
// and signals and resizes never queue behind input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/exec.h"
#include "kyv_core/record.h"
#include "kyv_core/spec/exec_defaults.h"

namespace kyv_core::rpc {

// The key under which an exec is found: a string id's own text, the
// canonical compact JSON of any other id.
std::string exec_key(const nlohmann::json& id);

// `stdin` of sandbox.exec: a text ("null", "piped") or {"data": base64}.
struct StdinParam {
  std::optional<std::string> text;  // the text form
  std::string data;                 // the data form's base64, when no text
  bool operator==(const StdinParam&) const = default;
};

struct ExecParams {
  std::string name;
  std::vector<std::string> argv;
  spec::ExecDefaults defaults;
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  std::map<std::string, std::string> env;
  std::optional<bool> login;
  bool tty = false;
  std::optional<std::uint16_t> width;
  std::optional<std::uint16_t> height;
  std::optional<std::string> timeout;
  std::optional<StdinParam> stdin;
  bool stream = false;
  std::optional<std::string> project;
  static const record::Table<ExecParams>& table();
};

// Any JSON value, held as it was sent.
struct AnyValue {
  static nlohmann::json read(const record::Node& n, record::Reader& r);
  static record::Node write(const nlohmann::json& v);
  static record::Json schema(record::Schema& s);
};

struct ExecRef {
  nlohmann::json exec;
  static const record::Table<ExecRef>& table();
};

struct ExecWriteParams {
  nlohmann::json exec;
  std::string data;  // base64
  static const record::Table<ExecWriteParams>& table();
};

struct ExecSignalParams {
  nlohmann::json exec;
  std::int32_t signal = 0;
  static const record::Table<ExecSignalParams>& table();
};

struct ExecResizeParams {
  nlohmann::json exec;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  static const record::Table<ExecResizeParams>& table();
};

// One control operation.
struct Queued {
  enum class Op { Write, CloseStdin, Signal, Resize };
  Op op = Op::Write;
  std::string bytes;        // Write
  std::int32_t signal = 0;  // Signal
  std::uint16_t width = 0;  // Resize
  std::uint16_t height = 0;

  static Queued write(std::string b) { return {Op::Write, std::move(b), 0, 0, 0}; }
  static Queued close_stdin() { return {Op::CloseStdin, {}, 0, 0, 0}; }
  static Queued signal_op(std::int32_t s) { return {Op::Signal, {}, s, 0, 0}; }
  static Queued resize(std::uint16_t w, std::uint16_t h) { return {Op::Resize, {}, 0, w, h}; }
  bool feeds_input() const { return op == Op::Write || op == Op::CloseStdin; }
};

// How many writes may wait for a command, queued before it starts or
// undelivered in its input channel.
inline constexpr std::size_t kInputDepth = 16;

// Applies one operation to a running command; never waits for its input to
// drain: a write or end of input that finds the input full fails with
// Invalid "stdin is full ...".
void apply_op(exec::ExecController& controller, const Queued& op);

// The entry of one exec: waiting (operations queued in arrival order) until
// its command has started, then running (a copy of its controller).
struct ExecSlot {
  std::mutex mu;  // orders this exec's controls
  bool running = false;
  bool ended = false;           // its reply is on its way: no more controls
  std::deque<Queued> queue;     // waiting only
  std::size_t queued_input = 0; // writes in `queue`
  exec::ExecController controller;  // running only
};

}  // namespace kyv_core::rpc
