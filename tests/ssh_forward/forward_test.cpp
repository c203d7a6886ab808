// Local, dynamic and remote forwards through a real session to the sshd fixture.
#include <cstdio>
#include <cstdlib>

#include "ssh/forward/forward_list.hpp"
#include "ssh_forward/forward_fixture.hpp"

namespace sc_test {
namespace {

using LocalForward = ForwardFixture;
using DynamicForward = ForwardFixture;
using RemoteForward = ForwardFixture;

std::uint64_t fnv(const std::string& s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// `size` bytes that differ along the stream, so a lost or repeated run changes the hash.
std::string patterned(std::size_t size, unsigned shift) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> shift);
  return data;
}

std::string round_trip(int fd, const std::string& text) {
  if (!send_all(fd, text)) return "<send failed>";
  return recv_n(fd, text.size());
}

TEST_F(LocalForward, CarriesBytesBothWaysBindsWhereAskedAndFailsOnABusyPort) {
  auto s = connected();
  LoopbackServer echo(LoopbackServer::Echo);
  auto port = free_port();
  auto id = add(s, forward(ForwardKind::Local, "", port, "127.0.0.1", echo.port));
  ASSERT_FALSE(wait_entry(*s.channel, id, "active").is_null());

  // 16 MiB one way while the echo comes back; the end of data after it still gets the rest.
  const std::string data = patterned(16 << 20, 13);
  int fd = tcp_connect("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  std::thread writer([&] {
    send_all(fd, data);
    ::shutdown(fd, SHUT_WR);
  });
  auto back = recv_to_end(fd);
  writer.join();
  ::close(fd);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_EQ(fnv(back), fnv(data));

  // "" is 127.0.0.1 only; "*" is every IPv4 address.
  EXPECT_LT(tcp_connect("127.0.0.2", port), 0);
  auto any_port = free_port();
  auto any = add(s, forward(ForwardKind::Local, "*", any_port, "127.0.0.1", echo.port));
  ASSERT_FALSE(wait_entry(*s.channel, any, "active").is_null());
  fd = tcp_connect("127.0.0.2", any_port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(round_trip(fd, "through any"), "through any");
  ::close(fd);

  // The same port again: the start fails, the entry stays.
  auto busy = add(s, forward(ForwardKind::Local, "localhost", port, "127.0.0.1", echo.port));
  auto failed = wait_entry(*s.channel, busy, "failed");
  EXPECT_EQ(failed["error"], "Could not listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");

  // A destination that refuses: the connection closes and the entry names the destination.
  auto closed_port = free_port();
  auto refused_port = free_port();
  auto refused = add(s, forward(ForwardKind::Local, "", refused_port, "127.0.0.1", closed_port));
  ASSERT_FALSE(wait_entry(*s.channel, refused, "active").is_null());
  fd = tcp_connect("127.0.0.1", refused_port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(recv_to_end(fd), "");
  ::close(fd);
  auto e = wait_error(*s.channel, refused, "The server could not connect to 127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(e["state"], "active");

  // A stop closes the open connections with the listener.
  fd = tcp_connect("127.0.0.1", port);
  ASSERT_EQ(round_trip(fd, "open"), "open");
  EXPECT_TRUE(forward_call("ssh_forward_stop", s, {{"forwardId", id}}).ok);
  EXPECT_EQ(last_entry(*s.channel, id)["state"], "stopped");
  EXPECT_FALSE(port_open(port));
  EXPECT_EQ(recv_to_end(fd), "");
  ::close(fd);
  EXPECT_TRUE(forward_call("ssh_forward_remove", s, {{"forwardId", any}}).ok);
  EXPECT_FALSE(port_open(any_port));
  // Closing the session leaves nothing listening.
  close_session(*state.sessions, s.id);
  EXPECT_FALSE(s.channel->next("closed").is_null());
  EXPECT_FALSE(port_open(refused_port));
}

// A client that reads nothing until it has sent everything and half-closed: the echo backs up
// to the forward, so the server's close arrives while data for the client is still held there.
TEST_F(LocalForward, AClientThatReadsOnlyAfterItsEndGetsEveryByte) {
  auto s = connected();
  LoopbackServer echo(LoopbackServer::Echo);
  auto port = free_port();
  auto id = add(s, forward(ForwardKind::Local, "", port, "127.0.0.1", echo.port));
  ASSERT_FALSE(wait_entry(*s.channel, id, "active").is_null());

  const std::string data = patterned(12 << 20, 11);
  int fd = tcp_connect("127.0.0.1", port, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, data));
  ::shutdown(fd, SHUT_WR);
  // Time for the server's end of data and close to reach the forward.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto back = recv_to_end(fd);
  ::close(fd);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_EQ(fnv(back), fnv(data));
}

// Sockets of this host in SYN-SENT towards 127.0.0.1:port.
int syn_sent_to(std::uint16_t port) {
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X 02", port);
  int n = 0;
  auto text = read_text("/proc/net/tcp");
  for (auto at = text.find(remote); at != std::string::npos; at = text.find(remote, at + 1)) n++;
  return n;
}

TEST_F(LocalForward, AStopClosesAConnectionWhoseChannelIsStillOpening) {
  auto s = connected();
  // A destination whose accept queue is full: the server's connect to it waits.
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  auto full_port = ntohs(a.sin_port);
  ::listen(full, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int waiting_before = syn_sent_to(full_port);

  auto port = free_port();
  auto id = add(s, forward(ForwardKind::Local, "", port, "127.0.0.1", full_port));
  ASSERT_FALSE(wait_entry(*s.channel, id, "active").is_null());
  int fd = tcp_connect("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 200 && syn_sent_to(full_port) == waiting_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GT(syn_sent_to(full_port), waiting_before);

  EXPECT_TRUE(forward_call("ssh_forward_stop", s, {{"forwardId", id}}).ok);
  EXPECT_EQ(last_entry(*s.channel, id)["state"], "stopped");
  EXPECT_FALSE(port_open(port));
  EXPECT_EQ(recv_to_end(fd), "");
  EXPECT_TRUE(last_entry(*s.channel, id)["error"].is_null());
  ::close(fd);
  for (int f : fillers) ::close(f);
  ::close(full);
}

// A SOCKS5 CONNECT by hand; the reply bytes.
std::string socks_connect(int fd, const std::string& ip, std::uint16_t port) {
  std::string hello = {0x05, 0x01, 0x00};
  if (!send_all(fd, hello) || recv_n(fd, 2) != std::string("\x05\x00", 2)) return "<no method choice>";
  std::string req = {0x05, 0x01, 0x00, 0x01};
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  req.append(reinterpret_cast<const char*>(&a), 4);
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xFF));
  if (!send_all(fd, req)) return "<send failed>";
  return recv_n(fd, 10);
}

std::string run_curl(std::uint16_t proxy, std::uint16_t http) {
  std::string cmd = "curl -s --max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(proxy) +
                    " http://localhost:" + std::to_string(http) + "/ 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  return out;
}

TEST_F(DynamicForward, ProxiesCurlAndAnswersRefusalsWhileStayingActive) {
  auto s = connected();
  LoopbackServer http(LoopbackServer::Http);
  auto port = free_port();
  auto id = add(s, forward(ForwardKind::Dynamic, "", port));
  ASSERT_FALSE(wait_entry(*s.channel, id, "active").is_null());
  EXPECT_EQ(run_curl(port, http.port), "hello");

  // The server cannot reach the destination: REP 05, and the error names it.
  auto closed_port = free_port();
  int fd = tcp_connect("127.0.0.1", port);
  EXPECT_EQ(socks_connect(fd, "127.0.0.1", closed_port), std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
  EXPECT_EQ(recv_to_end(fd), "");
  ::close(fd);

  // SOCKS4 is closed without a reply; the next client is served.
  fd = tcp_connect("127.0.0.1", port);
  send_all(fd, std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9));
  // Closed with the request unread, which may reach the client as a reset.
  auto got = recv_to_end(fd);
  EXPECT_TRUE(got == "" || got == "<reset>") << got;
  ::close(fd);
  EXPECT_EQ(run_curl(port, http.port), "hello");
  // Each failure was that request's own: the proxy is as it was, with no error on it.
  auto e = last_entry(*s.channel, id);
  EXPECT_EQ(e["state"], "active");
  EXPECT_TRUE(e["error"].is_null()) << e.dump();

  // Data flows only after the success reply.
  LoopbackServer echo(LoopbackServer::Echo);
  fd = tcp_connect("127.0.0.1", port);
  EXPECT_EQ(socks_connect(fd, "127.0.0.1", echo.port), std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
  EXPECT_EQ(round_trip(fd, "after the reply"), "after the reply");
  ::close(fd);
}

TEST_F(RemoteForward, BringsConnectionsBackAndAStoppedForwardKeepsItsOpenConnection) {
  auto s = connected();
  LoopbackServer echo(LoopbackServer::Echo);
  auto port = free_port();
  auto id = add(s, forward(ForwardKind::Remote, "", port, "127.0.0.1", echo.port));
  ASSERT_FALSE(wait_entry(*s.channel, id, "active").is_null());
  ASSERT_TRUE(listening_becomes(port, true));
  int fd = tcp_connect("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(round_trip(fd, "from the server side"), "from the server side");

  // A destination that refuses: the error on the entry, and the next channel is served.
  auto closed_port = free_port();
  auto refused_port = free_port();
  auto refused = add(s, forward(ForwardKind::Remote, "127.0.0.1", refused_port, "127.0.0.1", closed_port));
  ASSERT_FALSE(wait_entry(*s.channel, refused, "active").is_null());
  int bad = tcp_connect("127.0.0.1", refused_port);
  ASSERT_GE(bad, 0);
  EXPECT_EQ(recv_to_end(bad), "");
  ::close(bad);
  auto e = wait_error(*s.channel, refused, "Could not connect to");
  EXPECT_EQ(e["error"], "Could not connect to 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused");
  EXPECT_EQ(e["state"], "active");
  int next = tcp_connect("127.0.0.1", port);
  EXPECT_EQ(round_trip(next, "next"), "next");
  ::close(next);

  // Stopped: the server stops listening, the open connection goes on.
  EXPECT_TRUE(forward_call("ssh_forward_stop", s, {{"forwardId", id}}).ok);
  EXPECT_EQ(last_entry(*s.channel, id)["state"], "stopped");
  EXPECT_TRUE(listening_becomes(port, false));
  EXPECT_EQ(round_trip(fd, "still here"), "still here");
  ::close(fd);
}

// The state of entry `id` in the session's live list.
std::string state_now(SessionRegistry& registry, const std::string& session, const std::string& id) {
  std::shared_ptr<Session> live;
  {
    auto entries = registry.entries.lock();
    auto it = entries->find(session);
    if (it == entries->end()) return "<no session>";
    live = it->second.session;
  }
  auto list = live->forwards.state.lock();
  for (const auto& slot : list->slots) {
    if (slot.entry.id == id) return std::string(forward_state_text(slot.entry.state));
  }
  return "<no entry>";
}

TEST_F(RemoteForward, StartsAndStopsAtOnceEachGetTheServersOwnAnswer) {
  auto s = connected();
  auto add_async = [&](std::uint16_t port) {
    return dispatch(
        dispatcher, "ssh_forward_add",
        {{"sessionId", s.id}, {"forward", Json(forward(ForwardKind::Remote, "127.0.0.1", port, "127.0.0.1", 9))}});
  };
  auto id_of = [](std::future<Answer>& f) {
    auto a = f.get();
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? Json::parse(a.text).get<std::string>() : std::string();
  };
  // The connection's own sshd, found by its first listen: ports are free when taken, and the
  // suites beside this one take free ports too.
  std::vector<pid_t> server;
  // An entry is active exactly when the server listens on its port. An active entry's port is the
  // server's while it listens, so there an open port is its listen.
  auto check = [&](const std::string& id, std::uint16_t port, int round) {
    auto now = state_now(*state.sessions, s.id, id);
    const bool listens = now == "active" ? port_open(port) : one_listens(server, port);
    EXPECT_EQ(now == "active", listens) << "round " << round << ": " << now << " on " << port;
    return now == "active" && listens;
  };
  std::vector<std::uint16_t> used;
  for (int round = 0; round < 30 && !HasFailure(); ++round) {
    // Six starts at once.
    std::vector<std::uint16_t> ports;
    std::vector<std::future<Answer>> starts;
    for (int i = 0; i < 6; ++i) {
      ports.push_back(free_port());
      starts.push_back(add_async(ports.back()));
    }
    std::vector<std::string> ids;
    for (auto& f : starts) ids.push_back(id_of(f));
    if (server.empty()) server = listeners(ports[0]);
    ASSERT_FALSE(server.empty());
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(check(ids[i], ports[i], round));
    // Stops during other starts: each stop cancels its own listen only.
    std::vector<std::future<Answer>> stops;
    starts.clear();
    for (int i = 0; i < 3; ++i) {
      ports.push_back(free_port());
      starts.push_back(add_async(ports.back()));
      stops.push_back(dispatch(dispatcher, "ssh_forward_remove", {{"sessionId", s.id}, {"forwardId", ids[i]}}));
    }
    for (auto& f : starts) ids.push_back(id_of(f));
    for (auto& f : stops) EXPECT_TRUE(f.get().ok);
    // The server closes a cancelled listen soon after its answer.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(listening_becomes(server, ports[i], false)) << "round " << round;
    for (int i = 3; i < 9; ++i) EXPECT_TRUE(check(ids[i], ports[i], round));
    for (int i = 3; i < 9; ++i) forward_call("ssh_forward_remove", s, {{"forwardId", ids[i]}});
    for (int i = 3; i < 9; ++i) EXPECT_TRUE(listening_becomes(server, ports[i], false)) << "round " << round;
    used.insert(used.end(), ports.begin(), ports.end());
  }
  close_session(*state.sessions, s.id);
  for (auto port : used) EXPECT_TRUE(listening_becomes(server, port, false)) << port;
}

TEST_F(RemoteForward, AServerThatAllowsNoListenRefusesNamingLocalhost) {
  trust(sshd->pubkey_port);
  auto s = open(connection("key", sshd->pubkey_port, "root",
                           credential("k", CredType::Key, std::nullopt, sshd->file("user_key"))));
  ASSERT_FALSE(s.channel->next("connected").is_null());
  auto port = free_port();
  auto id = add(s, forward(ForwardKind::Remote, "", port, "127.0.0.1", 9));
  auto e = wait_entry(*s.channel, id, "failed");
  auto error = e["error"].get<std::string>();
  auto prefix = "The server refused to listen on localhost:" + std::to_string(port) + " (";
  EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
  EXPECT_TRUE(error.ends_with("); it may be in use or not allowed")) << error;
}

}  // namespace
}  // namespace sc_test
