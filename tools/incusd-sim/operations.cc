#include "operations.h"

#include <chrono>
#include <thread>

#include "envelope.h"
#include "thread_cache.h"

namespace incusd_sim {

namespace {

bool final_code(int code) { return code >= 200; }

void finish(State& st, const std::string& id, int code, std::string err, Json metadata) {
  auto it = st.operations.find(id);
  if (it == st.operations.end() || final_code(it->second.status_code)) return;
  Operation& op = it->second;
  op.status_code = code;
  op.err = std::move(err);
  if (!metadata.is_null()) op.metadata = std::move(metadata);
  op.updated_at = now_rfc3339();
  op.may_cancel = false;
  publish_op(st, op);
  st.operation_finished(id);
}

Operation& find_op(State& st, const std::string& id) {
  auto it = st.operations.find(id);
  if (it == st.operations.end()) throw HttpError{404, "Operation not found"};
  return it->second;
}

Response op_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  return sync_response(operation_json(find_op(c.state, c.param("id"))));
}

Response op_wait(Ctx& c) {
  long long timeout = -1;
  std::string t = c.req.query_or("timeout", "-1");
  try {
    timeout = std::stoll(t);
  } catch (const std::exception&) {
    throw HttpError{400, "Invalid timeout value"};
  }
  std::unique_lock lk(c.state.mu);
  const std::string& id = c.param("id");
  const std::shared_ptr<std::condition_variable> ended = find_op(c.state, id).ended;
  auto done = [&] {
    auto it = c.state.operations.find(id);
    return it == c.state.operations.end() || final_code(it->second.status_code);
  };
  // Beyond a day counts as for ever (and keeps the clock arithmetic in range).
  if (timeout < 0 || timeout > 86400) {
    ended->wait(lk, done);
  } else {
    ended->wait_for(lk, std::chrono::seconds(timeout), done);
  }
  return sync_response(operation_json(find_op(c.state, id)));
}

Response op_delete(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Operation& op = find_op(c.state, c.param("id"));
  if (final_code(op.status_code)) throw HttpError{400, "Only running operations can be cancelled"};
  if (!op.may_cancel) throw HttpError{400, "This operation can't be cancelled"};
  std::string id = op.id;
  std::string project = op.project;
  finish(c.state, id, 401, "", nullptr);
  c.state.lifecycle("operation-cancelled", "/1.0/operations/" + id, project);
  return sync_response(Json::object());
}

Response op_list(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  bool all = c.req.query_or("all-projects") == "true";
  std::string project = c.req.project();
  Json out = Json::object();
  for (const auto& [id, op] : c.state.operations) {
    if (!all && op.project != project) continue;
    std::string key = status_text(op.status_code);
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!out.contains(key)) out[key] = Json::array();
    out[key].push_back(c.req.recursion() > 0 ? operation_json(op) : Json("/1.0/operations/" + id));
  }
  return sync_response(out);
}

}  // namespace

void publish_op(State& st, const Operation& op) {
  st.events.publish(Json{{"type", "operation"}, {"project", op.project}, {"metadata", operation_json(op)}});
}

Json operation_json(const Operation& op) {
  return Json{{"id", op.id},
              {"class", op.cls},
              {"description", op.description},
              {"created_at", op.created_at},
              {"updated_at", op.updated_at},
              {"status", status_text(op.status_code)},
              {"status_code", op.status_code},
              {"resources", op.resources},
              {"metadata", op.metadata},
              {"may_cancel", op.may_cancel},
              {"err", op.err},
              {"location", "none"}};
}

Response start_operation(Ctx& ctx, OpSpec spec) {
  State& st = ctx.state;
  // An operation fault is used up only by a request that starts an operation.
  std::optional<Fault> fault = st.faults.take(ctx.req, {"op_hang", "op_fail", "op_delay"});
  Operation op;
  op.id = random_uuid();
  op.description = spec.description;
  op.project = ctx.req.project();
  op.created_at = op.updated_at = now_rfc3339();
  op.resources = spec.resources;
  op.may_cancel = fault && fault->kind == "op_hang" && fault->may_cancel;
  st.operations[op.id] = op;
  publish_op(st, op);
  Response r = async_response(operation_json(op));

  if (fault && fault->kind == "op_hang") return r;
  std::string id = op.id;
  State* sp = &st;
  // The caller holds the state lock; the work waits for it on its own thread.
  ThreadCache::shared().run([sp, id, fault, work = std::move(spec.work)] {
    std::unique_lock lk(sp->mu);
    if (fault && fault->kind == "op_fail") {
      if (fault->work && work) {
        // Half done: what the work made stays although the operation fails.
        try {
          work(*sp);
        } catch (const HttpError&) {
        }
      }
      finish(*sp, id, 400, fault->message.empty() ? "operation failed" : fault->message, nullptr);
      return;
    }
    int code = 200;
    std::string err;
    Json md = nullptr;
    try {
      md = work ? work(*sp) : Json(nullptr);
    } catch (const HttpError& e) {
      code = 400;
      err = e.message;
    }
    if (fault && fault->kind == "op_delay") {
      // The work is visible at once (a created instance can be read and
      // deleted); only the operation's end comes late.
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
      lk.lock();
    }
    finish(*sp, id, code, std::move(err), std::move(md));
  });
  return r;
}

void register_operations(Router& r) {
  r.add("GET", "/1.0/operations", op_list);
  r.add("GET", "/1.0/operations/{id}", op_get);
  r.add("DELETE", "/1.0/operations/{id}", op_delete);
  r.add("GET", "/1.0/operations/{id}/wait", op_wait);
}

}  // namespace incusd_sim
