/*
 * Serves the dashboard's data and actions from one of two backends held in a variant: a daemon
 * reached over a socket, or a sampler read directly. Stack operations build JSON arguments and go
 * through call, which refuses in direct mode; overview and events have a direct branch of their
 * own. Answers become records through the model readers, with malformed ones reported or reduced
 * to empty results depending on the method. Sandbox logs bypass the variant and use a client.
 */
#include "kyv_tui/tui/source.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org.h"
#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/serve_client.h"
#include "kyv_core/text.h"

namespace kyv_tui::tui::source {

using kyv_core::error::Error;

namespace {

constexpr std::chrono::seconds kLimit{30};

}  // namespace

Json named(const std::string& stack) {
  // Splits at the first slash: "lab/web" gives org "lab" and name "web". Without a slash the org
  // key is left out altogether.
  auto slash = stack.find('/');
  if (slash == std::string::npos) return Json{{"name", stack}};
  return Json{{"org", stack.substr(0, slash)}, {"name", stack.substr(slash + 1)}};
}

Json with(Json base, const Json& extra) {
  if (!extra.is_object()) return base;
  // On a shared key the value from extra wins.
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = *it;
  return base;
}

Source Source::connect(std::filesystem::path socket, std::shared_ptr<kyv_core::client::socket::Interrupt> cut) {
  try {
    // A probe whose answer is dropped: what counts is that it returns within the short limit
    // without an Error. It must run before the moves below, which empty socket and cut.
    kyv_core::serve_client::call_tool(socket, "server_status", Json::object(), std::chrono::seconds(3), cut.get());
    return daemon(std::move(socket), std::move(cut));
  } catch (const Error&) {
    return direct();
  }
}

Json Source::call(const std::string& tool, Json args, std::chrono::nanoseconds limit) const {
  const auto* d = std::get_if<Daemon>(&v_);
  // This is also how the stack actions below fail in direct mode, since they make no check
  // themselves.
  if (!d) throw Error::invalid(kDirectRefusal);
  return kyv_core::serve_client::call_tool(d->socket, tool, args, limit, d->cut.get());
}

model::Overview from_sample(const kyv_core::metrics::Sampler::Sample& sample) {
  model::Overview o;
  o.kyv = KYV_VERSION;
  const auto& h = sample.host;
  // Filled by position, so this order must follow the members of model::Host.
  o.host = model::Host{h.hostname, h.cpus, h.cpu_pct, h.cpu_history, h.mem_used,
                       h.mem_total, h.disk_used, h.disk_total, h.load1};
  for (const auto& i : sample.instances) {
    // Instances labelled as part of a stack are left out of the sandboxes. The stacks list itself
    // stays empty here, and events_seq stays 0.
    if (i.labels.contains("kyv.stack")) continue;
    model::Sandbox s;
    s.name = i.name;
    s.status = i.status;
    s.kind = i.kind;
    s.ip = i.ip;
    s.cpu_pct = i.cpu_pct;
    s.cpu_history = i.cpu_history;
    s.mem_bytes = i.mem_bytes;
    s.disk_bytes = i.disk_bytes;
    s.labels = i.labels;
    s.image = i.image;
    s.created_at = i.created_at;
    s.project = i.project;
    o.sandboxes.push_back(std::move(s));
  }
  return o;
}

model::Overview Source::overview(const kyv_core::client::Client& client) const {
  if (const auto* d = std::get_if<Direct>(&v_)) return from_sample(d->sampler->sample(client));
  Json answer = call("overview", Json::object(), kLimit);
  if (!answer.is_object() && !answer.is_array()) {
    throw Error::protocol(::fmt::format("overview: invalid type: {}, expected struct Overview",
                                        answer.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 40)));
  }
  try {
    return model::read_overview(answer);
  } catch (const Error& e) {
    // The reader throws Invalid, as for bad input; here the daemon sent the value, so it is
    // rethrown as a protocol error with the tool's name in front.
    throw Error::protocol(::fmt::format("overview: {}", e.message()));
  }
}

std::pair<std::uint64_t, std::vector<model::Event>> Source::events(std::uint64_t since, Seconds wait) const {
  if (std::holds_alternative<Direct>(v_)) {
    // Sleeping for the wait keeps a caller that polls in a loop from spinning when there are no
    // events to give.
    std::this_thread::sleep_for(wait);
    return {since, {}};
  }
  // The call's limit is the requested wait plus the usual one, so a wait of 20 seconds allows 50
  // and a quiet wait does not count as a timeout.
  Json answer = call("events", Json{{"since", since}, {"limit", 200}, {"wait", wait.count()}}, wait + kLimit);
  std::uint64_t seq = since;
  std::vector<model::Event> list;
  if (answer.is_object()) {
    auto s = answer.find("seq");
    // A signed number is taken only when it is not negative; otherwise the caller's own since is
    // returned and its position does not move.
    if (s != answer.end() && s->is_number_integer() && (s->is_number_unsigned() || s->get<std::int64_t>() >= 0)) {
      seq = s->get<std::uint64_t>();
    }
    auto e = answer.find("events");
    if (e != answer.end() && e->is_array()) {
      try {
        list = model::read_events(*e);
      } catch (const Error&) {
        // One malformed event empties the list, but the seq read above is still returned.
        list.clear();
      }
    }
  }
  return {seq, std::move(list)};
}

std::vector<std::pair<std::string, std::string>> Source::stack_logs(const std::string& stack,
                                                                    const std::string& service,
                                                                    unsigned lines) const {
  Json answer = call("stack_logs", with(named(stack), Json{{"service", service}, {"lines", lines}}), kLimit);
  std::vector<std::pair<std::string, std::string>> out;
  if (!answer.is_object()) return out;
  auto logs = answer.find("logs");
  if (logs == answer.end() || !logs->is_object()) return out;
  // The JSON objects here keep their keys sorted: the pairs come in key
  // order. The texts are moved out of the answer, not copied.
  out.reserve(logs->size());
  for (auto it = logs->begin(); it != logs->end(); ++it) {
    // A value that is no string keeps its key with an empty text, so the instance still appears in
    // the result.
    out.emplace_back(it.key(), it->is_string() ? std::move(it->get_ref<std::string&>()) : std::string());
  }
  return out;
}

std::vector<model::Change> Source::deploy(Json args, bool apply) const {
  if (!args.is_object()) args = Json::object();
  // Set after the caller's arguments, so these two override any dry_run or wait already in them.
  // With apply false the call asks only for the changes.
  args["dry_run"] = !apply;
  args["wait"] = false;
  Json answer = call("stack_deploy", std::move(args), kLimit);
  if (!answer.is_object()) return {};
  auto c = answer.find("changes");
  if (c == answer.end() || !c->is_array()) return {};
  try {
    return model::read_changes(*c);
  } catch (const Error&) {
    // An unreadable change list gives an empty result, while errors of the call itself still reach
    // the caller.
    return {};
  }
}

void Source::scale(const std::string& stack, const std::string& service, std::uint32_t replicas) const {
  call("stack_scale", with(named(stack), Json{{"service", service}, {"replicas", replicas}}), kLimit);
}

void Source::redeploy(const std::string& stack, const std::string& service) const {
  call("stack_redeploy", with(named(stack), Json{{"service", service}}), kLimit);
}

void Source::remove_stack(const std::string& stack) const {
  // Removal gets a far longer limit than kLimit.
  call("stack_remove", named(stack), std::chrono::seconds(400));
}

std::pair<kyv_core::client::Client, std::string> sandbox_client(const kyv_core::client::Client& client,
                                                                const std::string& name) {
  auto slash = name.find('/');
  // A bare name keeps the given client; "lab/box" gives a client for the org "lab" and the
  // instance "box".
  if (slash == std::string::npos) return {client, name};
  auto org = kyv_core::org::OrgId::parse(name.substr(0, slash));
  return {kyv_core::org::client(client, org), name.substr(slash + 1)};
}

std::vector<logs::LogLine> sandbox_logs(const kyv_core::client::Client& client, const std::string& name, bool oci) {
  auto [c, instance] = sandbox_client(client, name);
  std::string text;
  if (oci) {
    text = kyv_core::text::lossy_utf8(c.console_since(instance, 0).first);
  } else {
    auto sb = kyv_core::sandbox::Sandbox::get(c, instance);
    kyv_core::exec::ExecOptions o;
    // Root can read the whole journal, where an ordinary user may see only part of it.
    o.user.emplace("root");
    o.cwd.emplace("/");
    o.timeout = std::chrono::seconds(30);
    // The short-iso format is what the log parser splits into stamp and message; another format
    // would leave the stamps empty.
    auto out = sb.exec_with(std::vector<std::string>{"journalctl", "-n", "400", "-o", "short-iso", "--no-pager"}, o);
    if (out.exit_code != 0) {
      throw Error::invalid(::fmt::format(
          "journalctl: {}", kyv_core::text::trim(kyv_core::text::lossy_utf8(out.stderr))));
    }
    text = kyv_core::text::lossy_utf8(out.stdout);
  }
  // A single chunk with slot 0, the value for sandbox lines. Lines without a stamp compare equal,
  // so the stable sort keeps them in their order.
  return logs::merge_logs({{instance, text}}, [](const std::string&) { return 0u; });
}

}  // namespace kyv_tui::tui::source
