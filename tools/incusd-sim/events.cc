#include "events.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "envelope.h"
#include "kyv_core/text.h"
#include "router.h"
#include "state.h"

namespace incusd_sim {

namespace text = kyv_core::text;

namespace {

constexpr std::size_t kMaxQueue = 10000;

bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

bool EventFilter::accepts(const Json& event) const {
  std::string type = event.value("type", std::string());
  if (!types.empty() && !types.count(type)) return false;
  if (all_projects) return true;
  std::string p = event.value("project", std::string());
  // Server-wide events (logging) carry no project and reach everyone.
  return p.empty() || p == project;
}

std::shared_ptr<EventHub::Listener> EventHub::subscribe(EventFilter filter) {
  auto l = std::make_shared<Listener>();
  l->filter = std::move(filter);
  std::lock_guard lk(mu_);
  listeners_.push_back(l);
  return l;
}

void EventHub::unsubscribe(const std::shared_ptr<Listener>& l) {
  std::lock_guard lk(mu_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
}

void EventHub::publish(Json event) {
  {
    // Nobody listening (the usual case of a busy simulator): nothing to
    // write out.
    std::lock_guard lk(mu_);
    if (listeners_.empty()) return;
  }
  if (!event.contains("timestamp")) event["timestamp"] = now_rfc3339();
  if (!event.contains("location")) event["location"] = "none";
  std::string text = event.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lk(mu_);
  for (const auto& l : listeners_) {
    if (!l->filter.accepts(event)) continue;
    std::lock_guard lk2(l->mu);
    if (l->queue.size() >= kMaxQueue) {
      l->dropped = true;
    } else {
      l->queue.push_back(text);
    }
    l->cv.notify_all();
  }
}

void EventHub::break_all() {
  std::lock_guard lk(mu_);
  for (const auto& l : listeners_) {
    std::lock_guard lk2(l->mu);
    l->broken = true;
    l->cv.notify_all();
  }
}

namespace ws {

std::string accept_key(const std::string& client_key) {
  std::string in = client_key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, md, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string frame(int opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    f.push_back(126);
    f.push_back(static_cast<char>((n >> 8) & 0xff));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  f.append(payload);
  return f;
}

}  // namespace ws

Response events_handler(Ctx& ctx) {
  const Request& req = ctx.req;
  auto upgrade = req.header("Upgrade");
  auto key = req.header("Sec-WebSocket-Key");
  if (!upgrade || !text::iequals_ascii(text::trim(*upgrade), "websocket") || !key) {
    throw HttpError{400, "Missing websocket upgrade"};
  }
  EventFilter filter;
  std::string types = req.query_or("type");
  std::size_t i = 0;
  while (i < types.size()) {
    auto j = types.find(',', i);
    if (j == std::string::npos) j = types.size();
    std::string t(text::trim(std::string_view(types).substr(i, j - i)));
    if (!t.empty()) {
      if (t != "logging" && t != "operation" && t != "lifecycle") {
        throw HttpError{400, "'" + t + "' isn't a supported event type"};
      }
      filter.types.insert(t);
    }
    i = j + 1;
  }
  std::string all = req.query_or("all-projects");
  filter.all_projects = all == "true" || all == "1";
  filter.project = req.project();
  {
    std::lock_guard lk(ctx.state.mu);
    if (!filter.all_projects) ctx.state.project(filter.project);
  }
  std::string accept = ws::accept_key(std::string(text::trim(*key)));
  EventHub* hub = &ctx.state.events;

  Response r;
  r.takeover = [hub, filter, accept](int fd) {
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    auto listener = hub->subscribe(filter);
    std::mutex write_mu;
    auto send = [&](std::string_view bytes) {
      std::lock_guard lk(write_mu);
      return write_all(fd, bytes);
    };
    if (!send(head)) {
      hub->unsubscribe(listener);
      return;
    }
    std::atomic<bool> closed{false};
    // The reader answers pings and notices the close.
    std::thread reader([&] {
      for (;;) {
        unsigned char h[2];
        if (!read_exact(fd, h, 2)) break;
        int opcode = h[0] & 0x0f;
        std::uint64_t len = h[1] & 0x7f;
        if (len == 126) {
          unsigned char e[2];
          if (!read_exact(fd, e, 2)) break;
          len = (std::uint64_t(e[0]) << 8) | e[1];
        } else if (len == 127) {
          unsigned char e[8];
          if (!read_exact(fd, e, 8)) break;
          len = 0;
          for (unsigned char c : e) len = (len << 8) | c;
        }
        if (len > (1u << 20)) break;
        unsigned char mask[4] = {0, 0, 0, 0};
        if ((h[1] & 0x80) && !read_exact(fd, mask, 4)) break;
        std::string payload(len, '\0');
        if (len && !read_exact(fd, payload.data(), len)) break;
        for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(payload[k] ^ mask[k % 4]);
        if (opcode == 0x8) {
          send(ws::frame(0x8, payload.substr(0, 2)));
          break;
        }
        if (opcode == 0x9) send(ws::frame(0xA, payload));
      }
      closed = true;
      std::lock_guard lk(listener->mu);
      listener->cv.notify_all();
    });
    for (;;) {
      std::unique_lock lk(listener->mu);
      listener->cv.wait_for(lk, std::chrono::milliseconds(500),
                            [&] { return closed || listener->broken || listener->dropped || !listener->queue.empty(); });
      if (closed || listener->broken) break;
      if (listener->dropped) {
        lk.unlock();
        send(ws::frame(0x8, std::string("\x03\xf0", 2)));
        break;
      }
      std::deque<std::string> batch;
      batch.swap(listener->queue);
      lk.unlock();
      bool ok = true;
      for (const auto& e : batch) {
        if (!send(ws::frame(0x1, e))) {
          ok = false;
          break;
        }
      }
      if (!ok) break;
    }
    hub->unsubscribe(listener);
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
  };
  return r;
}

}  // namespace incusd_sim
