/*
 * Builds the JSON that starts a command in an instance and steers it while it runs, and reads the
 * exit code back from the finished operation. It also turns captured output into text and tells
 * whether descriptor 0 has anything to pass on. The functions share no state.
 */
#include "kyv_core/exec/wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kyv_core/text.h"

namespace kyv_core::exec {

namespace wire {

nlohmann::json request_body(const Request& request) {
  nlohmann::json body = {
      {"command", request.argv},
      {"environment", nlohmann::json::object()},
      {"wait-for-websocket", true},
      {"interactive", request.interactive},
      {"user", request.uid},
      {"group", request.gid},
  };
  for (const auto& [k, v] : request.env) body["environment"][k] = v;
  if (request.cwd) body["cwd"] = *request.cwd;
  if (request.interactive) {
    body["width"] = request.width.value_or(80);
    body["height"] = request.height.value_or(24);
  }
  return body;
}

nlohmann::json resize_message(std::uint16_t width, std::uint16_t height) {
  // The sizes travel as strings here, unlike the numeric width and height in request_body.
  return {{"command", "window-resize"},
          {"args", {{"width", std::to_string(width)}, {"height", std::to_string(height)}}}};
}

nlohmann::json signal_message(std::int32_t signal) {
  return {{"command", "signal"}, {"signal", signal}};
}

std::int32_t exit_code(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return -1;
  auto it = metadata.find("return");
  if (it == metadata.end()) return -1;
  // Unsigned is tested first because nlohmann's is_number_integer is true for it as well.
  if (it->is_number_unsigned()) return static_cast<std::int32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) return static_cast<std::int32_t>(it->get<std::int64_t>());
  return -1;
}

}  // namespace wire

std::string ExecOutput::stdout_text() const { return text::lossy_utf8(stdout); }
std::string ExecOutput::stderr_text() const { return text::lossy_utf8(stderr); }

bool stdin_has_input() {
  struct stat st {};
  if (::fstat(0, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    // Only what lies past the current offset counts, since the file may be partly read already.
    off_t pos = ::lseek(0, 0, SEEK_CUR);
    if (pos < 0) return false;
    return st.st_size > pos;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    struct pollfd p {0, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) return false;
    // A closed writer also makes poll return, so the byte count separates data from end of input.
    int count = 0;
    if (::ioctl(0, FIONREAD, &count) != 0) return false;
    return count != 0;
  }
  return false;
}

}  // namespace kyv_core::exec
