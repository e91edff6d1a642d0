// A manager for tests: org settings from a table (with faults and a gate
// that holds a pass), the controller's side recorded, and the daemon's
// lines captured.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/ingress/manager.h"
#include "kyv_core/stack/def.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace kyv_core::ingress::testing {

// One call of emit, field by field. The defaulted comparison lets a test match a whole event,
// including whether a kind was given at all.
struct Event {
  std::optional<std::string> kind;
  std::string level, stack, service, message;
  bool operator==(const Event&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Event.
// Without it a failed comparison could print raw bytes.
inline void PrintTo(const Event& e, std::ostream* os) {
  *os << e.kind.value_or("-") << " " << e.level << " " << e.stack << " " << e.service << ": " << e.message;
}

// The controller as the manager sees it, recorded.
class FakeLink : public Link {
 public:
  // Returns a copy made under the lock, so a test can walk through it while the manager goes on
  // emitting.
  std::vector<Event> events() {
    std::lock_guard lk(mu);
    return events_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lk(mu);
    return logs_;
  }
  void set_secret(const std::string& org, const std::string& name, const std::string& value) {
    std::lock_guard lk(mu);
    secrets_[org][name] = value;
  }

  void emit(const std::optional<std::string>& kind, const std::string& level, const std::string& stack,
            const std::string& service, const std::string& message) override {
    std::lock_guard lk(mu);
    events_.push_back({kind, level, stack, service, message});
  }
  bool has_secret(const std::string& org, std::string_view name) override {
    std::lock_guard lk(mu);
    // Looking up an unknown org adds an empty table for it, so even this question writes to the
    // map and needs the lock.
    return secrets_[org].contains(std::string(name));
  }
  std::optional<std::string> secret(const std::string& org, std::string_view name) override {
    std::lock_guard lk(mu);
    auto& m = secrets_[org];
    auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<const stack::StackDef> definition(const std::string& q) override {
    std::lock_guard lk(mu);
    auto it = stacks.find(q);
    // Null stands for an unknown stack. The shared pointer keeps a definition alive for its reader
    // even if deploy or remove drops it from the map meanwhile.
    return it == stacks.end() ? nullptr : it->second;
  }
  void deploy(stack::StackDef def) override {
    std::lock_guard lk(mu);
    // The key is taken before def is moved from, as the name would be gone afterwards. An existing
    // stack of that name is replaced.
    std::string key = def.qualified();
    stacks[key] = std::make_shared<const stack::StackDef>(std::move(def));
  }
  void remove(const std::string& q) override {
    std::lock_guard lk(mu);
    // Recorded even when no such stack exists, so the list shows the calls made and not just the
    // stacks that went away.
    removed.push_back(q);
    stacks.erase(q);
  }
  void log(const std::string& stack, std::string_view level, const std::string& message) override {
    std::lock_guard lk(mu);
    logs_.push_back(fmt::format("{} {}: {}", level, stack, message));
  }
  std::uint64_t now() override { return clock.load(); }

  // Guards the two members below and the private ones. A test that touches stacks or removed
  // directly must lock it, and must let go before calling a method here, because the mutex is not
  // recursive.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const stack::StackDef>> stacks;
  std::vector<std::string> removed;
  // Atomic and outside the lock, so a test can move the time while the manager is running.
  std::atomic<std::uint64_t> clock{1'000'000};

 private:
  std::vector<Event> events_;
  std::vector<std::string> logs_;
  std::map<std::string, std::map<std::string, std::string>> secrets_;
};

// Org records by name; a fault fails the next reads of that org.
class Orgs {
 public:
  void set(const std::string& org, OrgIngress s) {
    std::lock_guard lk(mu_);
    table_[org] = std::move(s);
  }
  void fail(const std::string& org, int times) {
    std::lock_guard lk(mu_);
    // Sets the number of failures still to come instead of adding to it, so 0 clears a fault.
    faults_[org] = times;
  }
  // Reads wait while held.
  void hold(bool on) {
    {
      std::lock_guard lk(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }
  // Waits until a read is waiting on the hold.
  bool wait_held_read() {
    std::unique_lock lk(mu_);
    // A read that is not held raises and lowers waiting_ without releasing the mutex, so a count
    // above zero is seen here only while a read is really blocked. Returns false after 30 seconds.
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return waiting_ > 0; });
  }
  int reads(const std::string& org) {
    std::lock_guard lk(mu_);
    return reads_[org];
  }
  std::function<OrgIngress(const client::Client&, const std::string&)> reader() {
    // Captures this, so the table must outlive each copy of the function. The client is ignored.
    return [this](const client::Client&, const std::string& org) {
      std::unique_lock lk(mu_);
      // Counted before the hold and the fault, so reads that are blocked or fail are included.
      ++reads_[org];
      ++waiting_;
      cv_.notify_all();
      // Waiting releases the mutex, so set and fail still work during a hold, and the blocked read
      // then sees the new values because it looks at the table only afterwards.
      cv_.wait(lk, [&] { return !held_; });
      --waiting_;
      if (auto f = faults_.find(org); f != faults_.end() && f->second > 0) {
        --f->second;
        // The same error as for an org that was never set, so a caller cannot tell a fault from a
        // missing record.
        throw error::Error::not_found(fmt::format("org {}", org));
      }
      auto it = table_.find(org);
      if (it == table_.end()) throw error::Error::not_found(fmt::format("org {}", org));
      return it->second;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, OrgIngress> table_;
  std::map<std::string, int> faults_;
  std::map<std::string, int> reads_;
  bool held_ = false;
  int waiting_ = 0;
};

// The daemon's lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  caddy::log::Print sink() {
    // The returned function points back to this object, which therefore has to live as long as
    // whoever prints through it.
    return [this](std::string_view line) {
      std::lock_guard lk(mu);
      all.emplace_back(line);
    };
  }
  std::vector<std::string> starting(std::string_view prefix) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : all) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
};

// https is off by default, so the host is served over plain HTTP and http_status, which speaks no
// TLS, can fetch it.
inline spec::DomainSpec entry(const std::string& host, std::optional<std::uint16_t> port = 8080, bool https = false,
                              std::optional<std::string> path = std::nullopt) {
  spec::DomainSpec d;
  d.host = host;
  d.port = port;
  d.https = https;
  d.path = std::move(path);
  return d;
}

// A deployed definition whose services have these domain entries.
inline std::shared_ptr<const stack::StackDef> def_of(
    const std::string& org, const std::string& name,
    const std::map<std::string, std::vector<spec::DomainSpec>>& services) {
  auto d = std::make_shared<stack::StackDef>();
  d->name = name;
  d->org = org::OrgId::parse(org);
  for (const auto& [service, domains] : services) d->file.services[service].domains = domains;
  return d;
}

inline OrgIngress org_with(std::vector<std::string> domains) {
  OrgIngress o;
  o.domains = std::move(domains);
  return o;
}

// The answer's status line code of GET path with that Host from 127.0.0.1:port; 0 when none came.
inline int http_status(std::uint16_t port, const std::string& host, const std::string& path = "/",
                       std::string* body = nullptr) {
  fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  // Connection: close asks the server to hang up after the answer, which is what ends the read
  // loop below. On a connection left open the loop would keep waiting.
  kyv_test::write_all(s.get(), fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, host));
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(s.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Twelve bytes are the shortest start that holds a code: in "HTTP/1.1 200" it sits at offset 9
  // and is three digits long.
  if (got.size() < 12 || !got.starts_with("HTTP/1.")) return 0;
  // The body is whatever follows the first blank line, as received, so a chunked answer keeps its
  // chunk sizes. When 0 is returned, the string is left untouched.
  if (body) {
    auto at = got.find("\r\n\r\n");
    *body = at == std::string::npos ? "" : got.substr(at + 4);
  }
  return std::atoi(got.substr(9, 3).c_str());
}

}  // namespace kyv_core::ingress::testing
