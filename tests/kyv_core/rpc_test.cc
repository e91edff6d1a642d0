/*
 * Checks the line protocol in two layers. Tables of literal input and expected text cover the
 * functions that encode values, errors and bytes and that turn a line into a request. The server
 * tests then run rpc::serve over two pipes on a thread of its own: they read the hello line, write
 * requests and compare the replies, and closing the input makes the server finish its running work
 * and return. Replies may come in another order than the requests, so tests with several open
 * requests sort them by id. The last test calls serve directly to see the error it throws.
 */
#include "kyv_core/rpc.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

using nlohmann::json;
namespace rpc = kyv_core::rpc;
namespace error = kyv_core::error;

namespace {

TEST(RpcEncode, CanonicalForms) {
  struct Case {
    json value;
    std::string want;
  };
  // Doubles stay recognisable as such: 30.0 keeps its ".0" while the integer 7 has none.
  // 1234567890123456.0 is written out but 1e16 takes an exponent, and so does 1e-7, though not
  // 1e-5. Object keys are sorted by their bytes at every depth, hence "B", "a", "é". Control
  // characters are escaped, but 0x7f goes out raw; the expected text is split there because a raw
  // string literal takes no escapes.
  const Case cases[] = {
      {json(30.0), "30.0"},
      {json(-2.0), "-2.0"},
      {json(0.1), "0.1"},
      {json(1.5), "1.5"},
      {json(0.0), "0.0"},
      {json(1234567890123456.0), "1234567890123456.0"},
      {json(1e16), "1e16"},
      {json(1.5e17), "1.5e17"},
      {json(1e-5), "0.00001"},
      {json(1e-7), "1e-7"},
      {json(0.30000000000000004), "0.30000000000000004"},
      {json(7), "7"},
      {json(-7), "-7"},
      {json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {json(nullptr), "null"},
      {json(true), "true"},
      {json::parse(R"({"b":1,"a":{"d":[1,{"z":0,"y":null}],"c":2}})"),
       R"({"a":{"c":2,"d":[1,{"y":null,"z":0}]},"b":1})"},
      {json::parse(R"({"é":1,"a":2,"B":3})"), R"({"B":3,"a":2,"é":1})"},
      {json("q\"b\\s\n\t\r\b\f\x01\x1f\x7f é"), R"("q\"b\\s\n\t\r\b\f\u0001\u001f)" "\x7f" R"( é")"},
      {json::array(), "[]"},
      {json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc::encode(c.value), c.want) << c.value.dump();
}

TEST(RpcEncode, ReplyAndEventLines) {
  EXPECT_EQ(rpc::encode(rpc::hello()), R"({"kyv":"1.8.0","protocol":1})");
  // The id is passed as JSON text that is already encoded and is put into the line unchanged: "7"
  // yields the number 7, and a string id would have to bring its own quotes.
  EXPECT_EQ(rpc::reply_line("7", nullptr), R"({"id":7,"result":null})");
  EXPECT_EQ(rpc::error_line("7", rpc::error_json(error::Error::not_found("sandbox web"))),
            R"({"error":{"code":"not_found","message":"sandbox web not found"},"id":7})");
  EXPECT_EQ(rpc::event_line("7", "progress", "…"), R"({"data":"…","event":"progress","id":7})");
}

TEST(RpcErrorJson, CodesAndData) {
  struct Case {
    error::Error err;
    std::string want;
  };
  using namespace std::chrono_literals;
  // The code depends on more than the type of the error: an Api error with status 404 gives
  // not_found and 409 gives already_exists, but a 500 whose message says "already exists" gives
  // already_exists too. Durations turn into fractional seconds in data, so 1500ms is 1.5 and 30s
  // is 30.0. A Remote error keeps its data when that is false and drops it when it is null. The j
  // delimiter is needed where the text itself contains )" and would end a plain raw string.
  const Case cases[] = {
      {error::Error::invalid("bad name"), R"({"code":"invalid","message":"bad name"})"},
      {error::Error(error::Api{"GET", "/1.0/instances/x", 404, "not found"}),
       R"({"code":"not_found","data":{"method":"GET","path":"/1.0/instances/x","status":404},)"
       R"j("message":"incusd: GET /1.0/instances/x: not found (HTTP 404)"})j"},
      {error::Error(error::Api{"POST", "/p", 409, "conflict"}),
       R"({"code":"already_exists","data":{"method":"POST","path":"/p","status":409},)"
       R"j("message":"incusd: POST /p: conflict (HTTP 409)"})j"},
      {error::Error(error::Api{"POST", "/p", 500, "instance already exists"}),
       R"({"code":"already_exists","data":{"method":"POST","path":"/p","status":500},)"
       R"j("message":"incusd: POST /p: instance already exists (HTTP 500)"})j"},
      {error::Error(error::RequestTimeout{"GET", "/1.0", 1500ms}),
       R"({"code":"request_timeout","data":{"method":"GET","path":"/1.0","timeout_secs":1.5},)"
       R"("message":"incusd did not answer GET /1.0 within 1.5s"})"},
      {error::Error(error::ExecTimeout{"sleep 9", 30s}),
       R"j({"code":"exec_timeout","data":{"timeout_secs":30.0},"message":"exec sleep 9 timed out after 30s (killed)"})j"},
      {error::Error(error::Remote{"forbidden", "no", json(false)}),
       R"({"code":"forbidden","data":false,"message":"no"})"},
      {error::Error(error::Remote{"x", "y", json(nullptr)}), R"({"code":"x","message":"y"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc::encode(rpc::error_json(c.err)), c.want);
}

TEST(RpcReadLine, Requests) {
  struct Case {
    std::string line;
    std::string id;
    std::string method;
    json params;
  };
  // The id is kept as canonical text, so 1.50 becomes 1.5, 1e2 becomes 100.0 and a missing id
  // becomes null. The array form takes id, method and optional params by position. An unknown
  // field may be repeated, and inside params the last duplicate wins; only the request's own three
  // fields must be unique, as the table of unreadable lines shows.
  const Case cases[] = {
      {R"({"id":1,"method":"version"})", "1", "version", nullptr},
      {R"({"id":1.0,"method":"version"})", "1.0", "version", nullptr},
      {R"({"id":1.50,"method":"version"})", "1.5", "version", nullptr},
      {R"({"id":1e2,"method":"version"})", "100.0", "version", nullptr},
      {R"({"id":-3,"method":"version"})", "-3", "version", nullptr},
      {R"({"id":"a\u0041","method":"version"})", R"("aA")", "version", nullptr},
      {R"({"id":{"b":1,"a":[1.0]},"method":"v"})", R"({"a":[1.0],"b":1})", "v", nullptr},
      {R"({"method":"version"})", "null", "version", nullptr},
      {R"({"method":"m","params":{"name":"web"},"other":1,"other":2})", "null", "m", {{"name", "web"}}},
      {R"({"method":"m","params":{"a":1,"a":2}})", "null", "m", {{"a", 2}}},
      {R"(  {"id":true,"method":"m"}  )", "true", "m", nullptr},
      {"{\"id\":2,\"method\":\"m\"}\r", "2", "m", nullptr},
      {R"([1,"version"])", "1", "version", nullptr},
      {R"([2.5,"m",[1,2]])", "2.5", "m", {1, 2}},
      // Integers too wide for 64 bits come back as written, at any depth.
      {R"({"id":123456789012345678901234567890,"method":"m"})", "123456789012345678901234567890", "m", nullptr},
      {R"({"id":-18446744073709551616,"method":"m"})", "-18446744073709551616", "m", nullptr},
      {R"({"id":18446744073709551615,"method":"m"})", "18446744073709551615", "m", nullptr},
      {R"({"id":{"z":[99999999999999999999,1.50],"a":"x"},"method":"m"})",
       R"({"a":"x","z":[99999999999999999999,1.5]})", "m", nullptr},
      {R"([[1,{"b":2,"a":18446744073709551616}],"m"])", R"([1,{"a":18446744073709551616,"b":2}])", "m", nullptr},
  };
  for (const auto& c : cases) {
    auto r = rpc::read_line(c.line);
    ASSERT_EQ(r.kind, rpc::LineResult::Kind::Request) << c.line << ": " << r.fault;
    EXPECT_EQ(r.request.id, c.id) << c.line;
    EXPECT_EQ(r.request.method, c.method) << c.line;
    EXPECT_EQ(r.request.params, c.params) << c.line;
  }
}

TEST(RpcReadLine, NestingUpToTheLimitIsARequest) {
  // 127 levels inside the request object, and brackets inside strings
  // count for nothing.
  std::string id = std::string(127, '[') + std::string(127, ']');
  // A JSON string of 500 brackets, then an escaped quote and a brace. A depth counter that took
  // the escaped quote for the end of the string would go on to count the brace.
  std::string params = "\"" + std::string(500, '[') + "\\\"{\"";
  // The request object is one level and the id adds 127, which makes exactly 128, the deepest
  // nesting accepted. One more bracket is refused in the table of unreadable lines.
  auto r = rpc::read_line(R"({"method":"m","id":)" + id + R"(,"params":)" + params + "}");
  ASSERT_EQ(r.kind, rpc::LineResult::Kind::Request) << r.fault;
  EXPECT_EQ(r.request.id, id);
}

TEST(RpcReadLine, BlankLines) {
  // The last entry consists of U+00A0 and U+3000: Unicode white space counts as blank when nothing
  // else is on the line. The same U+00A0 in front of an object makes that line unreadable.
  for (std::string line : {"", " ", "\t \t", "\r", "\xc2\xa0 \xe3\x80\x80"}) {
    EXPECT_EQ(rpc::read_line(line).kind, rpc::LineResult::Kind::Blank) << line;
  }
}

TEST(RpcReadLine, UnreadableLines) {
  struct Case {
    std::string line;
    std::string fault;  // a part of the reader's description
  };
  // The column in the nesting faults is that of the first bracket too many: 19 characters precede
  // the id's value, and its 128th bracket stands at 19 + 128 = 147, however many follow. The last
  // row isn't even valid JSON, as a key must follow a brace, yet depth is the fault reported, so
  // the depth check comes before the parse.
  const Case cases[] = {
      {R"({"id":"a","method":5})", "invalid type: integer `5`, expected a string at line 1 column"},
      {R"({"id":1})", "missing field `method`"},
      {R"({"id":1,"id":2,"method":"m"})", "duplicate field `id`"},
      {R"({"method":"m","method":"m"})", "duplicate field `method`"},
      {R"({"method":"m","params":1,"params":2})", "duplicate field `params`"},
      {R"([1])", "invalid length 1, expected"},
      {R"([1,"m",null,4])", "invalid length 4, expected"},
      {R"("version")", "invalid type: string \"version\", expected struct Request"},
      {R"({"method":"m"} x)", "at line 1 column"},
      {R"({"method":)", "at line 1 column"},
      {"\xc2\xa0{\"method\":\"m\"}", "at line 1 column"},
      {"{\"method\":\"m\xff\"}", "stream did not contain valid UTF-8"},
      {"\xff\xfe", "stream did not contain valid UTF-8"},
      // A number out of the range of a double, wherever it stands.
      {R"({"id":1e999,"method":"version"})", "number overflow"},
      {R"({"id":1,"method":"m","params":{"n":-1e400}})", "number overflow"},
      {R"([1e999,"version"])", "number overflow"},
      // Nesting is refused before anything walks the value.
      {R"({"method":"m","id":)" + std::string(128, '[') + std::string(128, ']') + "}",
       "recursion limit exceeded at line 1 column 147"},
      {R"({"method":"m","id":)" + std::string(30000, '[') + std::string(30000, ']') + "}",
       "recursion limit exceeded at line 1 column 147"},
      {R"({"method":"m","params":)" + std::string(200, '{') , "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = rpc::read_line(c.line);
    ASSERT_EQ(r.kind, rpc::LineResult::Kind::Unreadable) << c.line;
    EXPECT_NE(r.fault.find(c.fault), std::string::npos) << c.line << " -> " << r.fault;
  }
}

TEST(RpcBase64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(rpc::b64_encode(plain), coded);
    EXPECT_EQ(rpc::b64_decode(coded), plain);
  }
  std::string all;
  // Every byte value takes part, zero and those above 127 included, so the round trip shows that
  // nothing is treated as text.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(rpc::b64_decode(rpc::b64_encode(all)), all);
  // Covers the two symbols that aren't letters or digits: the bits of fb ff split into 62, 63 and
  // 60, which are "+", "/" and "8".
  EXPECT_EQ(rpc::b64_encode("\xfb\xff"), "+/8=");
}

TEST(RpcBase64, LenientDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "f"},                   // missing padding
      {"Zm9vY", "foo"},              // a lone final character gives nothing
      {"Zg==!!not base64", "f"},     // nothing after the first "=" is looked at
      {"Zm9v\r\nYm Fy\n", "foobar"}, // line breaks and spaces are skipped
  };
  for (const auto& [coded, plain] : cases) EXPECT_EQ(rpc::b64_decode(coded), plain) << coded;
  // Leniency ends here: the "-" and "_" of the URL alphabet, a tab and non-ASCII bytes are errors,
  // although spaces, carriage returns and line feeds are skipped.
  for (std::string bad : {"-", "Zm_v", "Zm9v\t", "é"}) {
    try {
      rpc::b64_decode(bad);
      // Reached only if decoding didn't throw; the loop then goes on to the next input.
      ADD_FAILURE() << bad;
    } catch (const error::Error& e) {
      EXPECT_EQ(e.message(), "invalid base64");
      EXPECT_EQ(e.code(), "invalid");
    }
  }
}

// The server over a pair of pipes, on its own thread.
class Loop {
 public:
  explicit Loop(rpc::Methods methods = rpc::Methods::standard()) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    // The thread gets its descriptors by value, since the arrays end with the constructor, and
    // closes both once serve returns. Closing the output is what read_line() later sees as the end
    // of the stream. The lambda is mutable so that the methods can be moved on into serve.
    thread_ = std::thread([in_fd = in[0], out_fd = out[1], m = std::move(methods)]() mutable {
      // An exception leaving serve would leave the thread's function and end the whole process, so
      // a case that expects one has to call serve on the test's own thread.
      rpc::serve(in_fd, out_fd, kyv_core::client::Client{}, std::move(m));
      ::close(in_fd);
      ::close(out_fd);
    });
  }
  // The order matters: closing the input lets serve return, and joining first would wait for ever.
  // The server's output stays readable until the thread is done, so a late reply still has a
  // reader. After finish() the first two steps are skipped.
  ~Loop() {
    if (to_server_ >= 0) ::close(to_server_);
    if (thread_.joinable()) thread_.join();
    ::close(from_server_);
  }
  // A partial write counts as a failure. The assertion returns from this function only, so the
  // calling test carries on.
  void write(std::string_view s) const {
    ASSERT_EQ(::write(to_server_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Returns the next line without its line feed and keeps what was read beyond it in pending_ for
  // the next call. At the end of the stream it returns the unterminated rest, which is empty if
  // there is none; finish() takes that empty string as its signal to stop.
  std::string read_line() {
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      ssize_t n = ::read(from_server_, buf, sizeof buf);
      if (n <= 0) {
        std::string rest = std::move(pending_);
        pending_.clear();
        return rest;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Ends the input and collects every remaining line until the server ends.
  std::vector<std::string> finish() {
    ::close(to_server_);
    // Tells the destructor that the descriptor is closed; closing the same number twice could hit
    // a descriptor opened in between.
    to_server_ = -1;
    std::vector<std::string> lines;
    for (std::string l; !(l = read_line()).empty();) lines.push_back(l);
    thread_.join();
    return lines;
  }

 private:
  int to_server_ = -1;
  int from_server_ = -1;
  std::thread thread_;
  std::string pending_;
};

// Groups lines under the JSON text of their id and keeps their order within a group. A string id
// therefore has its quotes in the key, and 2.0 is a different key from 2. The hello line has no id
// and must be read beforehand, or at() throws.
std::map<std::string, std::vector<std::string>> by_id(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& l : lines) out[json::parse(l).at("id").dump()].push_back(l);
  return out;
}

TEST(RpcServe, HelloBeforeAnyInput) {
  Loop loop;
  EXPECT_EQ(loop.read_line(), R"({"kyv":"1.8.0","protocol":1})");
  EXPECT_TRUE(loop.finish().empty());
}

TEST(RpcServe, RepliesMatchedById) {
  Loop loop;
  ASSERT_EQ(loop.read_line(), R"({"kyv":"1.8.0","protocol":1})");
  loop.write("{\"id\":1,\"method\":\"version\"}\n");
  // Three blank lines, which must bring no reply; the count of ids at the end would show one under
  // a new id.
  loop.write("\n   \n\r\n");
  loop.write("{\"id\":\"v\",\"method\":\"Version\"}\n");
  loop.write("{\"id\":2.0,\"method\":\"exec.nope\"}\n");
  // The id is present, but the line as a whole isn't a request, so its error comes back under
  // null, next to the request below that has no id.
  loop.write("{\"id\":\"a\",\"method\":5}\n");
  // Two requests in one write must be split at the line feeds, and using an id twice is allowed:
  // each gets its reply.
  loop.write("{\"id\":9,\"method\":\"version\"}\n{\"id\":9,\"method\":\"version\"}\n");
  loop.write("{\"method\":\"version\"}\n");
  loop.write("[3,\"version\"]");  // the last line needs no line feed
  auto got = by_id(loop.finish());
  using V = std::vector<std::string>;
  EXPECT_EQ(got["1"], V{R"({"id":1,"result":{"kyv":"1.8.0","protocol":1}})"});
  EXPECT_EQ(got["\"v\""], V{R"({"error":{"code":"protocol","message":"protocol: unknown method \"Version\""},"id":"v"})"});
  EXPECT_EQ(got["2.0"],
            V{R"({"error":{"code":"protocol","message":"protocol: unknown method \"exec.nope\""},"id":2.0})"});
  EXPECT_EQ(got["9"].size(), 2u);
  EXPECT_EQ(got["3"], V{R"({"id":3,"result":{"kyv":"1.8.0","protocol":1}})"});
  ASSERT_EQ(got["null"].size(), 2u);
  // The two replies under null may arrive either way round. Sorted, the line starting with "error"
  // comes before the one starting with "id".
  std::sort(got["null"].begin(), got["null"].end());
  EXPECT_EQ(got["null"][0], R"({"error":{"code":"bad_request","message":"not a request: invalid type: integer `5`, expected a string at line 1 column 21"},"id":null})");
  EXPECT_EQ(got["null"][1], R"({"id":null,"result":{"kyv":"1.8.0","protocol":1}})");
  // Eight requests fall under six ids, because 9 and null hold two each.
  EXPECT_EQ(got.size(), 6u);
}

TEST(RpcServe, InvalidUtf8IsAnsweredAndTheServerGoesOn) {
  Loop loop;
  ASSERT_EQ(loop.read_line(), R"({"kyv":"1.8.0","protocol":1})");
  loop.write("{\"id\":1,\"method\":\"\xff\"}\n");
  EXPECT_EQ(loop.read_line(),
            R"({"error":{"code":"bad_request","message":"not a request: stream did not contain valid UTF-8"},"id":null})");
  loop.write("{\"id\":2,\"method\":\"version\"}\n");
  EXPECT_EQ(loop.read_line(), R"({"id":2,"result":{"kyv":"1.8.0","protocol":1}})");
  EXPECT_TRUE(loop.finish().empty());
}

TEST(RpcServe, HostileLinesAreAnsweredAndTheServerGoesOn) {
  rpc::Methods methods = rpc::Methods::standard();
  // A method that meets a JSON value of the wrong type fails alone.
  methods.add("typed", [](rpc::Server&, const rpc::Request& r) -> json { return r.params.get<std::string>(); });
  Loop loop(std::move(methods));
  ASSERT_EQ(loop.read_line(), R"({"kyv":"1.8.0","protocol":1})");
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  // The unreadable lines are answered under null even where an id was given. The call to typed was
  // read correctly and failed only in its method, so it keeps id 4. In the nesting case 25
  // characters precede the brackets, which puts the 128th at column 153.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1e999,"method":"version"})",
       R"({"error":{"code":"bad_request","message":"not a request: number overflow parsing '1e999'"},"id":null})"},
      {R"({"id":3,"method":"version","params":[-1e400]})",
       R"({"error":{"code":"bad_request","message":"not a request: number overflow parsing '-1e400'"},"id":null})"},
      {R"({"method":"version","id":)" + deep + "}",
       R"({"error":{"code":"bad_request","message":"not a request: recursion limit exceeded at line 1 column 153"},"id":null})"},
      {R"({"id":4,"method":"typed","params":5})",
       R"({"error":{"code":"json","message":"type must be string, but is number"},"id":4})"},
  };
  for (const auto& [line, want] : cases) {
    loop.write(line + "\n");
    EXPECT_EQ(loop.read_line(), want);
    // An ordinary request after each bad line shows that the server still runs. Only one request
    // is open at a time, so the replies can be read in order without matching ids.
    loop.write("{\"id\":2,\"method\":\"version\"}\n");
    EXPECT_EQ(loop.read_line(), R"({"id":2,"result":{"kyv":"1.8.0","protocol":1}})");
  }
  EXPECT_TRUE(loop.finish().empty());
}

TEST(RpcServe, EventsPrecedeTheReplyAndEndOfInputWaits) {
  rpc::Methods methods;
  std::promise<void> release;
  // A shared_future can be copied along with the lambda that captures it, which a plain future
  // can't.
  auto released = release.get_future().share();
  methods.add("slow", [released](rpc::Server& s, const rpc::Request& r) {
    s.event(r.id, "progress", "working");
    released.wait();
    return json{{"z", 1}, {"a", 0.5}};
  });
  Loop loop(std::move(methods));
  ASSERT_EQ(loop.read_line(), R"({"kyv":"1.8.0","protocol":1})");
  loop.write("{\"id\":[1],\"method\":\"slow\"}\n");
  // The method is still blocked on released at this point, so the event must have been sent at
  // once and not held back until the reply.
  EXPECT_EQ(loop.read_line(), R"({"data":"working","event":"progress","id":[1]})");
  // The release has to come from another thread, because finish() below blocks this one until the
  // reply is there and the server has ended.
  std::thread later([&] { release.set_value(); });
  // Input ends while the request still runs: the server waits for it.
  auto rest = loop.finish();
  later.join();
  EXPECT_EQ(rest, std::vector<std::string>{R"({"id":[1],"result":{"a":0.5,"z":1}})"});
}

}  // namespace

namespace {

TEST(RpcServe, ReadFailureEndsTheServerWithIo) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The write end cannot be read from.
  try {
    rpc::serve(in[1], out[1], kyv_core::client::Client{});
    ADD_FAILURE() << "serve returned";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::Io);
  }
  char buf[128];
  ssize_t n = ::read(out[0], buf, sizeof buf);
  // A failed read gives -1, which would turn into a huge length as an unsigned size; the clamp
  // makes it an empty string, and the comparison fails normally. The match shows that the hello
  // line went out before the input was read.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "{\"kyv\":\"1.8.0\",\"protocol\":1}\n");
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}

}  // namespace
