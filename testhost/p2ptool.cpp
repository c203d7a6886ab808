// Test-only peer for multi-process tests and benchmarks: one endpoint driven by JSON lines on
// standard input, answering with JSON lines on standard output. Never installed or shipped.
//
//   spindlecrest-p2ptool [--bind 127.0.0.1:0] [--seed HEX64] [--alpn A] [--serve echo|none]
//                        [--forge-cert-for HEX64] [--mdns TTL_SECONDS] [--relay URL] [--relay-ca FILE]
//   in:  {"cmd":"dial","id","nodeId","addrs":["ip:port"],"relays"?:[URL],"alpn"?}
//        {"cmd":"request","id","text"|"bytes"}  {"cmd":"close","id","code","reason"}  {"cmd":"status"}
//        {"cmd":"quit"}
//   out: {"event":"ready","nodeId","port"}  {"event":"dialed",...}  {"event":"response",...}
//        {"event":"status","relayConnected","homeRelay"}
//        {"event":"peer-closed","id"?,"remote","code","reason"}
//        with --mdns: {"event":"discovered","nodeId","addrs"}  {"event":"expired","nodeId"}; SIGTERM
//        sends the goodbye before the tool ends.
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "crypto/crypto.hpp"
#include "p2p/mdns/mdns.hpp"
#include "p2p/p2p.hpp"

using namespace spindlecrest;
using namespace spindlecrest::p2p;

namespace {

// The most echo_stream reads from one stream: 16 MiB.
constexpr std::size_t kLimit = 16 * 1024 * 1024;
std::mutex out_mutex;

// Coroutines on the runtime and the command loop both write events, so the lock keeps each JSON
// line whole. The endl flushes, so a test reading through a pipe sees the line at once.
void emit(const Json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << j.dump() << std::endl;
}

// Splits at the last colon, since an IPv6 host has colons of its own. "[::1]:4433" splits at index
// 5 into host "[::1]" and port 4433, and the brackets are then cut off to leave "::1".
UdpAddr parse_addr(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) throw AppError::validation("an address is host:port: " + text);
  std::string host = text.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {boost::asio::ip::make_address(host), static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)))};
}

// Repeatable payload bytes from a xorshift generator with a fixed start: the same size gives the
// same bytes, and a shorter payload is the beginning of a longer one. The start must not be zero,
// or every byte would be zero.
std::vector<std::uint8_t> filler(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = 0x9e3779b9u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Waits for the connection's end and reports it only when the peer made it; other ends pass
// silently. The arguments are taken by value because this runs detached, after the caller's own
// variables may be gone.
Task<void> report_peer_close(Connection conn, std::optional<std::string> id) {
  auto end = co_await conn.closed();
  if (!end.by_peer) co_return;
  Json j = {{"event", "peer-closed"}};
  if (id) j["id"] = *id;
  j["remote"] = conn.remote_node_id().hex();
  // An end without a code is written as null, so the field is present in each report.
  j["code"] = end.code ? Json(*end.code) : Json(nullptr);
  j["reason"] = end.reason;
  emit(j);
}

// Reads the whole stream before answering with the same bytes. A failed read is answered with "ERR
// " and the error's text, so the other side sees the reason as an ordinary answer.
Task<void> echo_stream(BiStream stream) {
  std::vector<std::uint8_t> answer;
  try {
    answer = co_await stream.second.read_to_end(kLimit);
  } catch (const AppError& e) {
    std::string text = "ERR " + e.text();
    answer.assign(text.begin(), text.end());
  }
  try {
    // Waits for delivery after finishing, so the stream object is not dropped while its answer is
    // still on the way. A peer that has gone by then is no error here.
    co_await stream.first.write_all(answer);
    co_await stream.first.finish();
    co_await stream.first.delivered();
  } catch (const AppError&) {
  }
}

// Serves one connection until accept_bi fails, which is how the loop ends. Streams are echoed in
// coroutines of their own, so a slow one does not hold up the next.
Task<void> serve_echo(Connection conn) {
  asio::co_spawn(co_await asio::this_coro::executor, report_peer_close(conn, std::nullopt), asio::detached);
  while (true) {
    BiStream stream;
    try {
      stream = co_await conn.accept_bi();
    } catch (const AppError&) {
      co_return;
    }
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(stream)), asio::detached);
  }
}

Task<void> serve_none(Connection conn) { co_await report_peer_close(conn, std::nullopt); }

// Sends the data on a new stream and measures the whole exchange. Failures become "ok": false in
// the returned object instead of an exception. The caller adds the id, which is not known here.
Task<Json> request(Connection conn, std::vector<std::uint8_t> data) {
  auto start = std::chrono::steady_clock::now();
  Json j = {{"event", "response"}};
  j["sentSha256"] = to_hex(sha256(data));
  try {
    auto [send, recv] = co_await conn.open_bi();
    // A failed write is kept aside and the answer is still read, because the peer may have replied
    // before taking all the data. Such a reply counts as ok, with the write's error beside it.
    std::optional<std::string> write_error;
    try {
      co_await send.write_all(data);
      co_await send.finish();
    } catch (const AppError& e) {
      write_error = e.text();
    }
    // The extra 64 bytes leave room above the largest echo.
    auto answer = co_await recv.read_to_end(kLimit + 64);
    j["ok"] = true;
    j["bytes"] = answer.size();
    j["sha256"] = to_hex(sha256(answer));
    // From 65536 bytes on, the answer is described by its size and hash alone, which keeps the
    // output lines short.
    if (answer.size() < 64 * 1024) j["text"] = std::string(answer.begin(), answer.end());
    if (write_error) j["writeError"] = *write_error;
  } catch (const AppError& e) {
    j["ok"] = false;
    j["error"] = e.text();
  }
  j["ms"] = ms_since(start);
  co_return j;
}

struct Options {
  std::string bind = "127.0.0.1:0";
  std::optional<std::string> seed;
  // Used twice: the router serves this protocol, and a dial that names none asks for it.
  std::string alpn = "spindlecrest/sync/1";
  std::string serve = "echo";
  std::optional<std::string> forge_for;
  std::optional<int> mdns_ttl;
  std::optional<std::string> relay;
  // Read only when a relay is given.
  std::string relay_ca;
};

// Turns lookup events into output lines until next_event gives none.
Task<void> report_sightings(std::shared_ptr<mdns::MdnsLookup> lookup) {
  while (true) {
    auto event = co_await lookup->next_event();
    if (!event) co_return;
    if (auto* seen = std::get_if<mdns::Discovered>(&*event)) {
      Json addrs = Json::array();
      for (const auto& a : seen->addrs) addrs.push_back(a.address().to_string() + ":" + std::to_string(a.port()));
      emit({{"event", "discovered"}, {"nodeId", seen->id.hex()}, {"addrs", addrs}});
    } else {
      emit({{"event", "expired"}, {"nodeId", std::get<mdns::Expired>(*event).id.hex()}});
    }
  }
}

// SIGTERM: the goodbye goes out, then the process ends at once. The signal set is made before
// "ready" is written, so a SIGTERM sent after it never finds the default action still in place.
Task<void> goodbye_on_term(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<mdns::MdnsLookup> lookup) {
  co_await signals->async_wait(asio::use_awaitable);
  co_await lookup->close();
  // _Exit flushes no streams and runs no destructors, so output is flushed first. It also ends the
  // process while the main thread is still blocked reading standard input.
  std::cout.flush();
  std::_Exit(0);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Flags come in pairs with their values, so a last argument standing alone is refused before
    // its name is looked at.
    if (i + 1 >= argc) throw AppError::validation("missing value for " + flag);
    std::string value = argv[++i];
    if (flag == "--bind")
      o.bind = value;
    else if (flag == "--seed")
      o.seed = value;
    else if (flag == "--alpn")
      o.alpn = value;
    else if (flag == "--serve")
      o.serve = value;
    else if (flag == "--forge-cert-for")
      o.forge_for = value;
    else if (flag == "--mdns")
      o.mdns_ttl = std::stoi(value);
    else if (flag == "--relay")
      o.relay = value;
    else if (flag == "--relay-ca")
      o.relay_ca = value;
    else
      throw AppError::validation("unknown flag " + flag);
  }
  return o;
}

// Sets up the endpoint, router and optional lookup, announces "ready", then handles commands
// strictly one at a time. Dial and request block the loop: a "close" sent during a long request is
// read only after its answer has been written.
int run(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  EndpointConfig config;
  if (o.seed) {
    auto raw = from_hex(*o.seed);
    if (!raw || raw->size() != 32) throw AppError::validation("--seed takes 64 hex digits");
    config.secret_key = SecretKey::from_seed(*raw);
  }
  // The certificate is made for another node's id, and the ready line below announces that id in
  // place of the endpoint's own.
  if (o.forge_for) {
    auto id = NodeId::parse(*o.forge_for);
    if (!id) throw AppError::validation("--forge-cert-for takes a node id");
    config.test_cert = TestCert::Forged;
    config.forged_for = id;
  }
  config.alpns = {o.alpn};
  config.bind_addrs = {parse_addr(o.bind)};
  if (o.relay) {
    config.relay_mode = RelayMode::Custom;
    config.relays = {*o.relay};
    config.relay_trust_file = o.relay_ca;
  }
  auto endpoint = Endpoint::bind(config);
  std::shared_ptr<Router> router;
  // Any value other than "echo" gives the handler that accepts no streams.
  if (o.serve == "echo")
    router = Router::spawn(endpoint, o.alpn, serve_echo);
  else
    router = Router::spawn(endpoint, o.alpn, serve_none);
  std::shared_ptr<mdns::MdnsLookup> lookup;
  if (o.mdns_ttl) {
    mdns::MdnsOptions options;
    options.ttl = std::chrono::seconds(*o.mdns_ttl);
    // A shared pointer in the callback would keep the endpoint alive as long as the lookup. With
    // the weak one, a lookup that outlives the endpoint gets an empty address list.
    std::weak_ptr<Endpoint> weak = endpoint;
    lookup = mdns::MdnsLookup::create(
        Runtime::get().executor(), endpoint->node_id(), "spindlecrest",
        [weak] {
          auto e = weak.lock();
          return e ? e->address_record().direct_addresses : std::vector<UdpAddr>{};
        },
        options);
    endpoint->add_address_lookup(lookup);
    spawn_task("p2ptool sightings", report_sightings(lookup));
    auto term = std::make_shared<asio::signal_set>(Runtime::get().executor(), SIGTERM);
    spawn_task("p2ptool goodbye", goodbye_on_term(term, lookup));
  }
  // Written after everything is set up. With the default bind port 0 the system picks the port, so
  // a test learns the real one from this line.
  emit({{"event", "ready"},
        {"nodeId", o.forge_for ? *o.forge_for : endpoint->node_id().hex()},
        {"port", endpoint->bound_sockets().front().port()}});

  // Connections by the id the test chose in its dial. Request and close look them up here.
  std::map<std::string, Connection> conns;
  std::string line;
  while (std::getline(std::cin, line)) {
    Json cmd;
    try {
      cmd = parse_json(line);
    } catch (const AppError& e) {
      // A line that is not JSON is reported and skipped; the tool goes on.
      emit({{"event", "error"}, {"error", e.text()}});
      continue;
    }
    std::string name = cmd.value("cmd", "");
    std::string id = cmd.value("id", "");
    if (name == "quit") break;
    if (name == "dial") {
      auto start = std::chrono::steady_clock::now();
      Json j = {{"event", "dialed"}, {"id", id}};
      try {
        auto node = NodeId::parse(cmd.value("nodeId", ""));
        if (!node) throw AppError::validation("not a node id");
        NodeAddr addr{*node, {}, {}};
        for (const auto& a : cmd.value("addrs", Json::array()))
          addr.direct_addresses.push_back(parse_addr(a.get<std::string>()));
        for (const auto& r : cmd.value("relays", Json::array())) addr.relay_urls.push_back(r.get<std::string>());
        auto conn = block_on(endpoint->connect(addr, cmd.value("alpn", o.alpn)));
        // The watcher carries the dial's id, so a later peer-closed line can be matched to it.
        spawn_task("p2ptool watch", report_peer_close(conn, id));
        // Stored only after a successful connect: a failed dial leaves an earlier connection of
        // that id in place, a successful one replaces it.
        conns[id] = conn;
        j["ok"] = true;
      } catch (const AppError& e) {
        j["ok"] = false;
        j["error"] = e.text();
      }
      j["ms"] = ms_since(start);
      emit(j);
    } else if (name == "request") {
      auto it = conns.find(id);
      if (it == conns.end()) {
        emit({{"event", "response"}, {"id", id}, {"ok", false}, {"error", "no such connection"}});
        continue;
      }
      std::vector<std::uint8_t> data;
      // A text wins over a byte count. With neither, the request is empty.
      if (cmd.contains("text")) {
        std::string text = cmd["text"].get<std::string>();
        data.assign(text.begin(), text.end());
      } else {
        data = filler(cmd.value("bytes", std::size_t{0}));
      }
      Json j = block_on(request(it->second, std::move(data)));
      j["id"] = id;
      emit(j);
    } else if (name == "status") {
      auto home = endpoint->address_record().home_relay;
      emit({{"event", "status"},
            {"relayConnected", endpoint->relay_connected()},
            {"homeRelay", home ? Json(*home) : Json(nullptr)}});
    } else if (name == "close") {
      // An unknown id is answered with "closed" as well, so closing twice is harmless to a test.
      auto it = conns.find(id);
      if (it != conns.end()) {
        it->second.close(cmd.value("code", std::uint64_t{0}), cmd.value("reason", ""));
        conns.erase(it);
      }
      emit({{"event", "closed"}, {"id", id}});
    } else {
      emit({{"event", "error"}, {"error", "unknown command " + name}});
    }
  }
  // Both "quit" and the end of input lead here. Connections are let go first, then the lookup is
  // closed as on SIGTERM, and the router is shut down last.
  conns.clear();
  if (lookup) block_on(lookup->close());
  block_on(router->shutdown());
  return 0;
}

}  // namespace

// Failures go to standard error with exit code 2, so standard output carries nothing but JSON
// lines.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const AppError& e) {
    std::cerr << e.display() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 2;
  }
}
