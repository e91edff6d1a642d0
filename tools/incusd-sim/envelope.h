// incusd's answer envelopes: sync, async (an operation) and error.
#pragma once

#include <string>

#include "http.h"

namespace incusd_sim {

// 200 (or the given status) with {"type":"sync",...,"metadata":...}.
Response sync_response(Json metadata, int status = 200);
// 201 with a Location header, as incusd answers creations that need no operation.
Response created_response(const std::string& location);
// 202 with a Location header and the operation record as metadata.
Response async_response(const Json& operation);
Response error_response(int status, const std::string& message);
// The ETag of a record: a hash of its writable fields, quoted.
std::string etag_of(const Json& fields);
// Throws 412 when the request carries an If-Match that differs from the etag.
void check_if_match(const Request& req, const std::string& etag);

std::string now_rfc3339();
std::string random_uuid();
std::string sha256_hex(std::string_view data);

}  // namespace incusd_sim
