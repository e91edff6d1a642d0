#include "kyv_server/history/follower.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/client/websocket.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/org.h"
#include "kyv_server/audit.h"

namespace kyv_server::history {

using kyv_core::error::Error;
using kyv_core::error::IoKind;
namespace ws = kyv_core::client::websocket;

namespace {

const std::string* str(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool folded_kind(std::string_view kind) {
  return kind == "instance-exec" || kind == "instance-file-pushed" || kind == "instance-file-retrieved" ||
         kind == "instance-log-retrieved" || kind == "instance-metrics-retrieved";
}

bool idle_tick(const Error& e) {
  const auto* io = e.get<kyv_core::error::Io>();
  return io && (io->error.kind == IoKind::WouldBlock || io->error.kind == IoKind::TimedOut);
}

void report(const std::string& line) { std::fprintf(stderr, "kyv serve: history: %s\n", line.c_str()); }

}  // namespace

std::optional<std::string> project_org(std::string_view project) {
  if (project == "kyv-system" || !project.starts_with("kyv-")) return std::nullopt;
  try {
    return kyv_core::org::OrgId::parse(project.substr(4)).str();
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<NewRecord> from_incus(const Json& event, std::int64_t now) {
  if (!event.is_object()) return std::nullopt;
  const std::string* type = str(event, "type");
  if (!type || *type != "lifecycle") return std::nullopt;
  const auto mit = event.find("metadata");
  if (mit == event.end() || !mit->is_object()) return std::nullopt;
  const Json& md = *mit;
  const std::string* action = str(md, "action");
  if (!action) return std::nullopt;

  const std::string* src_text = str(md, "source");
  const std::string source = src_text ? *src_text : std::string();
  const Source src = parse_source(source);

  std::string project;
  if (const auto* p = str(event, "project"); p && !p->empty()) {
    project = *p;
  } else if (const auto* mp = str(md, "project")) {
    project = *mp;
  } else if (src.project) {
    project = *src.project;
  } else {
    project = "default";
  }

  std::optional<std::string> org;
  static const std::vector<std::string> kHostWide = {"image", "image-alias", "network", "network-zone", "project",
                                                     "storage-pool"};
  const bool host_wide =
      src.object_type && std::find(kHostWide.begin(), kHostWide.end(), *src.object_type) != kHostWide.end();
  if (!host_wide) org = project_org(project);

  std::optional<std::string> actor;
  const auto rit = md.find("requestor");
  if (rit != md.end()) {
    const std::string* user = str(*rit, "username");
    const std::string* proto = str(*rit, "protocol");
    if (user && !user->empty()) {
      actor = proto && !proto->empty() && *proto != "unix" ? fmt::format("{} ({})", *user, *proto) : *user;
    }
  }

  std::int64_t time = now;
  if (const auto* ts = str(event, "timestamp")) {
    if (const auto ms = rfc3339_ms(*ts)) time = *ms;
  }

  std::vector<std::string> objects;
  if (src.object) {
    objects.push_back(*src.object);
    if (const auto slash = src.object->find('/'); slash != std::string::npos) {
      objects.push_back(src.object->substr(0, slash));
    }
  }

  const auto cit = md.find("context");
  const auto lit = event.find("location");
  Json details = {
      {"source", audit::clip(source, 512)},
      {"requestor", rit != md.end() ? scrub(*rit, 0) : Json(nullptr)},
      {"context", cit != md.end() && !cit->is_null() ? scrub(*cit, 0) : Json::object()},
      {"location", lit != event.end() ? *lit : Json(nullptr)},
  };

  NewRecord r;
  r.source = "incus";
  r.kind = *action;
  r.org = org;
  r.project = project;
  r.object_type = src.object_type;
  r.object = src.object;
  r.objects = std::move(objects);
  r.actor = actor;
  r.details = std::move(details);
  r.time = time;
  return r;
}

// ---------------------------------------------------------------- folds

std::optional<NewRecord> Repeats::summary(const Fold& f) {
  if (f.count == 0) return std::nullopt;
  NewRecord r = f.record;
  r.time = f.last;
  r.message = fmt::format("{} more {} like this between {} and {} (folded)", f.count, r.kind, f.first, f.last);
  if (r.details.is_object()) r.details["repeats"] = Json{{"count", f.count}, {"from", f.first}, {"to", f.last}};
  return r;
}

void Repeats::erase(std::unordered_map<std::string, Fold>::iterator it) {
  order_.erase(it->second.order);
  map_.erase(it);
}

std::optional<NewRecord> Repeats::admit(NewRecord r) {
  if (r.source != "incus" || !folded_kind(r.kind)) return r;
  std::string subject;
  if (r.details.is_object()) {
    const auto cit = r.details.find("context");
    if (cit != r.details.end() && cit->is_object()) {
      const auto command = cit->find("command");
      if (command != cit->end() && command->is_object() && command->contains("program") &&
          (*command)["program"].is_string()) {
        subject = (*command)["program"].get<std::string>();
      } else if (const auto* path = str(*cit, "path")) {
        subject = *path;
      }
    }
  }
  const std::string key = fmt::format("{}|{}|{}|{}|{}", r.kind, r.project.value_or(""), r.object.value_or(""),
                                      subject, r.actor.value_or(""));
  auto it = map_.find(key);
  if (it != map_.end() && r.time - it->second.first < kWindow) {
    it->second.last = r.time;
    ++it->second.count;
    return std::nullopt;
  }
  if (it != map_.end()) {
    erase(it);
  } else if (map_.size() >= kMaxKeys && !order_.empty()) {
    // At the cap the oldest fold is written out to make room.
    auto oldest = map_.find(order_.front());
    if (auto s = summary(oldest->second)) evicted_.push_back(std::move(*s));
    erase(oldest);
  }
  order_.push_back(key);
  Fold f;
  f.first = f.last = r.time;
  f.record = r;
  f.order = std::prev(order_.end());
  map_.emplace(key, std::move(f));
  return r;
}

std::vector<NewRecord> Repeats::flush(std::int64_t now, bool all) {
  std::vector<NewRecord> out = std::move(evicted_);
  evicted_.clear();
  for (auto it = order_.begin(); it != order_.end();) {
    auto m = map_.find(*it);
    ++it;
    if (all || now - m->second.first >= kWindow) {
      if (auto s = summary(m->second)) out.push_back(std::move(*s));
      erase(m);
    }
  }
  return out;
}

// ---------------------------------------------------------------- follower

void Waker::wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Waker::attach(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
  if (woken_) ::shutdown(fd_, SHUT_RDWR);
}

void Waker::detach() {
  std::lock_guard lock(mu_);
  fd_ = -1;
}

void watch_incus(const kyv_core::client::Client& client, const std::shared_ptr<Recorder>& recorder,
                 const std::shared_ptr<std::atomic<bool>>& stop, kyv_core::clock::Clock& clk,
                 std::shared_ptr<Waker> waker) {
  Repeats folds;
  unsigned attempts = 0;
  bool reconnecting = false;
  std::int64_t gap_start = 0;
  std::string reason;
  auto record_all = [&](std::vector<NewRecord> records) {
    for (auto& r : records) recorder->record(std::move(r));
  };

  for (;;) {
    if (stop->load()) return;
    std::optional<ws::WebSocket> sock;
    try {
      sock.emplace(client.events_websocket("type=lifecycle&all-projects=true"));
    } catch (const Error& e) {
      if (!reconnecting) {
        gap_start = audit::now_ms();
        reason = fmt::format("cannot follow incus events: {}", e.message());
        report(reason);
      }
    }
    if (sock) {
      if (waker) waker->attach(sock->fd());
      if (reconnecting) {
        const std::int64_t now = audit::now_ms();
        recorder->record(marker(
            "incus.gap",
            fmt::format("incus events between {} and {} were not observed: {}", fmt_ms(gap_start), fmt_ms(now), reason),
            Json{{"from", gap_start}, {"to", now}, {"reason", reason}}));
      }
      for (;;) {
        if (stop->load()) {
          if (waker) waker->detach();
          try {
            sock->send_close();
          } catch (const Error&) {
          }
          record_all(folds.flush(audit::now_ms(), true));
          return;
        }
        ws::Message msg;
        try {
          msg = sock->read_message();
        } catch (const Error& e) {
          if (idle_tick(e)) {
            record_all(folds.flush(audit::now_ms(), false));
            continue;
          }
          // Woken by the stop: the stream was shut down under the read.
          if (stop->load()) {
            if (waker) waker->detach();
            record_all(folds.flush(audit::now_ms(), true));
            return;
          }
          gap_start = audit::now_ms();
          reason = fmt::format("the event stream broke: {}", e.message());
          report(fmt::format("incus {}", reason));
          attempts = 0;
          break;
        }
        if (msg.type != ws::MessageType::Text) continue;
        const Json event = kyv_core::json_parse::parse_or_discarded(msg.data);
        if (event.is_discarded()) continue;
        const std::int64_t now = audit::now_ms();
        if (auto r = from_incus(event, now)) {
          if (auto w = folds.admit(std::move(*r))) recorder->record(std::move(*w));
        }
        record_all(folds.flush(now, false));
      }
      if (waker) waker->detach();
      sock.reset();
    }
    // Pause: 1, 2, 4, 8, 16, then always 32 s, looking at the flag every 200 ms.
    const auto pause = std::chrono::seconds(1u << std::min(attempts, 5u));
    ++attempts;
    const auto deadline = clk.now() + pause;
    while (clk.now() < deadline) {
      if (stop->load()) return;
      clk.sleep_for(std::min<kyv_core::clock::Duration>(std::chrono::milliseconds(200), deadline - clk.now()));
    }
    reconnecting = true;
  }
}

}  // namespace kyv_server::history
