// incusd-sim: a simulated incusd on a unix socket, for kyv's tests.
//
//   incusd-sim --socket PATH [--state DIR] [--exit-with-parent]
//                                            serve (state defaults to PATH's directory + "/state");
//                                            with --exit-with-parent, end when the process that
//                                            started it ends, however it ends
//   incusd-sim --list-routes                 print "METHOD PATTERN" of every API route
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "exec.h"
#include "guest/guest.h"
#include "handlers.h"
#include "networks.h"
#include "usage.h"
#include "kyv_core/error.h"
#include "kyv_core/process.h"
#include "operations.h"
#include "server.h"
#include "state.h"

namespace incusd_sim {

Router api_router() {
  Router r;
  register_server(r);
  register_operations(r);
  register_instances(r);
  register_files(r);
  register_storage(r);
  register_projects(r);
  register_images(r);
  register_networks(r);
  register_exec(r);
  register_sftp(r);
  return r;
}

Router control_router() {
  Router r;
  register_control(r);
  register_control_net(r);
  return r;
}

// A harness killed outright (a test's time limit, kill -9) must not leave
// the simulator and its guests behind: its end is watched through a pidfd,
// and the simulator then goes as if killed too. Its guests end with it,
// as their lifelines close.
void exit_with_parent() {
  const pid_t parent = ::getppid();
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (fd < 0 || parent == 1) {
    std::fprintf(stderr, "incusd-sim: the process that started it has gone\n");
    std::_Exit(1);
  }
  std::thread([fd] {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    std::_Exit(0);
  }).detach();
}

}  // namespace incusd_sim

int main(int argc, char** argv) {
  kyv_core::process::init();
  std::filesystem::path socket;
  std::filesystem::path state_dir;
  bool exit_with_parent = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--list-routes") {
      const incusd_sim::Router api = incusd_sim::api_router();
      for (const auto& r : api.routes()) std::printf("%s %s\n", r.method.c_str(), r.pattern.c_str());
      return 0;
    }
    if (a == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (a == "--state" && i + 1 < argc) {
      state_dir = argv[++i];
    } else if (a == "--exit-with-parent") {
      exit_with_parent = true;
    } else {
      std::fprintf(stderr, "usage: incusd-sim --socket PATH [--state DIR] [--exit-with-parent] | --list-routes\n");
      return 2;
    }
  }
  if (socket.empty()) {
    std::fprintf(stderr, "usage: incusd-sim --socket PATH [--state DIR] [--exit-with-parent] | --list-routes\n");
    return 2;
  }
  if (state_dir.empty()) state_dir = socket.parent_path() / "state";
  try {
    // Forked now, while the simulator is one small thread: guests are
    // cloned from it, and a clone costs what its parent has mapped.
    incusd_sim::guest::start_spawner();
    if (exit_with_parent) incusd_sim::exit_with_parent();
    std::filesystem::create_directories(state_dir);
    static incusd_sim::State state(std::filesystem::absolute(state_dir));
    incusd_sim::usage::sweep_stale_cgroups();
    {
      std::lock_guard lk(state.mu);
      incusd_sim::netlive::start_all(state);
    }
    static const incusd_sim::Router api = incusd_sim::api_router();
    static const incusd_sim::Router control = incusd_sim::control_router();
    incusd_sim::Server server(state, api, control);
    server.serve(socket);
  } catch (const kyv_core::error::Error& e) {
    std::fprintf(stderr, "incusd-sim: %s\n", e.message().c_str());
    return 1;
  } catch (const std::filesystem::filesystem_error& e) {
    std::fprintf(stderr, "incusd-sim: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "incusd-sim: %s\n", kyv_core::error::describe_exception(e).c_str());
    return 1;
  }
}
