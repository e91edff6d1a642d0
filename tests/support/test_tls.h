// TLS for test servers: a freshly generated self-signed certificate and a
// server-side handshake on an accepted connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ssl_st;

namespace kyv_test {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA-style certificate (EC P-256) naming the DNS names and IP
// addresses as subject alternative names.
TestCert make_self_signed(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ips);

// Runs the server handshake on fd; when it succeeds calls fn with the
// connection. Returns whether the handshake succeeded.
bool serve_tls(int fd, const TestCert& cert, const std::function<void(ssl_st*)>& fn);

// Reads one HTTP request head (and its Content-Length body) over TLS.
std::string tls_read_request(ssl_st* ssl);
void tls_write_all(ssl_st* ssl, const std::string& data);

}  // namespace kyv_test
