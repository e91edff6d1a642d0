#include "kyv_egress/mitm.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_egress/sniff.h"

namespace kyv_egress::mitm {

namespace text = kyv_core::text;
using http1::IoResult;
using kyv_core::error::IoKind;

namespace {

bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

bool young(kyv_core::clock::TimePoint now, kyv_core::clock::TimePoint made, std::chrono::nanoseconds life) {
  return now < made || now - made < life;
}

}  // namespace

std::expected<net::TlsConfigPtr, std::string> guest_config(Shared& shared, const std::string& host) {
  auto now = shared.clock().now();
  {
    std::lock_guard lock(shared.tls_mu);
    if (auto it = shared.tls_cache.find(host); it != shared.tls_cache.end() && young(now, it->second.made, kTlsCacheLife)) {
      return it->second.config;
    }
  }
  auto ca = shared.ca();
  if (!ca) return std::unexpected(std::string("the sandbox's CA is missing on this host"));
  auto cfg = server_config(*ca, host);
  if (!cfg) return cfg;
  std::lock_guard lock(shared.tls_mu);
  if (shared.tls_cache.size() > kTlsCacheMax) shared.tls_cache.clear();
  shared.tls_cache[host] = Shared::TlsEntry{shared.clock().now(), *cfg};
  return cfg;
}

namespace {

// The bound secrets' values, or the message that stops the connection.
std::expected<std::vector<rewrite::Pair>, std::string> fetch_pairs(Shared& shared,
                                                                   const std::vector<SecretBinding>& bindings) {
  std::vector<rewrite::Pair> pairs;
  for (const auto& b : bindings) {
    std::optional<std::string> value;
    auto now = shared.clock().now();
    {
      std::lock_guard lock(shared.secret_mu);
      if (auto it = shared.secret_cache.find(b.secret);
          it != shared.secret_cache.end() && young(now, it->second.fetched, kSecretLife)) {
        value = it->second.value;
      }
    }
    if (!value) {
      auto got = shared.env->secrets ? shared.env->secrets->get(shared.project, b.secret)
                                     : std::expected<std::string, std::string>(std::unexpected("no secret store"));
      if (!got) return std::unexpected(fmt::format("secret {} is not available: {}", b.secret, got.error()));
      std::lock_guard lock(shared.secret_mu);
      shared.secret_cache[b.secret] = Shared::SecretEntry{shared.clock().now(), *got};
      value = std::move(*got);
    }
    while (!value->empty() && (value->back() == '\r' || value->back() == '\n')) value->pop_back();
    if (value->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return std::unexpected(fmt::format("secret {} has line breaks or NUL and cannot travel in a header", b.secret));
    }
    pairs.push_back(rewrite::Pair{b.placeholder, std::move(*value)});
  }
  return pairs;
}

IoError bad_data(std::string text) { return IoError::custom(IoKind::InvalidData, std::move(text)); }

// The line end behind a chunk's data, checked, so that a body cannot hide a
// second request inside a chunk that runs long.
IoResult<void> chunk_end(http1::Conn& from, net::Stream* to) {
  auto crlf = from.read_exact_vec(2);
  if (!crlf) return std::unexpected(crlf.error());
  if (*crlf != "\r\n") return std::unexpected(bad_data("bad chunk end"));
  if (to) return http1::write_all(*to, *crlf);
  return {};
}

// Chunk data of `size` bytes, in pieces of at most kPiece, to `each`.
template <class F>
IoResult<void> chunk_pieces(http1::Conn& from, std::uint64_t size, F&& each) {
  while (size > 0) {
    auto piece = from.read_some(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece)));
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "the stream ended inside a chunk"));
    size -= piece->size();
    if (auto r = each(*piece); !r) return r;
  }
  return {};
}

IoResult<void> relay_chunked_raw(http1::Conn& from, net::Stream& to) {
  while (true) {
    auto line = from.read_line();
    if (!line) return std::unexpected(line.error());
    auto size = http1::chunk_size(*line);
    if (!size) return std::unexpected(size.error());
    if (auto w = http1::write_all(to, *line); !w) return w;
    if (*size == 0) {
      while (true) {
        auto t = from.read_line();
        if (!t) return std::unexpected(t.error());
        if (auto w = http1::write_all(to, *t); !w) return w;
        if (*t == "\n" || *t == "\r\n") return {};
      }
    }
    if (auto r = from.copy_exact(*size, to); !r) return r;
    if (auto r = chunk_end(from, &to); !r) return r;
  }
}

bool is_origin_form(const http1::Request& r) {
  if (!r.target.empty() && r.target.front() == '/') return true;
  return r.target == "*" && r.method == "OPTIONS";
}

}  // namespace

void prepare(http1::Request& request, const std::vector<rewrite::Pair>& pairs) {
  for (auto& [name, value] : request.head.headers) value = rewrite::request_header(value, pairs);
  request.target = rewrite::request_target(request.target, pairs);
  request.rebuild_first();
  request.head.set("Accept-Encoding", "identity");
}

IoResult<bool> send_body(net::Stream& guest, http1::Conn& host, http1::Head head, const http1::Framing& framing,
                         rewrite::Scrubber& scrubber, bool http10) {
  bool patterns = !scrubber.empty();
  auto close_after = [&](const http1::Head& h) { return h.has_token("connection", "close"); };
  auto write = [&](std::string_view s) { return http1::write_all(guest, s); };
  // A re-framed body: chunks for HTTP/1.1, the bytes until the close for 1.0.
  auto piece_out = [&](std::string_view s) -> IoResult<void> {
    if (s.empty()) return {};
    return write(http10 ? std::string(s) : http1::chunk(s));
  };
  auto reframe_head = [&](http1::Head& h) {
    h.remove("Content-Length");
    if (http10) {
      h.remove("Transfer-Encoding");
      h.set("Connection", "close");
    } else {
      h.set("Transfer-Encoding", "chunked");
    }
  };
  if (const auto* len = std::get_if<http1::Length>(&framing)) {
    if (!patterns) {
      if (auto w = write(head.to_bytes()); !w) return std::unexpected(w.error());
      if (auto r = host.copy_exact(len->n, guest); !r) return std::unexpected(r.error());
      return close_after(head);
    }
    if (len->n <= kWholeBody) {
      auto body = host.read_exact_vec(len->n);
      if (!body) return std::unexpected(body.error());
      std::string out = scrubber.run(*body, false);
      out += scrubber.finish();
      head.set("Content-Length", std::to_string(out.size()));
      if (auto w = write(head.to_bytes()); !w) return std::unexpected(w.error());
      if (auto w = write(out); !w) return std::unexpected(w.error());
      return close_after(head);
    }
    reframe_head(head);
    if (auto w = write(head.to_bytes()); !w) return std::unexpected(w.error());
    std::uint64_t left = len->n;
    while (left > 0) {
      auto piece = host.read_some(static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)));
      if (!piece) return std::unexpected(piece.error());
      if (piece->empty()) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "the stream ended inside a body"));
      left -= piece->size();
      if (auto w = piece_out(scrubber.run(*piece, false)); !w) return std::unexpected(w.error());
    }
    if (auto w = piece_out(scrubber.finish()); !w) return std::unexpected(w.error());
    if (http10) return true;
    if (auto w = write("0\r\n\r\n"); !w) return std::unexpected(w.error());
    return close_after(head);
  }
  if (std::holds_alternative<http1::Chunked>(framing)) {
    if (!patterns && !http10) {
      if (auto w = write(head.to_bytes()); !w) return std::unexpected(w.error());
      if (auto r = relay_chunked_raw(host, guest); !r) return std::unexpected(r.error());
      return close_after(head);
    }
    if (http10) {
      reframe_head(head);
    }
    if (auto w = write(head.to_bytes()); !w) return std::unexpected(w.error());
    while (true) {
      auto line = host.read_line();
      if (!line) return std::unexpected(line.error());
      auto size = http1::chunk_size(*line);
      if (!size) return std::unexpected(size.error());
      if (*size == 0) {
        while (true) {
          auto t = host.read_line();
          if (!t) return std::unexpected(t.error());
          if (*t == "\r\n" || *t == "\n") break;
        }
        if (auto w = piece_out(scrubber.finish()); !w) return std::unexpected(w.error());
        if (http10) return true;
        if (auto w = write("0\r\n\r\n"); !w) return std::unexpected(w.error());
        return close_after(head);
      }
      // Streamed through the scrubber, never held whole: the size comes
      // from the host without a bound.
      auto r = chunk_pieces(host, *size, [&](std::string_view p) { return piece_out(scrubber.run(p, false)); });
      if (!r) return std::unexpected(r.error());
      if (auto e = chunk_end(host, nullptr); !e) return std::unexpected(e.error());
    }
  }
  // Close-delimited (None does not occur for an answer).
  head.set("Connection", "close");
  if (auto w = write(head.to_bytes()); !w) return std::unexpected(w.error());
  if (std::holds_alternative<http1::None>(framing)) return true;
  while (true) {
    auto piece = host.read_some(kPiece);
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) break;
    std::string out = patterns ? scrubber.run(*piece, false) : std::move(*piece);
    if (!out.empty()) {
      if (auto w = write(out); !w) return std::unexpected(w.error());
    }
  }
  if (patterns) {
    if (auto w = write(scrubber.finish()); !w) return std::unexpected(w.error());
  }
  return true;
}

IoResult<Done> serve(http1::Conn& guest, http1::Conn& host, const Rewrite& rw) {
  auto answer = [&](std::string_view status, std::string_view message) -> IoResult<Done> {
    if (auto r = reply(guest.stream(), status, message); !r) return std::unexpected(r.error());
    return Done{};
  };
  while (true) {
    auto raw = guest.read_head();
    if (!raw) return std::unexpected(raw.error());
    if (raw->empty()) return Done{};
    auto req = http1::parse_request(*raw);
    if (!req) return answer("400 Bad Request", req.error());
    auto fr = http1::framing(req->head, false);
    if (!fr) return answer("400 Bad Request", fr.error());
    // Only a target relative to the server the guest named: an absolute
    // target would carry the secret to whatever host it names.
    if (!is_origin_form(*req)) return answer("400 Bad Request", "only origin-form request targets are relayed");
    const std::string* host_header = req->head.find("host");
    if (!host_header || !text::is_utf8(*host_header) || sniff::host_only(*host_header) != rw.host) {
      return answer("421 Misdirected Request", "Host does not match the TLS server name");
    }
    bool close = req->version == 0 || req->head.has_token("connection", "close");
    bool upgrade = req->head.has_token("connection", "upgrade") && req->head.find("upgrade") != nullptr;
    bool http10 = req->version == 0;
    prepare(*req, rw.pairs);
    bool has_body = !std::holds_alternative<http1::None>(*fr);
    if (has_body && req->head.has_token("expect", "100-continue")) {
      req->head.remove("Expect");
      if (auto w = guest.write("HTTP/1.1 100 Continue\r\n\r\n"); !w) return std::unexpected(w.error());
      if (auto f = guest.flush(); !f) return std::unexpected(f.error());
    }
    if (auto w = host.write(req->head.to_bytes()); !w) return std::unexpected(w.error());
    if (const auto* len = std::get_if<http1::Length>(&*fr)) {
      if (auto r = guest.copy_exact(len->n, host.stream()); !r) return std::unexpected(r.error());
    } else if (std::holds_alternative<http1::Chunked>(*fr)) {
      if (auto r = relay_chunked_raw(guest, host.stream()); !r) return std::unexpected(r.error());
    }
    if (auto f = host.flush(); !f) return std::unexpected(f.error());
    auto patterns = rewrite::scrub_patterns(rw.pairs);
    bool answer_close = false;
    while (true) {
      auto rhead = host.read_head();
      if (!rhead) return std::unexpected(rhead.error());
      if (rhead->empty()) return answer("502 Bad Gateway", "the host closed the connection");
      auto resp = http1::parse_response(*rhead);
      if (!resp) return answer("502 Bad Gateway", resp.error());
      for (auto& [name, value] : resp->head.headers) value = rewrite::scrub_header(value, patterns);
      if (resp->status == 101 && upgrade) {
        if (auto w = guest.write(resp->head.to_bytes()); !w) return std::unexpected(w.error());
        if (auto f = guest.flush(); !f) return std::unexpected(f.error());
        return Done{true};
      }
      bool informational = resp->status >= 100 && resp->status <= 199;
      if (informational || req->method == "HEAD" || resp->status == 204 || resp->status == 304) {
        if (auto w = guest.write(resp->head.to_bytes()); !w) return std::unexpected(w.error());
        if (auto f = guest.flush(); !f) return std::unexpected(f.error());
        if (informational) continue;
        answer_close = resp->head.has_token("connection", "close");
        break;
      }
      auto afr = http1::framing(resp->head, true);
      if (!afr) return answer("502 Bad Gateway", afr.error());
      if (!patterns.empty()) {
        // A coded body would carry the secret past the scrubber unseen.
        for (const auto& [k, v] : resp->head.headers) {
          if (text::iequals_ascii(k, "content-encoding") && !text::iequals_ascii(text::trim(v), "identity")) {
            return answer("502 Bad Gateway",
                          fmt::format("the answer is encoded ({}) and cannot be scrubbed", text::lossy_utf8(v)));
          }
        }
      }
      rewrite::Scrubber scrubber(patterns);
      auto sent = send_body(guest.stream(), host, std::move(resp->head), *afr, scrubber, http10);
      if (!sent) return std::unexpected(sent.error());
      if (auto f = guest.flush(); !f) return std::unexpected(f.error());
      answer_close = *sent;
      break;
    }
    if (answer_close || close) return Done{};
  }
}

IoResult<void> tunnel(http1::Conn& guest, http1::Conn& host, std::chrono::nanoseconds idle,
                      kyv_core::clock::Clock& clock) {
  if (!guest.buf().empty()) {
    if (auto w = host.write(guest.buf()); !w) return w;
    guest.buf().clear();
  }
  if (!host.buf().empty()) {
    if (auto w = guest.write(host.buf()); !w) return w;
    host.buf().clear();
  }
  auto last = clock.now();
  char buf[16'384];
  auto pass = [&](http1::Conn& from, http1::Conn& to, bool& got) -> IoResult<bool> {
    auto n = from.stream().read(buf, sizeof buf);
    if (!n) {
      if (n.error().kind == IoKind::WouldBlock || n.error().kind == IoKind::TimedOut) return true;
      return std::unexpected(n.error());
    }
    if (*n == 0) return false;
    got = true;
    if (auto w = to.write(std::string_view(buf, *n)); !w) return std::unexpected(w.error());
    return true;
  };
  while (true) {
    bool got = false;
    auto a = pass(guest, host, got);
    if (!a) return std::unexpected(a.error());
    if (!*a) return {};
    auto b = pass(host, guest, got);
    if (!b) return std::unexpected(b.error());
    if (!*b) return {};
    auto now = clock.now();
    if (got) {
      last = now;
    } else if (now - last > idle) {
      return {};
    }
  }
}

void intercept(const std::shared_ptr<Shared>& shared, kyv_core::fd::UniqueFd client, std::string sniffed,
               const std::string& host, std::uint16_t port, const std::vector<SecretBinding>& bindings) {
  auto cfg = guest_config(*shared, host);
  if (!cfg) {
    shared->deny(host, port, fmt::format("cannot intercept: {}", cfg.error()));
    return;
  }
  int cfd = client.get();
  auto guest = GuestTls::make(*cfg, std::move(client), std::move(sniffed));
  if (!guest) return;
  set_timeout(cfd, kHandshakeWait);
  if (!guest->handshake()) {
    shared->deny(host, port, "TLS handshake with the guest failed (does it trust the sandbox CA?)");
    return;
  }
  set_timeout(cfd, kIdle);
  auto pairs = fetch_pairs(*shared, bindings);
  if (!pairs) {
    shared->log(pairs.error());
    (void)fail(*guest, pairs.error());
    guest->end();
    return;
  }
  auto refuse = [&](const std::string& why) {
    shared->deny(host, port, why);
    (void)fail(*guest, why);
    guest->end();
  };
  auto up = shared->upstream.connect(host, port);
  if (!up) return refuse(up.error());
  int ufd = up->get();
  set_timeout(ufd, kIdle);
  if (!net::parse_ip(host) && !is_dns_name(host)) return refuse("invalid dns name");
  auto tls = net::tls(shared->client_tls, host, net::TcpStream(std::move(*up)));
  if (!tls) return refuse(tls.error().message);
  if (auto h = tls->flush(); !h) {
    return refuse(fmt::format("TLS to {}: {}", host, h.error().text));
  }
  http1::Conn gconn(*guest);
  http1::Conn hconn(*tls);
  auto done = serve(gconn, hconn, Rewrite{host, std::move(*pairs)});
  if (done && done->upgraded) {
    set_timeout(cfd, std::chrono::milliseconds(10));
    set_timeout(ufd, std::chrono::milliseconds(10));
    (void)tunnel(gconn, hconn, kIdle, shared->clock());
  }
  guest->end();
}

}  // namespace kyv_egress::mitm
