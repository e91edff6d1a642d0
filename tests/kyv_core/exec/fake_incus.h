// A stand-in for incusd's exec API on a unix socket, running each command
// as a real local process: the exec request, the operation's websockets
// (server side of RFC 6455), the long poll of the operation, and guest
// files from a map. It records what arrives on the stdin and control
// websockets, which the simulator cannot show.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "support/fixture_server.h"

namespace kyv_test {

struct WsFrame {
  int opcode = 0;  // 1 text, 2 binary, 8 close
  std::string payload;
};

class FakeIncus {
 public:
  struct Session {
    std::string id;
    nlohmann::json request;
    bool interactive = false;
    std::map<std::string, std::string> secrets;  // websocket name -> secret

    std::mutex mu;
    std::condition_variable cv;
    std::size_t connected = 0;
    bool started = false;
    bool stopping = false;  // the server is going away
    pid_t pid = -1;
    int in_fd = -1, out_fd = -1, err_fd = -1, pty = -1;
    bool exited = false;
    int code = 0;
    std::vector<WsFrame> stdin_frames;
    std::vector<nlohmann::json> control;
    bool output_closed = false;  // every output websocket has ended
    std::size_t outputs_open = 0;
  };

  FakeIncus();
  ~FakeIncus();

  kyv_core::client::Client client() const;

  // The "return" reported for every command, in place of its real status;
  // a null value leaves the member out.
  std::optional<nlohmann::json> return_override;
  // A websocket left out of the exec answer's secrets.
  std::string omit_fd;
  // Files of the guest for GET .../files; others are 404.
  std::map<std::string, std::string> files;

  std::vector<std::shared_ptr<Session>> sessions() const;
  std::shared_ptr<Session> last_session() const;
  // Waits until the session's process has ended (or the time ran out).
  bool wait_exit(Session& s, std::chrono::milliseconds limit);

 private:
  void serve(FixtureConnection& conn);
  void start(Session& s);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::vector<std::thread> reapers_;
  int next_id_ = 1;
  std::unique_ptr<FixtureServer> server_;
};

}  // namespace kyv_test
