#include "kyv_core/rpc/exec_session.h"

#include <fmt/format.h>

#include "kyv_core/flex.h"
#include "kyv_core/rpc.h"
#include "kyv_core/rpc/params.h"
#include "kyv_core/text.h"

namespace kyv_core::rpc {

using nlohmann::json;
using record::field;

std::string exec_key(const json& id) {
  if (id.is_string()) return id.get<std::string>();
  return encode(id);
}

// ---------------------------------------------------------------- records

json AnyValue::read(const record::Node& n, record::Reader&) { return record::json::to_value(n); }
record::Node AnyValue::write(const json& v) { return record::json::from_value(v); }
record::Json AnyValue::schema(record::Schema&) { return record::Json::object(); }

namespace {

// null, or the text form, or the data form ({"data": base64, ...}).
struct StdinCodec {
  std::optional<StdinParam> read(const record::Node& n, record::Reader& r) const {
    if (r.is_null(n)) return std::nullopt;
    return record::untagged<StdinParam>(
        n, r, "StdinParam",
        [](const record::Node& v, record::Reader& in) {
          return StdinParam{record::Codec<std::string>::read(v, in), {}};
        },
        [](const record::Node& v, record::Reader& in) {
          if (!v.is_map()) in.invalid_type(v, "struct Data");
          for (const auto& e : v.entries) {
            if (e.key.is_string() && e.key.text == "data") {
              return StdinParam{std::nullopt, record::Codec<std::string>::read(e.value, in)};
            }
          }
          in.fail(v, record::message::missing_field("data"));
        });
  }
  record::Node write(const std::optional<StdinParam>& v) const {
    if (!v) return record::Node::null();
    if (v->text) return record::Node::string(*v->text);
    record::Node m = record::Node::map();
    m.add("data", record::Node::string(v->data));
    return m;
  }
  record::Json schema(record::Schema&) const { return record::Json::object(); }
  bool skip(const std::optional<StdinParam>& v) const { return !v.has_value(); }
};

}  // namespace

const record::Table<ExecParams>& ExecParams::table() {
  static const record::Table<ExecParams> t("ExecParams", {
      field("name", &ExecParams::name).require(),
      field("argv", &ExecParams::argv).require(),
      field("defaults", &ExecParams::defaults),
      field("cwd", &ExecParams::cwd),
      field("user", &ExecParams::user),
      field("env", &ExecParams::env),
      field("login", &ExecParams::login),
      field("tty", &ExecParams::tty),
      field("width", &ExecParams::width),
      field("height", &ExecParams::height),
      field("timeout", &ExecParams::timeout),
      field("stdin", &ExecParams::stdin, StdinCodec{}),
      field("stream", &ExecParams::stream),
      field("project", &ExecParams::project),
  });
  return t;
}

const record::Table<ExecRef>& ExecRef::table() {
  static const record::Table<ExecRef> t("ExecRef", {
      field("exec", &ExecRef::exec, AnyValue{}).require(),
  });
  return t;
}

const record::Table<ExecWriteParams>& ExecWriteParams::table() {
  static const record::Table<ExecWriteParams> t("ExecWriteParams", {
      field("exec", &ExecWriteParams::exec, AnyValue{}).require(),
      field("data", &ExecWriteParams::data).require(),
  });
  return t;
}

const record::Table<ExecSignalParams>& ExecSignalParams::table() {
  static const record::Table<ExecSignalParams> t("ExecSignalParams", {
      field("exec", &ExecSignalParams::exec, AnyValue{}).require(),
      field("signal", &ExecSignalParams::signal).require(),
  });
  return t;
}

const record::Table<ExecResizeParams>& ExecResizeParams::table() {
  static const record::Table<ExecResizeParams> t("ExecResizeParams", {
      field("exec", &ExecResizeParams::exec, AnyValue{}).require(),
      field("width", &ExecResizeParams::width).require(),
      field("height", &ExecResizeParams::height).require(),
  });
  return t;
}

// ---------------------------------------------------------------- controls

namespace {

error::Error input_full() {
  return error::Error::invalid(
      fmt::format("stdin is full: {} writes are waiting for the command to read them; try again later", kInputDepth));
}

// An operation queued before the command started. At most kInputDepth
// writes and one end of input were queued, and the input channel starts
// empty, so the sends below find room or wait only for the input pump's
// first take.
void apply_queued(exec::ExecController& c, const Queued& op) {
  if (op.op == Queued::Op::CloseStdin) {
    if (!c.stdin) throw error::Error::invalid("stdin is not piped");
    c.stdin->send(std::nullopt);
    return;
  }
  if (op.op == Queued::Op::Write) {
    c.write_stdin(op.bytes);
    return;
  }
  apply_op(c, op);
}

}  // namespace

void apply_op(exec::ExecController& c, const Queued& op) {
  using Status = exec::channel::Sender<exec::StdinItem>::TrySend;
  switch (op.op) {
    case Queued::Op::Write: {
      if (!c.stdin) throw error::Error::invalid("stdin is not piped");
      switch (c.stdin->try_send(op.bytes)) {
        case Status::Sent: return;
        case Status::Full: throw input_full();
        case Status::Closed: throw error::Error::websocket("stdin is closed");
      }
      return;
    }
    case Queued::Op::CloseStdin:
      if (!c.stdin) throw error::Error::invalid("stdin is not piped");
      // Delivery is not checked: an input already gone has ended anyway.
      if (c.stdin->try_send(std::nullopt) == Status::Full) throw input_full();
      return;
    case Queued::Op::Signal:
      c.signal(op.signal);
      return;
    case Queued::Op::Resize:
      c.resize(op.width, op.height);
      return;
  }
}

json Server::control(const json& exec, const Queued& op) {
  const std::string key = exec_key(exec);
  auto slot = find_exec(key);  // the exec lock is held only for the lookup
  auto gone = [&] { return error::Error::not_found("running exec " + key); };
  if (!slot) throw gone();
  std::lock_guard lock(slot->mu);
  if (slot->ended) throw gone();
  if (!slot->running) {
    // The end of input is not counted, so that it always finds room.
    if (op.op == Queued::Op::Write) {
      if (slot->queued_input >= kInputDepth) throw input_full();
      ++slot->queued_input;
    }
    slot->queue.push_back(op);
    return nullptr;
  }
  // Under this exec's own lock, so that its controls keep their order;
  // nothing here waits for the command to read its input.
  apply_op(slot->controller, op);
  return nullptr;
}

// ---------------------------------------------------------------- sandbox.exec

json Server::exec(const Request& request) {
  const std::string key = exec_key(request.id_value);
  std::shared_ptr<ExecSlot> slot = request.exec_slot ? request.exec_slot : register_exec(request.id_value);

  auto p = params<ExecParams>(request.params);
  client::Client c = client(p.project);
  if (!p.stream && collected_->exhausted()) {
    throw error::Error::invalid(fmt::format(
        "collected output of running execs is at the limit of {} bytes; try again later or stream the output",
        collected_->limit()));
  }

  exec::ExecOptions o;
  if (p.stdin) {
    if (p.stdin->text) {
      if (*p.stdin->text == "piped") {
        o.stdin = exec::ExecStdin::piped();
      } else if (*p.stdin->text != "null") {
        throw error::Error::invalid(
            "stdin must be \"null\", \"piped\" or {\"data\": base64}, got " + text::quote(*p.stdin->text));
      }
    } else {
      o.stdin = exec::ExecStdin::data(b64_decode(p.stdin->data));
    }
  }
  std::optional<exec::Duration> deadline;
  if (p.timeout) {
    auto d = flex::parse_duration(*p.timeout);
    if (!d) throw error::Error::invalid(d.error());
    deadline = std::chrono::duration_cast<exec::Duration>(d->to_nanos());
  }
  o.cwd = p.cwd;
  o.user = p.user;
  o.env = p.env;
  o.tty = p.tty;
  o.login = p.login;
  o.width = p.width;
  o.height = p.height;

  std::optional<exec::ExecStream> stream;
  try {
    exec::Request req = exec::build_request(c, p.name, p.argv, p.defaults, o);
    stream.emplace(exec::start_with_timeout(c, p.name, req, o.stdin, deadline));
  } catch (const error::Error&) {
    remove_exec(key);
    throw;
  }

  {
    // What was queued goes to the command first, in order; later controls
    // wait only for this short step. Errors of queued operations are told
    // to nobody.
    std::lock_guard lock(slot->mu);
    slot->controller = stream->controller();
    slot->running = true;
    std::deque<Queued> queued = std::move(slot->queue);
    slot->queue.clear();
    slot->queued_input = 0;
    for (const auto& op : queued) {
      try {
        apply_queued(slot->controller, op);
      } catch (const error::Error&) {
        // dropped, as a queued operation's failure is
      }
    }
  }
  put_exec(key, slot);

  auto finish = [&] {
    remove_exec(key);
    std::lock_guard lock(slot->mu);
    slot->ended = true;
    slot->controller = {};  // drops this copy of the input's sender
  };
  json result;
  try {
    if (p.stream) {
      while (auto ev = stream->next_event()) {
        event(request.id, ev->kind == exec::ExecEvent::Kind::Stdout ? "stdout" : "stderr", b64_encode(ev->bytes));
      }
      result = {{"exit_code", stream->finish()}};
    } else {
      // The bytes stay counted until the reply carrying them is written.
      struct Held {
        std::shared_ptr<exec::OutputBudget> budget;
        std::size_t bytes = 0;
        ~Held() { budget->give_back(bytes); }
      };
      auto held = std::make_shared<Held>(Held{collected_, 0});
      request.held = held;
      exec::ExecOutput out = std::move(*stream).collect_output(*collected_, held->bytes);
      result = {{"exit_code", out.exit_code}, {"stderr", b64_encode(out.stderr)}, {"stdout", b64_encode(out.stdout)}};
    }
  } catch (const error::Error&) {
    finish();
    throw;
  }
  finish();
  return result;
}

}  // namespace kyv_core::rpc
