#include "kyv_daemon/owned_thread.h"

#include <unistd.h>

#include <cstdio>

#include "kyv_server/server/listen.h"

namespace kyv_daemon::daemon {

OwnedThread::OwnedThread(std::string name, std::function<void()> body) : done_(std::make_shared<Done>()) {
  thread_ = std::thread([done = done_, name = std::move(name), body = std::move(body)] {
    kyv_server::server::listen::name_this_thread(name);
    body();
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
}

OwnedThread::~OwnedThread() {
  if (!thread_.joinable()) return;
  bool finished;
  {
    std::lock_guard lock(done_->mu);
    finished = done_->done;
  }
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool OwnedThread::join_for(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(done_->mu);
    if (!done_->cv.wait_for(lock, limit, [&] { return done_->done; })) return false;
  }
  thread_.join();
  return true;
}

void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace kyv_daemon::daemon
