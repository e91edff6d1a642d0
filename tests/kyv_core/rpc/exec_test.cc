// Commands run through library mode against the simulated incusd: the
// exec table, queued and live controls, streamed and collected output.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_core/rpc.h"
#include "kyv_core/rpc/loop.h"
#include "support/sim.h"

namespace kyv_core::rpc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The id is any JSON value, not just a number: tests also use strings, objects and null.
json exec_req(const json& id, const json& params) {
  return {{"id", id}, {"method", "sandbox.exec"}, {"params", params}};
}
// Keys in extra are set last, so they would also replace name or argv. The instance is the one
// SetUp adds.
json sh(const std::string& script, json extra = json::object()) {
  json p = {{"name", "web"}, {"argv", {"sh", "-c", script}}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}
json control(const json& id, const std::string& method, json params) {
  return {{"id", id}, {"method", method}, {"params", std::move(params)}};
}
// An error reply has no "result", so at() throws and the test fails there, with no empty output to
// mistake for success.
std::string out_of(const json& reply, const char* stream = "stdout") {
  return b64_decode(reply.at("result").at(stream).get<std::string>());
}

// The loop is not a member: each test makes its own, since some need other limits or a fault set
// in the simulator beforehand.
class RpcExec : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.add_instance("web", "default", "Running");
    client.socket = sim.socket();
  }
  kyv_test::Sim sim;
  client::Client client;
};

// Controls for an exec that has not started are accepted, held and delivered in order. cat ends
// only at the end of its input, so "end" in the output shows that the queued close arrived after
// both writes. The exec is named once as 1 and once as "1", and both reach it.
TEST_F(RpcExec, WriteOnTheNextLineReachesTheCommand) {
  kyv_test::RpcLoop loop(client);
  // All on one write: the controls arrive before the command can have started.
  std::string lines = encode(exec_req(1, sh("cat; echo end", {{"stdin", "piped"}}))) + "\n" +
                      encode(control(2, "exec.write", {{"exec", 1}, {"data", b64_encode("first\n")}})) + "\n" +
                      encode(control(3, "exec.write", {{"exec", "1"}, {"data", b64_encode("second\n")}})) + "\n" +
                      encode(control(4, "exec.close_stdin", {{"exec", 1}})) + "\n" +
                      encode(control(5, "exec.close_stdin", {{"exec", 1}})) + "\n";
  loop.write(lines);
  // The second close_stdin gets the same success as the first: closing twice is no error.
  for (int id : {2, 3, 4, 5}) EXPECT_EQ(loop.reply(id), (json{{"id", id}, {"result", nullptr}})) << id;
  auto r = loop.reply(1);
  EXPECT_EQ(out_of(r), "first\nsecond\nend\n");
  EXPECT_EQ(out_of(r, "stderr"), "");
  EXPECT_EQ(r["result"]["exit_code"], 0);
  // Once its reply is out, the exec is gone.
  loop.send(control(6, "exec.signal", {{"exec", 1}, {"signal", 15}}));
  EXPECT_EQ(loop.reply(6)["error"], (json{{"code", "not_found"}, {"message", "running exec 1 not found"}}));
}

TEST_F(RpcExec, ControlsOfARunningCommand) {
  kyv_test::RpcLoop loop(client);
  // The exit code 9 can come only from the trap, so it proves that the signal arrived. A shell
  // runs a trap after its foreground command ends, hence the many short sleeps; one long sleep
  // would delay it.
  loop.send(exec_req("k", sh("trap 'echo got TERM; exit 9' TERM; echo ready; while :; do sleep 0.02; done",
                             {{"stream", true}})));
  // Streamed: wait for its first output event.
  std::string l;
  // An empty line ends the wait too, and the ASSERT below reports it. Seeing "ready" means that
  // the trap is installed, so the later TERM cannot kill the shell before it.
  while (!(l = loop.line()).empty() && l.find("\"event\":\"stdout\"") == std::string::npos) {
  }
  ASSERT_FALSE(l.empty());
  struct Case {
    json params;
    std::string method;
    json want;  // the reply's error, or null for success
  };
  // The order matters: the successful signal ends the command, so it stands last and the cases
  // before it still find "k" running.
  const Case cases[] = {
      {{{"exec", "k"}, {"data", ""}}, "exec.write", {{"code", "invalid"}, {"message", "stdin is not piped"}}},
      {{{"exec", "k"}}, "exec.close_stdin", {{"code", "invalid"}, {"message", "stdin is not piped"}}},
      {{{"exec", "k"}, {"data", "-"}}, "exec.write", {{"code", "invalid"}, {"message", "invalid base64"}}},
      {{{"exec", "k"}, {"width", 100}, {"height", 40}}, "exec.resize", nullptr},  // no terminal: nothing sent
      {{{"exec", "nope"}, {"signal", 15}}, "exec.signal",
       {{"code", "not_found"}, {"message", "running exec nope not found"}}},
      {{{"exec", "k"}, {"signal", 15}}, "exec.signal", nullptr},
  };
  int id = 100;
  for (const auto& c : cases) {
    loop.send(control(++id, c.method, c.params));
    auto r = loop.reply(id);
    if (c.want.is_null()) {
      EXPECT_EQ(r, (json{{"id", id}, {"result", nullptr}})) << c.method;
    } else {
      EXPECT_EQ(r["error"], c.want) << c.method << " " << c.params.dump();
    }
  }
  auto r = loop.reply("k");
  // A streamed exec replies with its exit code alone; stdout and stderr went out as events and are
  // not repeated.
  EXPECT_EQ(r, (json{{"id", "k"}, {"result", {{"exit_code", 9}}}}));
  std::string out;
  // Output may be cut into events at any point, so the pieces are joined before the comparison.
  for (const auto& line : loop.lines()) {
    auto v = json::parse(line);
    if (v.value("event", "") == "stdout") out += b64_decode(v["data"].get<std::string>());
  }
  EXPECT_EQ(out, "ready\ngot TERM\n");
}

TEST_F(RpcExec, TerminalResizeAndWriteAfterClose) {
  kyv_test::RpcLoop loop(client);
  // The resize travels apart from the input, so the guest gives it a few
  // seconds to arrive before it reports the size.
  const char* script =
      "read line; i=0; while [ \"$(stty size)\" != '50 120' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; "
      "stty size; read more || echo eof-less";
  // Starts at 90 by 30, so the expected size can come only from the resize. stty prints rows
  // before columns: width 120 and height 50 read as "50 120". The guest's loop gives up after 100
  // rounds of 0.05 s, about 5 s.
  loop.send(exec_req(1, sh(script, {{"tty", true}, {"stdin", "piped"}, {"width", 90}, {"height", 30}})));
  loop.send(control(2, "exec.resize", {{"exec", 1}, {"width", 120}, {"height", 50}}));
  // The newline ends the script's first read, which is what starts its wait for the new size.
  loop.send(control(3, "exec.write", {{"exec", 1}, {"data", b64_encode("\n")}}));
  EXPECT_EQ(loop.reply(2)["result"], nullptr);
  EXPECT_EQ(loop.reply(3)["result"], nullptr);
  // Answers the script's second read. That read is the last command to run, so its success gives
  // the exit code 0 checked below.
  loop.send(control(4, "exec.write", {{"exec", 1}, {"data", b64_encode("x\n")}}));
  EXPECT_EQ(loop.reply(4)["result"], nullptr);
  auto r = loop.reply(1);
  // Searched for, not compared whole: a terminal echoes the input and turns line ends into \r\n,
  // so more than the size comes back.
  EXPECT_NE(out_of(r).find("50 120"), std::string::npos) << out_of(r);
  EXPECT_EQ(r["result"]["exit_code"], 0);
}

// Whatever stops an exec from starting, its id must become unknown again. Each case asks three
// times: a write while the exec waits, the exec's own reply, and a control afterwards.
TEST_F(RpcExec, StartFailuresLeaveNoEntry) {
  kyv_test::RpcLoop loop(client);
  struct Case {
    json params;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {{{"name", "web"}, {"argv", json::array()}}, "invalid", "exec needs a command"},
      {sh("true", {{"stdin", "pipe"}}), "invalid", R"(stdin must be "null", "piped" or {"data": base64}, got "pipe")"},
      {sh("true", {{"stdin", 5}}), "invalid", "params: data did not match any variant of untagged enum StdinParam"},
      {sh("true", {{"stdin", {{"data", "!"}}}}), "invalid", "invalid base64"},
      {sh("true", {{"timeout", "2 weeks"}}), "invalid", R"(invalid duration unit in "2 weeks" (ms, s, m, h, d))"},
      {sh("true", {{"user", "nobody-here"}}), "invalid", "no such user nobody-here in web"},
      {{{"name", "gone"}, {"argv", {"true"}}}, "not_found", ""},
  };
  int id = 0;
  for (const auto& c : cases) {
    // Offsets keep the three replies of a case apart: the first case uses 1 for the exec, 1001 for
    // the write and 2001 for the close.
    ++id;
    // The write is queued while the exec waits, and dropped with it.
    loop.write(encode(exec_req(id, c.params)) + "\n" +
               encode(control(1000 + id, "exec.write", {{"exec", id}, {"data", ""}})) + "\n");
    // Success here means only that the write was queued. Even an exec whose parameters turn out to
    // be wrong accepts it.
    EXPECT_EQ(loop.reply(1000 + id)["result"], nullptr);
    auto r = loop.reply(id);
    EXPECT_EQ(r["error"]["code"], c.code) << c.params.dump() << r.dump();
    // An empty message in the table means that only the code is pinned.
    if (!c.message.empty()) {
      EXPECT_EQ(r["error"]["message"], c.message) << c.params.dump();
    }
    // Sent after the error reply has been read, so the entry must be gone by then, not merely
    // soon.
    loop.send(control(2000 + id, "exec.close_stdin", {{"exec", id}}));
    EXPECT_EQ(loop.reply(2000 + id)["error"]["code"], "not_found") << c.params.dump();
  }
}

// A control finds its exec by a key made from the id, so "5" and 5 meet, and null stands for an
// exec sent without an id.
TEST_F(RpcExec, IdsMatchThroughTheirKeys) {
  kyv_test::RpcLoop loop(client);
  const json pairs[][2] = {
      {"5", 5},
      {json::parse(R"({"b":1,"a":2})"), json::parse(R"({"a":2,"b":1})")},
      {nullptr, nullptr},
  };
  for (const auto& [exec_id, control_id] : pairs) {
    json req = exec_req(exec_id, sh("cat", {{"stdin", "piped"}}));
    // Leaves the id out altogether, where a control has to name the exec as null.
    if (exec_id.is_null()) req.erase("id");
    loop.send(req);
    loop.send(control("w", "exec.write", {{"exec", control_id}, {"data", b64_encode("hi")}}));
    loop.send(control("c", "exec.close_stdin", {{"exec", control_id}}));
    EXPECT_EQ(loop.reply("w")["result"], nullptr);
    EXPECT_EQ(loop.reply("c")["result"], nullptr);
    EXPECT_EQ(out_of(loop.reply(exec_id)), "hi") << exec_id.dump();
  }
}

TEST_F(RpcExec, StreamedAndCollectedOutput) {
  kyv_test::RpcLoop loop(client);
  loop.send(exec_req(1, sh("echo out; echo err >&2; exit 3", {{"stream", true}})));
  auto r = loop.reply(1);
  // A nonzero exit is a result, not an error.
  EXPECT_EQ(r, (json{{"id", 1}, {"result", {{"exit_code", 3}}}}));
  std::string out, err;
  // Events of the two streams may come in either order, so each stream is gathered and compared on
  // its own.
  for (const auto& e : loop.events(1)) {
    (e["event"] == "stdout" ? out : err) += b64_decode(e["data"].get<std::string>());
  }
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");

  // The command never reads the data it is given, which must not turn its success into an error.
  loop.send(exec_req(2, sh("printf 'a\\0b'; exit 0", {{"stdin", {{"data", b64_encode("ignored")}}}})));
  r = loop.reply(2);
  // The explicit length keeps the zero byte; from the literal alone the string would stop at "a".
  // Base64 is what carries such bytes through a JSON line.
  EXPECT_EQ(out_of(r), std::string("a\0b", 3));
  EXPECT_EQ(r["result"]["stderr"], "");
  EXPECT_TRUE(loop.events(2).empty());

  // cat can finish only if the input is closed after the fixed data, with no close_stdin from the
  // client.
  loop.send(exec_req(3, sh("cat", {{"stdin", {{"data", b64_encode("fixed bytes")}}}})));
  EXPECT_EQ(out_of(loop.reply(3)), "fixed bytes");
}

TEST_F(RpcExec, DefaultsAndPerCallSettings) {
  kyv_test::RpcLoop loop(client);
  // env is merged key by key: A keeps the default 1, B becomes 3 from the call. The user, set only
  // in the defaults, still applies.
  loop.send(exec_req(1, sh("echo $A $B; id -u", {{"defaults", {{"env", {{"A", "1"}, {"B", "2"}}}, {"user", "debian"}}},
                                                {"env", {{"B", "3"}}}})));
  EXPECT_EQ(out_of(loop.reply(1)), "1 3\n1000\n");
  // An explicit false in the call must win over true in the defaults, so it cannot be treated like
  // an absent setting.
  loop.send(exec_req(2, sh("echo $0", {{"defaults", {{"login", true}}}, {"login", false}})));
  EXPECT_EQ(out_of(loop.reply(2)), "sh\n");
  loop.send(exec_req(3, sh("pwd", {{"defaults", {{"cwd", "/tmp"}}}, {"cwd", "/"}})));
  EXPECT_EQ(out_of(loop.reply(3)), "/\n");
}

TEST_F(RpcExec, DeadlineKillsTheCommand) {
  kyv_test::RpcLoop loop(client);
  auto t0 = Clock::now();
  // sleep runs as a child of the shell and shares its output, so that output stays open after the
  // shell alone is killed.
  loop.send(exec_req(1, sh("echo started; sleep 60", {{"timeout", "2s"}, {"stream", true}})));
  auto r = loop.reply(1);
  // The kill ends it at once, although the shell's sleep still holds the
  // output; waiting for the client to give up would take 12 s.
  EXPECT_LT(Clock::now() - t0, 6s);
  EXPECT_EQ(r["error"], (json{{"code", "exec_timeout"},
                              {"data", {{"timeout_secs", 2.0}}},
                              {"message", "exec sh -c echo started; sleep 60 timed out after 2s (killed)"}}));
  // The exact line carries 2.0, not 2.
  bool seen = false;
  // Searches the raw text, because nlohmann's comparison treats 2 and 2.0 as equal and the check
  // above would pass for both.
  for (const auto& l : loop.lines()) seen = seen || l.find("\"timeout_secs\":2.0") != std::string::npos;
  EXPECT_TRUE(seen);
  // The one event is "started": output from before the deadline is delivered although the exec
  // ends in an error.
  ASSERT_EQ(loop.events(1).size(), 1u);
}

// Two execs share the key "7", and the later one takes it over. The older one loses its controls
// but neither its process nor its reply.
TEST_F(RpcExec, TheSameIdTwice) {
  kyv_test::RpcLoop loop(client);
  // timeout ends cat after 3 s, since nobody will be able to close this input once the key is
  // taken. The shell then prints "first" and the exec ends by itself.
  loop.send(exec_req(7, sh("timeout 3 cat; echo first", {{"stdin", "piped"}})));
  // The first must be running (not merely registered) before the second
  // takes its key: a control sent now reaches it.
  loop.send(control("w1", "exec.write", {{"exec", 7}, {"data", b64_encode("one ")}}));
  EXPECT_EQ(loop.reply("w1")["result"], nullptr);
  // The reply to w1 does not prove that the command runs, because a write to a waiting exec is
  // answered the same way. The pause gives it time to start.
  std::this_thread::sleep_for(300ms);
  loop.send(exec_req(7, sh("cat; echo second", {{"stdin", "piped"}})));
  loop.send(control("w2", "exec.write", {{"exec", 7}, {"data", b64_encode("two ")}}));
  loop.send(control("c2", "exec.close_stdin", {{"exec", 7}}));
  EXPECT_EQ(loop.reply("w2")["result"], nullptr);
  EXPECT_EQ(loop.reply("c2")["result"], nullptr);
  // Only the newer one got them; it ends and removes the key, so the older
  // one can no longer be reached and runs on until its own end.
  EXPECT_EQ(out_of(loop.reply(7)), "two second\n");
  loop.send(control("c1", "exec.close_stdin", {{"exec", 7}}));
  EXPECT_EQ(loop.reply("c1")["error"]["code"], "not_found");
  // Allows well over the 3 s that the older command still needs.
  auto rest = loop.finish(30s);
  bool first_done = false;
  for (const auto& l : rest) {
    auto v = json::parse(l);
    // Both replies carry id 7. The newer one was taken above, so this is the older one's, and "one
    // " without "two " shows that the later write did not reach it.
    if (v["id"] == 7) first_done = out_of(v) == "one first\n";
  }
  EXPECT_TRUE(first_done) << ::testing::PrintToString(rest);
}

TEST_F(RpcExec, EndOfInputWaitsForTheRunningExec) {
  kyv_test::RpcLoop loop(client);
  loop.send(exec_req(1, sh("sleep 0.5; echo late")));
  auto rest = loop.finish();
  // Exactly one line, the exec's reply: the end of input neither cuts it off nor adds a line of
  // its own.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(out_of(json::parse(rest[0])), "late\n");
  // Waiting for the exec must also count as a normal end of the loop.
  EXPECT_FALSE(loop.failure());
}

// A command that never reads its input must not hold up anything else.
TEST_F(RpcExec, UnreadInputFailsFastAndFreezesNothing) {
  kyv_test::RpcLoop loop(client);
  // Piped input that the script never reads, so whatever is written stays in the buffers on the
  // way. The exit code 7 is again the trap's.
  loop.send(exec_req("x", sh("trap 'exit 7' TERM; echo ready; while :; do sleep 0.02; done",
                             {{"stdin", "piped"}, {"stream", true}})));
  std::string l;
  while (!(l = loop.line()).empty() && l.find("\"event\":\"stdout\"") == std::string::npos) {
  }
  ASSERT_FALSE(l.empty());
  // Large chunks fill those buffers quickly: 200 of them would be 13,107,200 bytes.
  const std::string chunk = b64_encode(std::string(64 * 1024, 'z'));
  auto t0 = Clock::now();
  std::optional<json> full;
  // How many writes fit depends on buffers outside the server, so the loop takes the first
  // refusal, whichever write it hits.
  for (int i = 0; i < 200 && !full; ++i) {
    loop.send(control(i, "exec.write", {{"exec", "x"}, {"data", chunk}}));
    // Waiting for each reply before the next write means that a server blocked on the full input
    // shows up here as a missing reply.
    auto r = loop.reply(i, 10s);
    if (r.contains("error")) full = r["error"];
  }
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["code"], "invalid");
  EXPECT_TRUE((*full)["message"].get<std::string>().starts_with("stdin is full")) << full->dump();
  EXPECT_LT(Clock::now() - t0, 20s);
  // Other requests and the signal still get through.
  loop.send(json{{"id", "v"}, {"method", "version"}});
  EXPECT_EQ(loop.reply("v", 5s)["result"], hello());
  // The signal does not pass through the input queue, so it arrives although that queue is full.
  loop.send(control("s", "exec.signal", {{"exec", "x"}, {"signal", 15}}));
  EXPECT_EQ(loop.reply("s", 5s)["result"], nullptr);
  EXPECT_EQ(loop.reply("x", 10s)["result"], (json{{"exit_code", 7}}));
}

// Writes to a waiting exec are limited to kInputDepth. With a depth of 4, say, five writes go out
// as 100 to 104, 104 is refused, and wc counts 4 times 2 bytes, 8 in all.
TEST_F(RpcExec, QueuedInputIsBoundedToo) {
  // Held in the waiting state: the exec's start is slow to answer.
  sim.add_fault({{"kind", "delay"}, {"method", "POST"}, {"path", "/1.0/instances/web/exec"}, {"delay_ms", 1500},
                 {"times", 1}});
  // Made after the fault is in place, so that the exec's start meets the delay. The delay has to
  // outlast the reading of all the lines below, or the writes would go to a running command.
  kyv_test::RpcLoop loop(client);
  std::string lines = encode(exec_req(1, sh("wc -c", {{"stdin", "piped"}}))) + "\n";
  // <= on purpose: one write more than the depth, so that exactly the last one is refused.
  for (std::size_t i = 0; i <= kInputDepth; ++i) {
    lines += encode(control(100 + i, "exec.write", {{"exec", 1}, {"data", b64_encode("ab")}})) + "\n";
  }
  lines += encode(control(2, "exec.close_stdin", {{"exec", 1}})) + "\n";
  loop.write(lines);
  for (std::size_t i = 0; i < kInputDepth; ++i) EXPECT_EQ(loop.reply(100 + i)["result"], nullptr) << i;
  // The refused write is also absent from the count at the end, so it was dropped and not
  // delivered late.
  auto over = loop.reply(100 + kInputDepth);
  EXPECT_EQ(over["error"]["code"], "invalid") << over.dump();
  // The end of input still finds room behind the writes.
  EXPECT_EQ(loop.reply(2)["result"], nullptr);
  EXPECT_EQ(out_of(loop.reply(1)), std::to_string(2 * kInputDepth) + "\n");
}

TEST_F(RpcExec, CollectedOutputIsCapped) {
  Limits limits;
  limits.max_collected = 1000;
  kyv_test::RpcLoop loop(client, Methods::standard(), limits);
  // The sleep keeps the command alive past the overflow. An error within 20 s therefore shows that
  // the limit acts when it is crossed, not when the command ends.
  loop.send(exec_req(1, sh("head -c 5000 /dev/zero; sleep 30")));
  auto r = loop.reply(1, 20s);
  EXPECT_EQ(r["error"]["code"], "invalid");
  EXPECT_NE(r["error"]["message"].get<std::string>().find("output exceeds the limit of 1000 bytes"), std::string::npos);
  // Exactly 1000 bytes still pass: the limit itself is allowed, only more is refused. It also
  // shows that the failed exec gave its share back.
  loop.send(exec_req(2, sh("head -c 1000 /dev/zero")));
  EXPECT_EQ(out_of(loop.reply(2)).size(), 1000u);
  // Streamed output is not collected, so not capped.
  loop.send(exec_req(3, sh("head -c 5000 /dev/zero", {{"stream", true}})));
  EXPECT_EQ(loop.reply(3)["result"]["exit_code"], 0);
}

// max_collected bounds the sum over all running execs, not each one alone. The first exec takes
// all of it and stays alive, so others can be watched being refused and later admitted.
TEST_F(RpcExec, CollectedOutputHasOneAllowanceForTheWholeServer) {
  Limits limits;
  limits.max_collected = 1000;
  kyv_test::RpcLoop loop(client, Methods::standard(), limits);
  // Holds the whole allowance until its input ends.
  loop.send(exec_req(1, sh("head -c 1000 /dev/zero; cat >/dev/null", {{"stdin", "piped"}})));
  // Once its output is counted, a new collected exec is refused.
  json refused;
  // Until the first exec's 1000 bytes have been counted, these short execs succeed, so the test
  // keeps asking until one is refused. If none is, refused stays null and the comparison below
  // fails.
  for (int id = 100; id < 1100 && refused.is_null(); ++id) {
    loop.send(exec_req(id, sh("true")));
    json r = loop.reply(id, 20s);
    if (r.contains("error")) refused = r["error"];
  }
  EXPECT_EQ(refused, (json{{"code", "invalid"},
                           {"message", "collected output of running execs is at the limit of 1000 bytes; try again "
                                       "later or stream the output"}}));
  // Streamed output is not held, so it still runs.
  loop.send(exec_req(2, sh("echo hi", {{"stream", true}})));
  EXPECT_EQ(loop.reply(2)["result"]["exit_code"], 0);
  // Ends the cat that kept the first exec alive. Its reply still holds all 1000 bytes, so the
  // refusals cost it nothing.
  loop.send(control(3, "exec.close_stdin", {{"exec", 1}}));
  EXPECT_EQ(out_of(loop.reply(1, 20s)).size(), 1000u);
  // Once its reply is written the allowance is given back (just after the
  // line goes out, so a request right behind it may still be refused).
  json got;
  // Each try needs the full 1000 bytes, so it can succeed only once the first exec's share has
  // been returned entirely. The loop stops at the first success and accepts no error code other
  // than "invalid" on the way.
  for (int id = 2000; id < 3000; ++id) {
    loop.send(exec_req(id, sh("head -c 1000 /dev/zero")));
    got = loop.reply(id, 20s);
    if (!got.contains("error")) break;
    ASSERT_EQ(got["error"]["code"], "invalid") << got.dump();
  }
  EXPECT_EQ(out_of(got).size(), 1000u);
}

}  // namespace
}  // namespace kyv_core::rpc
