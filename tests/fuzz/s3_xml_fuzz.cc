// libFuzzer target for the replies of the store kyv backs up to, read as
// the S3 client reads them: a listing page (each Contents block's key, size
// and date, whether it is truncated and its continuation token), a
// multipart upload's id and an error body's detail. Any body reads without
// a crash; an unescaped text is never longer than its source, and an
// error's detail holds no control character.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kyv_apps/s3/xml.h"
#include "support.h"

namespace xml = kyv_apps::s3::xml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = kyv_fuzz::bytes_of(data, size);
  for (std::string_view block : xml::xml_blocks(body, "Contents")) {
    if (block.size() > body.size()) std::abort();
    if (auto k = xml::xml_text(block, "Key"); k && k->size() > block.size()) std::abort();
    (void)xml::xml_text(block, "Size");
    (void)xml::xml_text(block, "LastModified");
  }
  (void)xml::xml_text(body, "IsTruncated");
  (void)xml::xml_text(body, "NextContinuationToken");
  (void)xml::xml_text(body, "UploadId");
  for (unsigned char c : xml::s3_error(body)) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  // What we write of a value reads back as the value.
  if (xml::xml_unescape(xml::xml_escape(body)) != body) std::abort();
  return 0;
}
