// S3 listings, catalog files and JSON bodies of the shapes that cost their
// readers the most.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_apps/s3/xml.h"
#include "kyv_apps/templates.h"
#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/stack/controller/instances.h"
#include "scaling.h"

namespace {

using kyv_scaling::expect_linear;
namespace xml = kyv_apps::s3::xml;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(n + piece.size());
  while (out.size() < n) out += piece;
  return out;
}

// A listing page read as the client reads one: every Contents block's key,
// size and date, then whether it is truncated.
void read_listing(const std::string& body) {
  std::size_t keys = 0;
  for (std::string_view block : xml::xml_blocks(body, "Contents")) {
    keys += xml::xml_text(block, "Key").value_or("").size();
    (void)xml::xml_text(block, "Size");
    (void)xml::xml_text(block, "LastModified");
  }
  (void)xml::xml_text(body, "IsTruncated");
  EXPECT_GT(keys, 0u);
}

TEST(S3Scaling, ListingsGrowLinearly) {
  // One key of entities (each a replacement that moved the rest of the key
  // once), and many small blocks.
  expect_linear([](std::size_t n) { return "<ListBucketResult><Contents><Key>" + repeat("&lt;", n) + "</Key></Contents>"; },
                read_listing);
  expect_linear(
      [](std::size_t n) {
        return "<ListBucketResult>" +
               repeat("<Contents><Key>k&amp;&quot;</Key><Size>1</Size><LastModified>t</LastModified></Contents>", n) +
               "<IsTruncated>false</IsTruncated></ListBucketResult>";
      },
      read_listing);
  // An error body of entities, as its detail is shown.
  expect_linear([](std::size_t n) { return "<Error><Code>X</Code><Message>" + repeat("&amp;", n) + "</Message></Error>"; },
                [](const std::string& body) { EXPECT_FALSE(xml::s3_error(body).empty()); });
}

// A catalog file of kyv's own format, read as the loader reads it (refused
// or not: the reading is what is measured).
void read_template(const std::string& text) {
  try {
    (void)kyv_apps::templates::Template::from_yaml(text);
  } catch (const kyv_core::error::Error&) {
  }
}

TEST(CatalogScaling, TemplateFilesGrowLinearly) {
  const std::string head = "id: big\nname: Big\nversion: \"1\"\n";
  // A long description, a long environment, and a long flow sequence.
  expect_linear([&](std::size_t n) { return head + "description: |\n" + repeat("  line of text\n", n); }, read_template);
  expect_linear(
      [&](std::size_t n) {
        std::string env;
        for (std::size_t i = 0; env.size() < n; ++i) env += "      K" + std::to_string(i) + ": v\n";
        return head + "description: d\napps:\n  - name: web\n    image: nginx\n    env:\n" + env;
      },
      read_template);
  expect_linear([&](std::size_t n) { return head + "tags: [" + repeat("a, ", n) + "a]\n"; }, read_template);
}

void read_json(const std::string& text) {
  try {
    (void)kyv_core::json_parse::parse(text);
  } catch (const nlohmann::json::exception&) {
  }
}

TEST(JsonScaling, BodiesGrowLinearly) {
  // Nesting at the limit over and over, strings of escapes, and a flat
  // array of small values up to the value budget.
  expect_linear([](std::size_t n) { return "[" + repeat(std::string(120, '[') + std::string(120, ']') + ",", n) + "0]"; },
                read_json);
  expect_linear([](std::size_t n) { return "[\"" + repeat("\\u00e9\\n\\\"", n) + "\"]"; }, read_json);
  expect_linear([](std::size_t n) { return "{\"a\":[" + repeat("1,", n) + "1]}"; }, read_json);
}

// An instance listing read as the controller's workers read one.
void read_instances(const std::string& text) {
  using kyv_core::stack::controller::instances::RecordEvents;
  const std::optional<std::string> service = std::string("app");
  RecordEvents listing(RecordEvents::Root::Listing, "web", &service, true);
  EXPECT_TRUE(kyv_core::json_parse::read_events(text, listing));
  (void)listing.replicas();
}

TEST(InstanceListingScaling, ListingsGrowLinearly) {
  const std::string labels = R"("config":{"user.kyv.stack":"web","user.kyv.service":"app","user.kyv.slot":"1"})";
  // Many replicas; one with many devices, interfaces or addresses, each
  // name written once or the same one again and again; and a label
  // written as a large container.
  expect_linear([&](std::size_t n) { return "[" + repeat(R"({"name":"w",)" + labels + "},", n) + "0]"; },
                read_instances);
  for (bool same : {false, true}) {
    expect_linear(
        [&](std::size_t n) {
          std::string devices;
          for (std::size_t i = 0; devices.size() < n; ++i) {
            devices += "\"e" + (same ? std::string() : std::to_string(i)) + R"(":{"type":"nic","network":"n"},)";
          }
          return R"([{"name":"w",)" + labels + R"(,"expanded_devices":{)" + devices + R"("z":{}}}])";
        },
        read_instances);
  }
  expect_linear(
      [&](std::size_t n) {
        std::string faces;
        for (std::size_t i = 0; faces.size() < n; ++i) {
          faces += "\"eth" + std::to_string(i) + R"(":{"addresses":[{"scope":"global","address":"10.0.0.1"}]},)";
        }
        return R"([{"name":"w",)" + labels + R"(,"state":{"pid":1,"network":{)" + faces + R"("z":{}}}}])";
      },
      read_instances);
  expect_linear(
      [&](std::size_t n) {
        return R"([{"name":"w",)" + labels + R"(,"state":{"network":{"eth0":{"addresses":[)" +
               repeat(R"({"scope":"global","address":"10.0.0.1"},)", n) + "0]}}}}]";
      },
      read_instances);
  expect_linear(
      [&](std::size_t n) {
        return R"([{"name":"w","config":{"user.kyv.stack":"web","user.kyv.rev":[)" +
               repeat(R"({"a":["a label of a few words"]},)", n) + "0]}}]";
      },
      read_instances);
}

}  // namespace
