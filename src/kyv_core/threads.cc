#include "kyv_core/threads.h"

#include <pthread.h>

#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace kyv_core::threads {

void name_this_thread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

OwnedThread::OwnedThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), done_(std::make_shared<Done>()) {
  thread_ = std::thread([done = done_, name = name_, body = std::move(body)] {
    name_this_thread(name);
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
  if (finished && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool OwnedThread::join_for(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return true;
  }
  {
    std::unique_lock lock(done_->mu);
    if (!done_->cv.wait_for(lock, limit, [&] { return done_->done; })) return false;
  }
  thread_.join();
  return true;
}

bool OwnedThread::join_or_report(std::chrono::milliseconds limit) {
  if (join_for(limit)) return true;
  const std::string line =
      fmt::format("kyv serve: thread {} did not stop within {}\n", name_, error::format_duration(limit));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return false;
}

}  // namespace kyv_core::threads
