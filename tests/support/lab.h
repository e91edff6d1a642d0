// A lab network for fleet tests: a network namespace with a bridge, and
// boxes, each a network namespace of its own joined to the bridge by a
// veth pair, so links can fail (`ip link set down`) or degrade (netem) one
// box at a time. Nothing touches the host's network: the namespaces die
// with their holder processes when the lab goes.
//
//   kyv_test::Lab lab;                       // the lab namespace, bridge 10.99.0.1/24
//   auto& b = lab.box("b1");                 // 10.99.0.11 in a namespace of its own
//   serve.wrapper = lab.enter(b);            // run a process in it (nsenter)
//   lab.run_in([&] { ... });                 // this code dials from the lab namespace
//   lab.link(b, "down");                     // the box's host-side veth
//   lab.drop(b, 30);                         // 30% loss both ways; 0 ends it
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kyv_test {

class Lab {
 public:
  struct Box {
    std::string name;
    std::string address;
    // The host-side end of its veth pair, in the lab namespace.
    std::string veth;
    pid_t holder = -1;
  };

  // Fails the calling test (and `ok()` is false) when namespaces cannot be
  // made here (not root, no iproute2).
  Lab();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool ok() const { return ok_; }
  // The bridge's address, the control plane's in the lab.
  static constexpr const char* kGateway = "10.99.0.1";

  Box& box(const std::string& name);
  const Box& box_named(const std::string& name) const;
  // The command prefix that runs a program in the lab's namespace or a box's.
  std::vector<std::string> enter() const;
  std::vector<std::string> enter(const Box& b) const;
  // Runs `fn` on a thread that has joined the lab's namespace, and waits.
  void run_in(const std::function<void()>& fn) const;
  // `ip link set VETH up|down` on the box's host side.
  bool link(const Box& b, const std::string& state) const;
  // A netem qdisc on the box's host side ("delay 10ms", "loss 30%"); empty
  // removes it. Kernels without sch_netem refuse it.
  bool netem(const Box& b, const std::string& spec) const;
  // Drops that share of the packets to and from the box at random (an
  // nftables rule in the lab's namespace, which any kernel here has); 0
  // takes the rule away.
  bool drop(const Box& b, int percent) const;

 private:
  bool in_lab(const std::string& command) const;

  bool ok_ = false;
  pid_t holder_ = -1;
  std::vector<std::unique_ptr<Box>> boxes_;
};

}  // namespace kyv_test
