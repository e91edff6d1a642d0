// The command of an OCI container as incus takes it: one line in
// "oci.entrypoint", words separated by spaces, each bare or in quotes, with
// no escapes. A shell script that spans lines (or holds both quote kinds) is
// rewritten to fit on one line.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_core::plan::oci {

// The line, or the message naming the first word that cannot be carried.
std::expected<std::string, std::string> oci_command_line(const std::vector<std::string>& words);

// One word as it appears on the line.
std::string quote(std::string_view word);

// The load-time check of one service: nothing when the image is not served
// over OCI (or does not parse) or the line can be built, else
// "service NAME: MESSAGE".
std::optional<std::string> check_oci_command(std::string_view service, std::string_view image,
                                             const std::optional<std::vector<std::string>>& entrypoint,
                                             const std::optional<std::vector<std::string>>& command);

}  // namespace kyv_core::plan::oci
