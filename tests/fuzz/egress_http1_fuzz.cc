// libFuzzer target for the HTTP/1 codec: request and response heads,
// framing and chunk sizes, and Conn::read_head over the input cut into
// reads at points the input's first bytes choose. A head that parses
// renders to bytes that parse to the same head.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_egress/http1.h"

namespace {

using namespace kyv_egress::http1;

class Pieces : public kyv_core::net::Stream {
 public:
  Pieces(std::string_view data, std::vector<std::size_t> cuts) : data_(data), cuts_(std::move(cuts)) {}
  std::expected<std::size_t, IoError> read(char* buf, std::size_t len) override {
    if (pos_ >= data_.size()) return 0;
    std::size_t n = cuts_.empty() ? data_.size() - pos_ : cuts_[next_++ % cuts_.size()];
    n = std::max<std::size_t>(1, std::min({n, len, data_.size() - pos_}));
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  std::expected<std::size_t, IoError> write(const char*, std::size_t len) override { return len; }
  std::expected<void, IoError> flush() override { return {}; }

 private:
  std::string_view data_;
  std::vector<std::size_t> cuts_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::vector<std::size_t> cuts = {static_cast<std::size_t>(data[0]) + 1, static_cast<std::size_t>(data[1]) * 7 + 1,
                                   static_cast<std::size_t>(data[2]) * 131 + 1};
  std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (auto r = parse_request(bytes)) {
    (void)framing(r->head, false);
    auto again = parse_request(r->head.to_bytes());
    if (!again || again->head.headers != r->head.headers || again->head.first != r->head.first) std::abort();
  }
  if (auto r = parse_response(bytes)) {
    (void)framing(r->head, true);
    auto again = parse_response(r->head.to_bytes());
    if (!again || again->status != r->status || again->head.headers != r->head.headers) std::abort();
  }
  (void)chunk_size(bytes.substr(0, std::min<std::size_t>(bytes.size(), 64)));
  if (bytes.size() > 60'000) return 0;  // the head limit depends on how reads fill the buffer
  Pieces whole(bytes, {});
  Pieces split(bytes, cuts);
  Conn a(whole);
  Conn b(split);
  // Where the reads are cut never changes what the heads are.
  for (int i = 0; i < 4; ++i) {
    auto x = a.read_head();
    auto y = b.read_head();
    if (x.has_value() != y.has_value()) std::abort();
    if (!x) break;
    if (*x != *y) std::abort();
    if (x->empty()) break;
  }
  return 0;
}
