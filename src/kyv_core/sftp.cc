#include "kyv_core/sftp.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_core::sftp {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

error::Error short_packet() { return error::Error::protocol("sftp: short packet"); }

}  // namespace

std::string_view Reader::take(std::size_t n) {
  if (data_.size() < n) throw short_packet();
  std::string_view out = data_.substr(0, n);
  data_.remove_prefix(n);
  return out;
}

std::uint32_t Reader::u32() {
  std::string_view b = take(4);
  std::uint32_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

std::uint64_t Reader::u64() {
  std::string_view b = take(8);
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

std::optional<std::string_view> Reader::string() {
  if (data_.size() < 4) return std::nullopt;
  Reader probe(data_);
  std::uint32_t n = probe.u32();
  if (probe.remaining() < n) return std::nullopt;
  take(4);
  return take(n);
}

Sftp::Sftp(fd::UniqueFd stream, std::string context)
    : stream_(std::move(stream)), context_(std::move(context)) {}

Sftp Sftp::handshake(fd::UniqueFd stream, std::string_view instance) {
  Sftp s(std::move(stream), fmt::format("sftp to {}", instance));
  std::string version;
  put_u32(version, 3);
  s.send(kInit, version);
  auto [type, payload] = s.recv();
  if (type != kVersion) {
    s.stream_.reset();
    throw s.protocol(fmt::format("expected VERSION, got packet type {}", type));
  }
  return s;
}

error::Error Sftp::protocol(std::string_view message) const {
  return error::Error::protocol(fmt::format("{}: {}", context_, message));
}

void Sftp::send(std::uint8_t type, std::string_view payload) {
  std::string packet;
  packet.reserve(payload.size() + 5);
  put_u32(packet, static_cast<std::uint32_t>(payload.size() + 1));
  packet.push_back(static_cast<char>(type));
  packet.append(payload);
  std::string_view rest(packet);
  while (!rest.empty()) {
    ssize_t n = ::send(stream_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw protocol(error::IoError::from_errno(errno).text);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::pair<std::uint8_t, std::string> Sftp::recv() {
  auto read_exact = [&](char* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
      ssize_t n = ::read(stream_.get(), buf + got, len - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw protocol(error::IoError::from_errno(errno).text);
      }
      if (n == 0) throw protocol("failed to fill whole buffer");
      got += static_cast<std::size_t>(n);
    }
  };
  char head[4];
  read_exact(head, 4);
  std::uint32_t len = Reader(std::string_view(head, 4)).u32();
  if (len < 1 || len > kMaxPacket) throw protocol(fmt::format("packet of {} bytes", len));
  std::string body(len, '\0');
  read_exact(body.data(), len);
  auto type = static_cast<std::uint8_t>(body[0]);
  body.erase(0, 1);
  return {type, std::move(body)};
}

std::uint32_t Sftp::request(std::uint8_t type, std::string_view path, std::string_view rest) {
  std::uint32_t id = next_id_++;
  std::string payload;
  put_u32(payload, id);
  put_string(payload, path);
  payload.append(rest);
  send(type, payload);
  return id;
}

error::Error Sftp::failed(const std::string& label, std::uint32_t code, Reader& rest) const {
  std::string message;
  if (auto m = rest.string()) message = text::lossy_utf8(*m);
  if (message.empty()) message = fmt::format("SFTP status {}", code);
  return error::Error(error::OperationFailed{fmt::format("{} ({})", context_, label), message});
}

std::optional<Stat> Sftp::stat(std::string_view path) {
  std::uint32_t id = request(kStat, path, {});
  auto [type, payload] = recv();
  Reader r(payload);
  if (payload.size() < 4) throw short_packet();
  if (r.u32() != id) throw protocol("reply to another request");
  if (type == kStatus) {
    std::uint32_t code = r.u32();
    if (code == kStatusNoSuchFile) return std::nullopt;
    throw failed(fmt::format("stat {}", path), code, r);
  }
  if (type != kAttrs) throw protocol(fmt::format("unexpected packet type {}", type));
  std::uint32_t flags = r.u32();
  if (flags & kAttrSize) r.u64();
  if (!(flags & kAttrUidGid) || !(flags & kAttrPermissions)) {
    throw protocol(fmt::format("stat {}: no owner or mode", path));
  }
  Stat st;
  st.uid = r.u32();
  st.gid = r.u32();
  st.mode = r.u32() & 07777;
  return st;
}

void Sftp::setstat(std::string_view path, std::string_view attrs, const std::string& label) {
  std::uint32_t id = request(kSetstat, path, attrs);
  auto [type, payload] = recv();
  Reader r(payload);
  bool ours = false;
  if (type == kStatus && payload.size() >= 4) ours = Reader(payload).u32() == id;
  if (!ours) {
    if (type == kStatus && payload.size() < 4) throw short_packet();
    throw protocol(fmt::format("{}: unexpected reply type {}", label, type));
  }
  r.u32();
  std::uint32_t code = r.u32();
  if (code == kStatusOk) return;
  throw failed(label, code, r);
}

void Sftp::chown(std::string_view path, std::uint32_t uid, std::uint32_t gid) {
  std::string attrs;
  put_u32(attrs, kAttrUidGid);
  put_u32(attrs, uid);
  put_u32(attrs, gid);
  setstat(path, attrs, fmt::format("chown {}:{} {}", uid, gid, path));
}

void Sftp::chmod(std::string_view path, std::uint32_t mode) {
  std::string attrs;
  put_u32(attrs, kAttrPermissions);
  put_u32(attrs, mode & 07777);
  setstat(path, attrs, fmt::format("chmod {:04o} {}", mode, path));
}

}  // namespace kyv_core::sftp
