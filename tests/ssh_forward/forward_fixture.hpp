// Connected sessions against the sshd fixture, and reading the forward list off their channel.
#pragma once

#include <algorithm>
#include <vector>

#include "ssh_forward/servers.hpp"
#include "ssh_session/session_fixture.hpp"

namespace sc_test {

struct ForwardFixture : SessionFixture {
  void SetUp() override {
    SessionFixture::SetUp();
    if (sshd == nullptr) return;
    register_forward_commands(dispatcher);
  }

  // A session to the password port, connected.
  Opened connected(std::vector<PortForward> saved = {}) {
    trust(sshd->port);
    auto conn = connection("box", sshd->port, "root", credential("pw", CredType::Password, sshd->file("password")));
    if (!saved.empty()) {
      block_on(d.db().execute("UPDATE connections SET port_forwards = ? WHERE id = ?", serialize_port_forwards(saved),
                              conn));
    }
    auto s = open(conn);
    EXPECT_FALSE(s.channel->next("connected").is_null());
    return s;
  }

  Answer forward_call(const std::string& name, const Opened& s, Json args) {
    args["sessionId"] = s.id;
    return call(dispatcher, name, std::move(args));
  }
  // ssh_forward_add; the new id.
  std::string add(const Opened& s, const PortForward& f) {
    auto a = forward_call("ssh_forward_add", s, {{"forward", Json(f)}});
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? Json::parse(a.text).get<std::string>() : std::string();
  }

  // The entry `id` of the next forwards event in which it has `state`; null after 20 s.
  static Json wait_entry(RecordingChannel& ch, const std::string& id, const std::string& state) {
    for (int i = 0; i < 100; ++i) {
      auto ev = ch.next("forwards");
      if (ev.is_null()) return ev;
      for (const auto& e : ev["forwards"]) {
        if (e["id"] == id && e["state"] == state) return e;
      }
    }
    return nullptr;
  }
  // The entry `id` as the last forwards event so far shows it.
  static Json last_entry(RecordingChannel& ch, const std::string& id) {
    auto events = ch.all("forwards");
    if (events.empty()) return nullptr;
    for (const auto& e : events.back()["forwards"]) {
      if (e["id"] == id) return e;
    }
    return nullptr;
  }
  // Waits until the last event gives the entry an error containing `text`.
  static Json wait_error(RecordingChannel& ch, const std::string& id, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      auto e = last_entry(ch, id);
      if (!e.is_null() && e["error"].is_string() && e["error"].get<std::string>().find(text) != std::string::npos) {
        return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last_entry(ch, id);
  }

  // Bounded wait for a port to stop (or start) listening on 127.0.0.1.
  static bool listening_becomes(std::uint16_t port, bool want) {
    for (int i = 0; i < 200; ++i) {
      if (port_open(port) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // The processes listening on `port`.
  static std::vector<pid_t> listeners(std::uint16_t port) {
    return socket_holders("state listening '( sport = :" + std::to_string(port) + " )'");
  }
  // Whether one of `pids` listens on `port`: a free port another suite took meanwhile is not
  // theirs. Who listens is asked only when something does.
  static bool one_listens(const std::vector<pid_t>& pids, std::uint16_t port) {
    if (!port_open(port)) return false;
    auto now = listeners(port);
    return std::any_of(now.begin(), now.end(),
                       [&](pid_t p) { return std::find(pids.begin(), pids.end(), p) != pids.end(); });
  }
  // Bounded wait for `pids` to stop (or start) listening on `port`.
  static bool listening_becomes(const std::vector<pid_t>& pids, std::uint16_t port, bool want) {
    for (int i = 0; i < 200; ++i) {
      if (one_listens(pids, port) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

inline PortForward forward(ForwardKind kind, std::string bind_host, std::uint16_t bind_port, std::string dest_host = "",
                           std::uint16_t dest_port = 0) {
  return PortForward{kind, std::move(bind_host), bind_port, std::move(dest_host), dest_port};
}

}  // namespace sc_test
