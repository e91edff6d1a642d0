// botocore's SigV4 signers (Debian python3-botocore, through
// support/sigv4_peer.py) as an independent check of ours: many requests
// signed in one run of the interpreter.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kyv_test {

struct PeerRequest {
  std::string method;
  std::string url;  // path encoded as sent, query written out
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string amz_date;
  std::string region;
  std::string service;
  std::string access_key;
  std::string secret_key;
  bool s3 = true;           // S3SigV4Auth (path as given) or SigV4Auth (normalised)
  bool query_auth = false;  // SigV4QueryAuth
  std::string payload_hash;  // for query_auth
};

struct PeerSigned {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
  std::string signature;
};

// Empty when the interpreter or botocore is missing.
std::vector<PeerSigned> peer_sign(const std::vector<PeerRequest>& requests);

}  // namespace kyv_test
