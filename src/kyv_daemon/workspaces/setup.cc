#include "kyv_daemon/workspaces/setup.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/owned_thread.h"
#include "kyv_daemon/workspaces.h"
#include "kyv_daemon/workspaces/rules.h"
#include "kyv_server/history/recorder.h"

namespace kyv_daemon::daemon::workspaces {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using nlohmann::json;
using workspace::SetupEvent;
using workspace::SetupStatus;

namespace {

constexpr std::chrono::seconds kScriptLimit{1800};
constexpr std::chrono::seconds kCleanupLimit{30};
// What is kept of each stream while a script runs: far more than the tail
// of lines needs, so a chatty script cannot fill the daemon's memory.
constexpr std::size_t kKeepBytes = std::size_t{1} << 20;

void log(const std::string& line) { std::fputs(line.c_str(), stderr); }

void split_lines(std::string_view bytes, std::vector<std::string>& out) {
  const std::string text = kyv_core::text::lossy_utf8(bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

}  // namespace

namespace setup {

std::vector<std::string> setup_argv(std::string_view script) {
  if (script.size() >= 2 && script.starts_with("#!")) return {kScript};
  return {"/bin/sh", kScript};
}

std::vector<std::string> tail(const kyv_core::exec::ExecOutput& out, std::size_t n) {
  std::vector<std::string> lines;
  split_lines(out.stdout, lines);
  split_lines(out.stderr, lines);
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

json workspace_setup_run(const Daemon& d, const WorkspaceArgs& a, const kyv_server::server::mcp::Caller& caller) {
  const OrgId org = daemon::arg_org(a.org);
  require(caller, org, kyv_server::auth::Role::Admin, "running the setup script");
  auto& ws = *d.workspaces;
  const std::string name = resolve_name(ws.store(), org, a.name);
  auto w = ws.setup_event(org, name, SetupEvent(SetupEvent::Kind::Requested));
  const std::string who = creator(caller);
  ws.record(org, "workspace.setup_requested", name, who,
            fmt::format("workspace {}: setup script requested by {}", name, who), json::object());
  ws.kick_setup(org, name);
  json state = nullptr;
  if (w.setup_state) state = kyv_core::record::to_json_value(*w.setup_state);
  return {{"name", name},
          {"setup_state", state},
          {"message",
           "The setup script runs as root now if the workspace is running, else on its next start; its outcome and "
           "output are in the workspace's history."}};
}

}  // namespace setup

workspace::Workspace Workspaces::setup_event(const OrgId& org, std::string_view name, const SetupEvent& event) {
  std::lock_guard lock(record_mu_);
  auto w = store_.get(org, name);
  if (!w) throw Error::not_found_message(fmt::format("org {} has no workspace {}", org.str(), name));
  w->setup_state = workspace::setup_next(w->setup.has_value(), w->setup_state, event, kyv_core::stack::now_secs());
  store_.put(org, *w);
  return std::move(*w);
}

bool Workspaces::setup_running(const OrgId& org, std::string_view name) const {
  std::lock_guard lock(runs_mu_);
  return running_.contains(fmt::format("{}/{}", org.str(), name));
}

void Workspaces::set_thread_starter(ThreadStarter starter) {
  std::lock_guard lock(starter_mu_);
  starter_ = std::move(starter);
}

std::unique_ptr<OwnedThread> Workspaces::start_thread(std::string name, std::function<void()> body) const {
  ThreadStarter starter;
  {
    std::lock_guard lock(starter_mu_);
    starter = starter_;
  }
  if (starter) return starter(std::move(name), std::move(body));
  return std::make_unique<OwnedThread>(std::move(name), std::move(body));
}

void Workspaces::kick_setup(const OrgId& org, std::string_view name) {
  if (!has_root_) return;
  std::optional<workspace::Workspace> w;
  try {
    w = store_.get(org, name);
  } catch (const Error&) {
    return;
  }
  if (!w || !w->setup || !w->setup_state || w->setup_state->status != SetupStatus::Pending) return;
  std::string k = fmt::format("{}/{}", org.str(), name);
  std::unique_ptr<OwnedThread> finished;
  {
    std::lock_guard lock(runs_mu_);
    if (runs_stopping_ || running_.contains(k)) return;
    running_.insert(k);
    // The thread of an earlier run has ended (its key was gone).
    if (auto it = run_threads_.find(k); it != run_threads_.end()) {
      finished = std::move(it->second);
      run_threads_.erase(it);
    }
  }
  if (finished) finished->join_for(std::chrono::seconds(5));
  std::unique_ptr<OwnedThread> t;
  try {
    t = start_thread("kyv-setup-" + k, [this, org, n = std::string(name), k] {
      try {
        run_setup(org, n, k);
      } catch (const std::exception& e) {
        log(fmt::format("kyv serve: workspace {}: setup run failed: {}\n", k, e.what()));
      }
    });
  } catch (const std::exception&) {
    t.reset();
  }
  std::lock_guard lock(runs_mu_);
  if (!t) {
    running_.erase(k);
    return;
  }
  run_threads_.insert_or_assign(k, std::move(t));
}

void Workspaces::run_setup(OrgId org, std::string name, std::string k) {
  struct Leave {
    Workspaces* ws;
    std::string key;
    ~Leave() {
      std::lock_guard lock(ws->runs_mu_);
      ws->running_.erase(key);
      ws->run_commands_.erase(key);
    }
  } leave{this, k};
  const auto label = fmt::format("{}/{}", org.str(), name);
  try {
    auto box = kyv_core::sandbox::Sandbox::get(kyv_core::org::client(client_, org), name);
    if (!kyv_core::text::iequals_ascii(box.info().status, "running")) return;
  } catch (const Error&) {
    return;  // still pending: a later kick tries again
  }
  workspace::Workspace w;
  try {
    w = setup_event(org, name, SetupEvent(SetupEvent::Kind::Started));
  } catch (const Error& e) {
    log(fmt::format("kyv serve: workspace {}: setup not started: {}\n", label, e.message()));
    return;
  }
  const std::string script = w.setup.value_or("");
  const auto began = std::chrono::steady_clock::now();
  std::optional<kyv_core::exec::ExecOutput> output;
  std::optional<Error> failure;
  try {
    const auto oc = kyv_core::org::client(client_, org);
    oc.make_dir(name, "/run/kyv", 0, 0, 0755);
    oc.file_request(name, setup::kScript, script, 0, 0, 0700, "file");
    auto box = kyv_core::sandbox::Sandbox::get(oc, name);
    kyv_core::exec::ExecOptions o;
    o.cwd = "/root";
    o.timeout = kScriptLimit;
    o.env = {{"HOME", "/root"},
             {"DEBIAN_FRONTEND", "noninteractive"},
             {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
             {"KYV_ORG", org.str()},
             {"KYV_WORKSPACE", name},
             {"KYV_USER", w.user},
             {"KYV_HOME", w.home_dir()}};
    try {
      auto stream = box.exec_stream(setup::setup_argv(script), o);
      {
        std::lock_guard lock(runs_mu_);
        if (runs_stopping_) stream.cancel();
        run_commands_.insert_or_assign(k, stream.controller());
      }
      auto t = std::move(stream).collect_tail(kKeepBytes);
      kyv_core::exec::ExecOutput out;
      out.exit_code = t.exit_code;
      // A stream cut at its front loses its first, partial line.
      auto whole = [](const std::string& s, bool cut) {
        if (!cut) return s;
        auto nl = s.find('\n');
        return nl == std::string::npos ? std::string() : s.substr(nl + 1);
      };
      out.stdout = whole(t.stdout, t.stdout_cut);
      out.stderr = whole(t.stderr, t.stderr_cut);
      output = std::move(out);
    } catch (const Error& e) {
      const std::string m = e.message();
      if (m.find("Command not found") != std::string::npos) {
        output = kyv_core::exec::ExecOutput{};
        output->exit_code = 127;
      } else if (m.find("Permission denied") != std::string::npos) {
        output = kyv_core::exec::ExecOutput{};
        output->exit_code = 126;
      } else {
        failure = e;
      }
    }
    {
      std::lock_guard lock(runs_mu_);
      run_commands_.erase(k);
      // Cut off by the daemon's stop: the next start marks it interrupted.
      if (runs_stopping_) return;
    }
    try {
      kyv_core::exec::ExecOptions rm;
      rm.timeout = kCleanupLimit;
      box.exec_with(std::vector<std::string>{"rm", "-f", setup::kScript}, rm);
    } catch (const Error&) {
      // The file goes with the next boot's /run.
    }
  } catch (const Error& e) {
    failure = e;
  }
  {
    std::lock_guard lock(runs_mu_);
    if (runs_stopping_) return;
  }
  const auto seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count());
  SetupEvent end;
  std::vector<std::string> lines;
  if (output) {
    end = SetupEvent(SetupEvent::Kind::Finished, output->exit_code);
    lines = setup::tail(*output, setup::kTailLines);
  } else {
    end = SetupEvent(SetupEvent::Kind::Error, 0, failure ? failure->message() : std::string("unknown error"));
  }
  std::optional<workspace::SetupState> state;
  try {
    state = setup_event(org, name, end).setup_state;
  } catch (const Error&) {
    state.reset();
  }
  std::string outcome;
  if (!state) {
    outcome = "ended";
  } else if (state->status == SetupStatus::Succeeded) {
    outcome = fmt::format("succeeded in {}s (run {})", seconds, state->runs);
  } else if (state->exit_code) {
    outcome = fmt::format("failed with exit {} after {}s (run {})", *state->exit_code, seconds, state->runs);
  } else if (state->message) {
    outcome = fmt::format("failed: {}", *state->message);
  } else {
    outcome = "failed";
  }
  log(fmt::format("kyv serve: workspace {}: setup script {}\n", label, outcome));
  if (!recorder_) return;
  kyv_server::history::NewRecord r;
  r.source = "controller";
  r.org = org.str();
  r.project = "kyv-" + org.str();
  r.kind = "workspace.setup";
  r.object_type = "workspace";
  r.object = name;
  r.objects = {name};
  r.actor = "kyv";
  r.level = state && state->status == SetupStatus::Succeeded ? "info" : "error";
  r.message = fmt::format("workspace {}: setup script {}", name, outcome);
  r.details = {{"state", state ? kyv_core::record::to_json_value(*state) : json(nullptr)},
               {"seconds", seconds},
               {"output", lines}};
  recorder_->record(std::move(r));
}

}  // namespace kyv_daemon::daemon::workspaces
