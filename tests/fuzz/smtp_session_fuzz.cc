// libFuzzer target for the e-mail channels' SMTP session: a server that
// answers with any bytes (the input after its first byte, which picks the
// TLS mode and whether to log in) ends the delivery with success or a
// failure of one line, never a crash. The session runs over a real loopback
// connection, as it does against a mail server.
#include <cstdint>
#include <cstdlib>

#include "kyv_apps/notify/smtp.h"
#include "support.h"

namespace smtp = kyv_apps::notify::smtp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static kyv_fuzz::LoopbackPeer peer;
  static const kyv_core::net::TlsConfigPtr tls = kyv_core::net::default_tls();
  peer.answer_with(kyv_fuzz::bytes_of(data + 1, size - 1));
  smtp::Options o;
  o.tls = tls;
  o.allow_private = true;
  o.dialer = peer.dialer();
  o.session_limit = std::chrono::seconds(5);
  smtp::Request r;
  r.host = "mail.example.com";
  r.from = "kyv@example.com";
  r.to = {"ops@example.com", "on-call@example.org"};
  r.subject = "check failed";
  r.body = "web is down\r\n.\r\nsince 10:00";
  r.message_id = "1@kyv";
  r.date = 1700000000;
  const smtp::SmtpTls modes[] = {smtp::SmtpTls::None, smtp::SmtpTls::Starttls, smtp::SmtpTls::Tls};
  r.tls = modes[data[0] % 3];
  if (data[0] & 4) {
    r.username = "kyv";
    r.password = "pw-7f3a9c1e";
  }
  auto sent = smtp::send(o, r);
  if (!sent) {
    const std::string& m = sent.error().message;
    if (m.empty()) std::abort();
    // The password never shows in a failure, unless the server said it.
    if (m.find("pw-7f3a9c1e") != std::string::npos &&
        kyv_fuzz::bytes_of(data, size).find("pw-7f3a9c1e") == std::string_view::npos) {
      std::abort();
    }
  }
  peer.done();
  return 0;
}
