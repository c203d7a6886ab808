// Two network namespaces joined by a veth pair, made by the test itself and removed after it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace sc_test {

// Namespaces "<base>a" and "<base>b" with 10.29.0.1/24 and 10.29.0.2/24 on the two ends.
class NetnsPair {
 public:
  NetnsPair() : base_("scmd" + std::to_string(::getpid()) + "n" + std::to_string(next_number())) {
    if (::geteuid() != 0) return;
    std::string a = base_ + "a", b = base_ + "b";
    ok_ = run("ip netns add " + a) && run("ip netns add " + b) &&
          run("ip link add " + base_ + "x type veth peer name " + base_ + "y") &&
          run("ip link set " + base_ + "x netns " + a) && run("ip link set " + base_ + "y netns " + b) &&
          run("ip -n " + a + " addr add 10.29.0.1/24 dev " + base_ + "x") &&
          run("ip -n " + b + " addr add 10.29.0.2/24 dev " + base_ + "y") &&
          run("ip -n " + a + " link set " + base_ + "x up") && run("ip -n " + b + " link set " + base_ + "y up");
  }
  ~NetnsPair() {
    run("ip netns del " + base_ + "a");
    run("ip netns del " + base_ + "b");
  }
  bool ok() const { return ok_; }
  // One more address on that side's end of the pair, e.g. "10.29.0.3/24".
  bool add_address(char side, const std::string& cidr) const {
    return run("ip -n " + base_ + side + " addr add " + cidr + " dev " + base_ + (side == 'a' ? "x" : "y"));
  }
  std::vector<std::string> in(char side) const { return {"ip", "netns", "exec", base_ + side}; }

 private:
  static int next_number() {
    static int n = 0;
    return ++n;
  }
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  std::string base_;
  bool ok_ = false;
};

}  // namespace sc_test
