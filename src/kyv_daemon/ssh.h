// The SSH gateway: whose registered keys an SSH websocket lets in, the
// guest's own `sshd -i` started for each connection, the session over it
// (login detection, revalidation of what opened it, failure explanations)
// and the `ssh_host_keys` tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_core/clock.h"
#include "kyv_core/exec.h"
#include "kyv_core/org.h"
#include "kyv_daemon/ssh_args.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"
#include "kyv_server/server/ssh/request.h"
#include "kyv_server/server/terminal.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::ssh {

using kyv_core::org::OrgId;
using kyv_server::server::mcp::Caller;
using kyv_server::server::ssh::SshRequest;
using kyv_server::server::terminal::Pty;
using kyv_server::server::terminal::PtyOutput;

using Hook = std::function<std::unique_ptr<Pty>(const Caller&, const OrgId&, const SshRequest&)>;
// The reason the session must end, or none: given the fingerprint of the
// key that logged in once it is known.
using Check = std::function<std::optional<std::string>(const std::optional<std::string>&)>;
using Touch = std::function<void(const std::string&)>;

// How often an open session looks again at what opened it.
inline constexpr std::chrono::seconds kRecheck{15};
inline constexpr std::size_t kTailBytes = 4096;

// The account key sshd let in.
struct Login {
  std::string user;
  std::string fingerprint;
  bool operator==(const Login&) const = default;
};

// sshd's log read line by line until its "Accepted publickey" line.
struct LoginScan {
  std::string line;
  std::optional<Login> login;
  // True when this chunk completed the login.
  bool feed(std::string_view chunk);
};
// The login a log line tells of.
std::optional<Login> login_line(std::string_view line);

// "sshd in INSTANCE HOW: last; three; lines" from the end of sshd's log,
// control characters but tab left out.
std::string why(std::string_view instance, std::string_view how, std::string_view tail);

// The script that finds sshd, readies host keys and the keys file, and
// becomes `sshd -i`.
const std::string& bootstrap_script();

// What opened a session, looked at again while it runs.
struct Grant {
  OrgId org;
  std::optional<kyv_server::auth::PrincipalKind> kind;
  std::int64_t user_id = 0;
};
// The reason an open session must end, none while it may go on.
std::optional<std::string> revalidate(const kyv_server::auth::AuthStore& store, const Grant& grant,
                                      const std::optional<std::string>& fingerprint);

// The account whose keys to let in (throws the refusal).
kyv_server::auth::User account_for(const kyv_server::auth::AuthStore& store, const Caller& caller,
                                   const std::optional<std::string>& as);

// `sshd -i` in a guest.
class SshPty : public Pty {
 public:
  SshPty(kyv_core::exec::ExecStream stream, std::string target, kyv_core::clock::Clock& clock);
  ~SshPty() override;

  void input(std::string_view bytes) override;
  void resize(std::uint16_t, std::uint16_t) override {}
  PtyOutput output(std::chrono::milliseconds wait) override;
  int wake_fd() override { return stream_.events.wake_fd(); }
  void clear_wake() override { stream_.events.clear_wake(); }
  void close() override;
  std::optional<std::string> target() const override { return target_; }
  std::optional<nlohmann::json> details() const override;

  std::string why(std::string_view how) const;
  void set_callables(Check check, Touch touch) {
    check_ = std::move(check);
    touch_ = std::move(touch);
  }
  void set_announce(bool on) { announce_ = on; }

 private:
  void end_sshd();

  kyv_core::exec::ExecStream stream_;
  kyv_core::exec::ExecController controller_;
  std::string target_;
  std::string tail_;
  LoginScan scan_;
  kyv_core::clock::Clock& clock_;
  kyv_core::clock::TimePoint last_check_;
  Check check_;
  Touch touch_;
  bool closed_ = false;
  bool announce_ = false;
  bool announced_ = false;
};

// A session whose sshd runs on the fleet server that holds the org: the
// agent's relayed session, with the revalidation and key bookkeeping kept
// here, where the accounts live.
class Bridged : public Pty {
 public:
  Bridged(std::unique_ptr<Pty> remote, std::string server, Check check, Touch touch,
          kyv_core::clock::Clock& clock = kyv_core::clock::system());

  void input(std::string_view bytes) override { remote_->input(bytes); }
  void resize(std::uint16_t, std::uint16_t) override {}
  PtyOutput output(std::chrono::milliseconds wait) override;
  int wake_fd() override { return remote_->wake_fd(); }
  void clear_wake() override { remote_->clear_wake(); }
  void close() override { remote_->close(); }
  std::optional<std::string> target() const override { return remote_->target(); }
  std::optional<nlohmann::json> details() const override;

 private:
  std::unique_ptr<Pty> remote_;
  std::string server_;
  std::optional<Login> login_;
  kyv_core::clock::Clock& clock_;
  kyv_core::clock::TimePoint last_check_;
  Check check_;
  Touch touch_;
};

// Starts sshd in the instance with these keys authorized.
std::unique_ptr<SshPty> sshd(const Daemon& d, const Caller& caller, const OrgId& org, std::string_view instance,
                             const std::vector<std::string>& keys);

// The daemon's SSH hook.
Hook ssh(std::shared_ptr<kyv_server::auth::AuthStore> store, std::shared_ptr<const Daemon> d);
// A fleet agent's SSH hook: only sessions its control plane forwards, with
// the keys it hands over; the control plane revalidates them.
Hook forwarded(std::shared_ptr<const Daemon> d);

// The first ordinary user of an /etc/passwd text.
std::optional<std::string> first_user(std::string_view passwd);


// ssh_host_keys.
void register_tools(kyv_server::server::mcp::Registry& r, std::shared_ptr<const Daemon> d);

}  // namespace kyv_daemon::daemon::ssh
