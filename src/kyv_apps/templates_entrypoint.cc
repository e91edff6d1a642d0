// The image entrypoint lookup: skopeo reads the image configuration from its
// registry, without pulling the image and without the daemon's logins.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kyv_apps/templates.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/image_check.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/process.h"
#include "kyv_core/record/json.h"

namespace kyv_apps::templates {

using kyv_core::error::Error;

namespace {

// What a reader gathers. Shared with the reader, so that a reader left
// behind after a kill writes into its own buffer, never into a frame that
// has returned.
struct Pipe {
  std::mutex mu;
  std::string text;
  std::atomic<bool> over{false};
};

// Reads to the end, keeping at most `cap` bytes; one byte more marks the
// output as too large and stops reading.
void drain(kyv_core::fd::UniqueFd fd, std::shared_ptr<Pipe> out, std::size_t cap, bool keep) {
  std::string buf;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!keep) continue;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (buf.size() > cap) {
      out->over = true;
      return;
    }
  }
  std::lock_guard lk(out->mu);
  out->text = std::move(buf);
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<std::vector<std::string>> skopeo_entrypoint(const std::string& image, const EntrypointOptions& options) {
  auto source = kyv_core::plan::ImageSource::parse(image);
  if (source.protocol != "oci") throw Error::invalid(fmt::format("{} is not an OCI image", image));
  if (!source.server || !source.server->starts_with("https://")) throw Error::invalid(fmt::format("{}: no registry", image));
  auto target = kyv_core::image_check::remote(image);
  if (!target) throw Error::invalid(fmt::format("{}: no registry", image));
  const std::string& ref = target->first;

  // A catalog names the registry: its address passes the outbound guard
  // before anything is sent to it.
  auto [host, port] = kyv_core::image_check::host_port(std::string_view(*source.server).substr(8));
  if (auto addrs = kyv_core::net::resolve(host, port, options.allow_private, options.dialer); !addrs) {
    throw Error::invalid(fmt::format("skopeo inspect {}: {}", ref, addrs.error().message));
  }

  // --no-creds: the daemon user's registry logins are never offered to a
  // registry that a template names.
  auto started = kyv_core::process::spawn_piped({options.program, "inspect", "--no-creds", "--config", ref});
  if (!started) throw Error::invalid(fmt::format("skopeo: {}", std::strerror(started.error())));
  const pid_t pid = started->pid;

  auto out = std::make_shared<Pipe>();
  auto err = std::make_shared<Pipe>();
  std::thread out_reader, err_reader;
  try {
    out_reader = std::thread(drain, std::move(started->out), out, kMaxImageConfig, true);
    err_reader = std::thread(drain, std::move(started->err), err, 0, false);
  } catch (const std::system_error& e) {
    kill_and_reap(pid);
    if (out_reader.joinable()) out_reader.detach();
    throw Error::invalid(fmt::format("skopeo inspect {}: {}", ref, e.what()));
  }
  auto abandon = [&] {
    kill_and_reap(pid);
    out_reader.detach();
    err_reader.detach();
  };

  kyv_core::clock::Clock& clk = options.clock ? *options.clock : kyv_core::clock::system();
  const auto start = clk.now();
  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      int e = errno;
      abandon();
      throw Error::io(kyv_core::error::IoError::from_errno(e));
    }
    if (out->over) {
      abandon();
      throw Error::invalid(fmt::format("skopeo inspect {}: the image configuration is over 4 MiB", ref));
    }
    if (clk.now() - start > options.limit) {
      abandon();
      throw Error::invalid(fmt::format("skopeo inspect {}: timed out", ref));
    }
    clk.sleep_for(std::chrono::milliseconds(100));
  }
  out_reader.join();
  err_reader.join();
  if (out->over) throw Error::invalid(fmt::format("skopeo inspect {}: the image configuration is over 4 MiB", ref));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Error::invalid(fmt::format("skopeo inspect {} failed", ref));

  std::string text;
  {
    std::lock_guard lk(out->mu);
    text = std::move(out->text);
  }
  Json config;
  try {
    config = kyv_core::record::json::to_value(kyv_core::record::json::parse(text));
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("skopeo inspect {}: {}", ref, e.message()));
  }
  const Json* entry = nullptr;
  if (config.is_object()) {
    auto c = config.find("config");
    if (c != config.end() && c->is_object()) {
      auto ep = c->find("Entrypoint");
      if (ep != c->end()) entry = &*ep;
    }
  }
  if (!entry || !entry->is_array()) return std::nullopt;
  std::vector<std::string> words;
  for (const auto& w : *entry) {
    if (w.is_string()) words.push_back(w.get<std::string>());
  }
  return words;
}

}  // namespace kyv_apps::templates
