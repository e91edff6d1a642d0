/*
 * Finds out whether an image exists in its registry by running skopeo, and turns the answer into
 * silence, a message or an Invalid error. The check starts with remote, which picks out the images
 * that can be looked up, then calls the probe function it was given, and may call it again for a
 * suggested spelling. The probe resolves the registry host, starts skopeo, and lets two threads
 * drain its pipes while the calling thread waits for the exit within a limit. Only after a failed
 * exit does classify read the error text and sort it into missing, denied or unchecked.
 */
#include "kyv_core/image_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/process.h"
#include "kyv_core/text.h"

extern char** environ;

namespace kyv_core::image_check {

namespace {

constexpr std::string_view kDockerHubHost = "docker.io";
constexpr std::string_view kGhcrHost = "ghcr.io";

// A registry failure that is neither "missing" nor "denied" is not shown:
// its text (refused, reset, timed out, no route) would tell a caller which
// hosts and ports answer inside the network.
constexpr std::string_view kUnreachable = "the registry gave no usable answer";

// What a reader thread gathers; shared so that a detached reader may
// outlive the probe.
struct Pipe {
  // Guards the fields below, which the reader thread writes and the probing thread reads.
  std::mutex mu;
  std::string text;
  bool done = false;
};

// Owns the descriptor and gathers into a local buffer, publishing once at the end of the stream.
// Until then the shared text is empty, not partial.
void drain(fd::UniqueFd fd, std::shared_ptr<Pipe> out) {
  std::string buf;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  std::lock_guard lk(out->mu);
  // Output that is not UTF-8 is dropped whole, so later code can put the text into messages.
  out->text = text::is_utf8(buf) ? std::move(buf) : std::string();
  out->done = true;
}

std::string take(const std::shared_ptr<Pipe>& p) {
  std::lock_guard lk(p->mu);
  return p->text;
}

}  // namespace

// HOST[:PORT] -> (host, port), the port 443 by default.
std::pair<std::string, std::uint16_t> host_port(std::string_view hp) {
  std::string_view host = hp;
  std::string_view port;
  // Brackets set off an IPv6 address, whose own colons would confuse the search for a port:
  // "[::1]:5000" gives "::1" and 5000.
  if (hp.starts_with("[")) {
    std::size_t close = hp.find(']');
    host = hp.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':') port = hp.substr(close + 2);
  } else if (std::size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  unsigned long p = 443;
  if (!port.empty()) {
    p = 0;
    // 70000 marks a bad port and sticks, because the p <= 65535 test then fails for each later
    // character. "50x0" goes 5, 50, 70000, 70000 and falls back to 443, as does 65536.
    for (char c : port) p = (c >= '0' && c <= '9' && p <= 65535) ? p * 10 + static_cast<unsigned long>(c - '0') : 70000;
    if (p == 0 || p > 65535) p = 443;
  }
  return {std::string(host), static_cast<std::uint16_t>(p)};
}

std::optional<std::pair<std::string, std::string>> remote(std::string_view image) {
  std::optional<plan::ImageSource> source;
  try {
    source = plan::ImageSource::parse(image);
  } catch (const error::Error&) {
    return std::nullopt;
  }
  // Anything that is not an OCI image on an https server yields nothing, which makes probe answer
  // found and check return without a lookup.
  if (source->protocol != "oci" || !source->server || !source->server->starts_with("https://")) return std::nullopt;
  std::string host = source->server->substr(8);
  std::string name = host == kDockerHubHost ? "Docker Hub" : host == kGhcrHost ? "GitHub Container Registry" : host;
  return std::pair{fmt::format("docker://{}/{}", host, source->alias), name};
}

// The detail comes from the last line that is not blank, but the kind is decided by phrases
// anywhere in the text.
ImageProbe classify(std::string_view text) {
  std::string_view last;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim(line).empty()) last = line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string detail;
  if (!text::trim(last).empty()) {
    std::string base;
    if (std::size_t m = last.find("msg=\""); m != std::string_view::npos) {
      // Starts after the five characters of `msg="` and stops at the closing quote. A backslash is
      // dropped and the character after it kept, so an escaped quote does not end the message.
      for (std::size_t i = m + 5; i < last.size() && last[i] != '"'; ++i) {
        if (last[i] == '\\' && i + 1 < last.size()) ++i;
        base += last[i];
      }
    } else {
      base = std::string(text::trim(last));
    }
    // Keeps what follows the last ": ", the innermost cause: "reading manifest: manifest unknown"
    // becomes "manifest unknown".
    std::size_t sep = base.rfind(": ");
    detail = std::string(text::trim(sep == std::string::npos ? std::string_view(base) : std::string_view(base).substr(sep + 2)));
  }
  if (detail.empty()) detail = "no reason given";
  std::string lower = text::to_lower_ascii(text);
  auto any = [&](std::initializer_list<std::string_view> phrases) {
    for (auto p : phrases) {
      if (lower.find(p) != std::string::npos) return true;
    }
    return false;
  };
  // Tested before the denial phrases, so a text with both counts as missing. The order matters to
  // check, which throws for missing but returns a message for denied.
  if (any({"manifest unknown", "name unknown", "no image found in manifest list", "not found: manifest"})) {
    return ImageProbe::missing(detail);
  }
  if (any({"denied", "unauthorized", "authentication required", "401", "403 forbidden"})) {
    return ImageProbe::denied(detail);
  }
  return ImageProbe::unchecked(detail);
}

ImageProbe probe(std::string_view image, std::chrono::nanoseconds limit, const ProbeOptions& options) {
  auto target = remote(image);
  if (!target) return ImageProbe::found();
  // The registry must be a public address before anything is sent to it.
  auto source = plan::ImageSource::parse(image);
  auto [host, port] = host_port(std::string_view(*source.server).substr(8));
  if (auto addrs = net::resolve(host, port, false, options.dialer); !addrs) {
    return ImageProbe::unchecked(addrs.error().message);
  }

  // --no-creds: the daemon user's registry logins are never offered to a
  // registry that a deploy names.
  auto started = process::spawn_piped(
      {options.program, "inspect", "--no-creds", "--no-tags", "--format", "{{.Digest}}", target->first});
  if (!started) return ImageProbe::unchecked(fmt::format("cannot run skopeo: {}", std::strerror(started.error())));
  const pid_t pid = started->pid;
  fd::UniqueFd out_r = std::move(started->out);
  fd::UniqueFd err_r = std::move(started->err);

  auto out = std::make_shared<Pipe>();
  auto err = std::make_shared<Pipe>();
  // Both pipes are drained while skopeo runs; a full pipe that nobody reads would block it and use
  // up the limit.
  std::thread out_reader(drain, std::move(out_r), out);
  std::thread err_reader(drain, std::move(err_r), err);

  clock::Clock& clk = options.clock ? *options.clock : clock::system();
  const auto start = clk.now();
  // On the real clock the wait wakes the moment skopeo exits (its pidfd
  // becomes readable) instead of at the next 50 ms step; many lookups run
  // side by side for one deploy, each step would add to all of them.
  fd::UniqueFd exited;
  // With any other clock no pidfd is opened, so the wait below sleeps on that clock and the limit
  // follows its time.
  if (&clk == &clock::system()) exited = fd::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int status = 0;
  while (true) {
    // Asked before the limit is tested, so a skopeo that has already exited is judged by its
    // status even if time has run out.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      // Saved because the kill and waitpid below may overwrite errno.
      int e = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      out_reader.detach();
      err_reader.detach();
      return ImageProbe::unchecked(fmt::format("skopeo: {}", std::strerror(e)));
    }
    if (clk.now() - start > limit) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // Joining could wait past the limit if another process still holds a pipe's write end. Each
      // detached reader owns its descriptor and shares its Pipe, so it can finish after this
      // function returns.
      out_reader.detach();
      err_reader.detach();
      return ImageProbe::unchecked(fmt::format(
          "no answer within {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    if (exited) {
      // The 50 ms timeout brings the loop back to the limit test; the result of poll is ignored
      // because waitpid decides whether skopeo has ended.
      pollfd p{exited.get(), POLLIN, 0};
      (void)::poll(&p, 1, 50);
    } else {
      clk.sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The readers must end before take is called, or the text could still be empty.
  out_reader.join();
  err_reader.join();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::string digest(text::trim(take(out)));
    // 71 is the 7 characters of "sha256:" plus 64 hex digits. Other output still means found, just
    // without a digest.
    if (digest.size() == 71 && digest.starts_with("sha256:")) return ImageProbe::found(digest);
    return ImageProbe::found();
  }
  ImageProbe result = classify(take(err));
  // Missing and Denied keep the detail taken from skopeo's text; this kind alone has it replaced.
  if (result.kind == ImageProbe::Kind::Unchecked) result.detail = std::string(kUnreachable);
  return result;
}

// Guesses that a colon was typed for the slash between owner and name: "docker:traefik:whoami"
// becomes "docker:traefik/whoami". A slash, a digest or a second colon rules that out.
// "docker:nginx:1.27" also gets a candidate, so the result is a guess until it is probed.
std::optional<std::string> suggestion(std::string_view image) {
  if (!image.starts_with("docker:")) return std::nullopt;
  std::string_view rest = image.substr(7);
  if (rest.find('/') != std::string_view::npos || rest.find('@') != std::string_view::npos) return std::nullopt;
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(0, colon);
  std::string_view tag = rest.substr(colon + 1);
  if (name.empty() || tag.empty() || tag.find(':') != std::string_view::npos) return std::nullopt;
  return fmt::format("docker:{}/{}", name, tag);
}

std::string not_found(std::string_view image, std::string_view registry, std::string_view detail,
                      const std::optional<std::string>& suggested) {
  std::string head = fmt::format("image {} not found on {} ({})", image, registry, detail);
  if (suggested) return fmt::format("{}: did you mean {}?", head, *suggested);
  return head +
         ": check the name and tag (Docker Hub images are docker:NAME[:TAG] or docker:OWNER/NAME[:TAG], e.g. "
         "docker:nginx:1.27 or docker:traefik/whoami)";
}

std::optional<std::string> check(std::string_view image, const ProbeFn& probe_fn) {
  auto target = remote(image);
  if (!target) return std::nullopt;
  const std::string& registry = target->second;
  ImageProbe result = probe_fn(image);
  // Runs a second lookup, so it is called just for missing and denied images, and offers the other
  // spelling only when the probe finds it.
  auto found_suggestion = [&]() -> std::optional<std::string> {
    auto s = suggestion(image);
    if (s && probe_fn(*s).kind == ImageProbe::Kind::Found) return s;
    return std::nullopt;
  };
  switch (result.kind) {
    case ImageProbe::Kind::Found:
      return std::nullopt;
    case ImageProbe::Kind::Missing:
      throw error::Error::invalid(not_found(image, registry, result.detail, found_suggestion()));
    case ImageProbe::Kind::Denied:
      if (auto s = found_suggestion()) {
        return fmt::format(
            "{} refused to show image {} without credentials ({}): it is private or does not exist. Did you mean {}?",
            registry, image, result.detail, *s);
      }
      return fmt::format(
          "{} refused to show image {} without credentials ({}): if it is private, the host needs credentials to "
          "pull it; if it does not exist, the deploy will fail",
          registry, image, result.detail);
    case ImageProbe::Kind::Unchecked:
      break;
  }
  // An inconclusive lookup does not block the caller: it returns a message where a missing image
  // throws.
  return fmt::format("could not check image {} on {} ({}); saved unchecked", image, registry, result.detail);
}

}  // namespace kyv_core::image_check
