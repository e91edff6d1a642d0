// A stand-in for the tools' release sites, as the image recipes reach them:
// an HTTPS server of files in the simulator's host-side network (listening
// on every address there, so a guest reaches it at its bridge's gateway),
// with a certificate of its own for that address that a test's base image
// trusts. Beside it, the release files the recipes fetch, made small:
// archives of scripts answering --version, and each release's checksum file.
// Made with `Loopback`, it serves on 127.0.0.1 of the test's own network
// instead, for downloads the daemon makes itself.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "kyv_core/fd.h"
#include "kyv_core/registry/oci.h"
#include "support/local_server.h"
#include "support/sim.h"
#include "support/test_tls.h"

namespace kyv_test {

inline std::string sha256_of(std::string_view data) { return kyv_core::registry::oci::digest_of(data).substr(7); }

class ReleaseMirror {
 public:
  // The gateway of the simulator's seeded bridge, where guests find it.
  static constexpr const char* kAddress = "10.122.0.1";

  struct Loopback {};
  explicit ReleaseMirror(Loopback) : address_("127.0.0.1"), cert_(make_self_signed({}, {address_})) {
    server_ = std::make_unique<LocalServer>([this](int fd) { answer(fd); });
  }

  explicit ReleaseMirror(const Sim& sim) : address_(kAddress), cert_(make_self_signed({}, {kAddress})) {
    // A socket belongs to the network it was made in: make the listener in
    // the simulator's, then come back.
    kyv_core::fd::UniqueFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    const std::string path = sim.get("/sim/netns").at("path");
    kyv_core::fd::UniqueFd there(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!home || !there || ::setns(there.get(), CLONE_NEWNET) != 0)
      throw std::runtime_error("cannot enter the simulator's network " + path);
    try {
      server_ = std::make_unique<LocalServer>([this](int fd) { answer(fd); }, AF_INET, "0.0.0.0");
    } catch (...) {
      ::setns(home.get(), CLONE_NEWNET);
      throw;
    }
    if (::setns(home.get(), CLONE_NEWNET) != 0) throw std::runtime_error("cannot leave the simulator's network");
  }

  std::string base() const { return "https://" + address_ + ":" + std::to_string(server_->port()); }
  // The certificate guests must trust (PEM).
  const std::string& ca_pem() const { return cert_.cert_pem; }

  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }
  std::string file(const std::string& path) {
    std::lock_guard lock(mu_);
    return files_.at(path);
  }
  std::vector<std::string> requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  void answer(int fd) {
    serve_tls(fd, cert_, [this](ssl_st* ssl) {
      const std::string req = tls_read_request(ssl);
      const auto sp = req.find(' ');
      const std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::string head, body;
      {
        std::lock_guard lock(mu_);
        requested_.push_back(path);
        const auto it = files_.find(path);
        body = it == files_.end() ? "not found\n" : it->second;
        head = it == files_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK";
      }
      tls_write_all(ssl, head + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n" + body);
    });
  }

  std::string address_;
  TestCert cert_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requested_;
  std::unique_ptr<LocalServer> server_;  // last: it stops before what it reads goes
};

enum class ArchiveKind { TarGz, Zip };

// An archive of executable scripts: path in the archive -> the script's
// body; a tar.gz, or a zip as some releases publish.
inline std::string script_archive(const std::filesystem::path& scratch,
                                  const std::map<std::string, std::string>& scripts,
                                  ArchiveKind kind = ArchiveKind::TarGz) {
  namespace fs = std::filesystem;
  const fs::path src = scratch / "archive-src";
  fs::remove_all(src);
  std::string members;
  for (const auto& [path, body] : scripts) {
    fs::create_directories((src / path).parent_path());
    std::ofstream(src / path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(src / path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    members += " '" + path + "'";
  }
  const bool zip = kind == ArchiveKind::Zip;
  const fs::path out = scratch / (zip ? "archive.zip" : "archive.tar.gz");
  fs::remove(out);
  // Each member under its own path (zipfile's command line would keep only its last name).
  const std::string cmd =
      zip ? "cd '" + src.string() +
                "' && python3 -c 'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], \"w\") as z:\n  for p in "
                "sys.argv[2:]: z.write(p, p)' '" +
                out.string() + "'" + members
          : "tar -czf '" + out.string() + "' -C '" + src.string() + "'" + members;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("archiving failed: " + cmd);
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kyv_test
