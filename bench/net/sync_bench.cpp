// Sync between devices of one user on loopback: the initial sync of 100,000 operations (pull and
// push, operations per second and bytes on the wire); one edit travelling with the loops running
// and the real 1.5 s delay (median of 10); the fan-out of one edit through full meshes of 10, 25
// and 50 devices (time until all hold it, exchanges, bytes sent per device; a failed exchange
// logs its warning);
// one edit reaching a device of the user while 16 strangers hold connections to it and one of
// them sends requests with a 60,000-key object in a loop, beside the same without them.
#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "core/time.hpp"
#include "core/ulid.hpp"
#include "db/database.hpp"
#include "membership/teams.hpp"
#include "net/peers/peers.hpp"
#include "net/server/serve.hpp"
#include "net/sync/loop.hpp"
#include "net/sync/sync.hpp"
#include "oplog/flush.hpp"
#include "support/net_device.hpp"
#include "support/sync_loop.hpp"
#include "support/temp_dir.hpp"
#include "vault/identity.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
// Processor time of the whole process (every thread), for figures taken on a busy machine.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// One device of the user: its own file, device id, endpoint and server.
struct Device {
  sc_test::TempDir dir{"sc-sync-bench"};
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<Vault> vault = new_vault();
  std::string device_id = new_ulid_string();
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<p2p::Router> router;
  std::shared_ptr<SyncProtocol> protocol;
  std::atomic<std::uint64_t> served{0};

  explicit Device(const Identity& user, const char* ip = "127.0.0.1") {
    pool = block_on(db::open_database(dir / "data.db"));
    block_on(
        pool->execute("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at)"
                      " VALUES (?, 'Bench', ?, ?, 1, 1)",
                      user.user_id, db::Blob(user.signing_key.bytes.begin(), user.signing_key.bytes.end()),
                      db::Blob(user.encryption_key.bytes.begin(), user.encryption_key.bytes.end())));
    block_on(pool->execute("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", user.user_id));
    vault->unlock_vault(identity_from_secret(user.user_id, device_id, user.secret()));
    p2p::EndpointConfig cfg;
    cfg.alpns = {kSyncAlpn};
    cfg.bind_addrs = {{boost::asio::ip::make_address(ip), 0}};
    endpoint = p2p::Endpoint::bind(std::move(cfg));
    protocol = std::make_shared<SyncProtocol>(SyncProtocol{endpoint->node_id().hex(), pool, vault});
    router = p2p::Router::spawn(endpoint, kSyncAlpn, [p = protocol, this](p2p::Connection c) {
      ++served;
      return serve_connection(std::move(c), p);
    });
  }
  ~Device() {
    block_on(router->shutdown());
    block_on(pool->close());
  }

  std::string node() const { return endpoint->node_id().hex(); }

  // Knows the other device as an introduction leaves it.
  void meet(const Device& other, const Identity& user) {
    block_on(peers::add_manual_peer(*pool, other.node(),
                                    {"127.0.0.1:" + std::to_string(other.endpoint->bound_sockets().front().port())}));
    block_on(peers::upsert_peer_from_cert(
        *pool,
        peers::CertPeer{other.node(), user.user_id, other.device_id, "Bench",
                        db::Blob(user.signing_key.bytes.begin(), user.signing_key.bytes.end())},
        now_ms()));
  }

  // `count` new connections, signed in pieces of 10,000.
  void add_connections(const std::string& team, int count) {
    for (int done = 0; done < count;) {
      const int n = std::min(10'000, count - done);
      block_on(pool->with([&](db::Connection& c) {
        c.execute("BEGIN IMMEDIATE");
        for (int i = 0; i < n; ++i)
          c.execute(
              "INSERT INTO connections (id, team_id, name, host, port, notes, created_at, updated_at)"
              " VALUES (?, ?, ?, 'host.example.org', 22, 'notes of a bench connection', 1, 1)",
              new_ulid_string(), team, fmt::format("bench {}", done + i));
        c.execute("COMMIT");
      }));
      block_on(oplog::flush(*pool, *vault));
      done += n;
    }
  }
  std::string edit(const std::string& team) {
    auto id = new_ulid_string();
    block_on(
        pool->execute("INSERT INTO connections (id, team_id, name, host, created_at, updated_at)"
                      " VALUES (?, ?, 'edit', 'h', 1, 1)",
                      id, team));
    block_on(oplog::flush(*pool, *vault));
    protocol->sync->wake.notify();
    return id;
  }
  bool holds(const std::string& id) {
    return block_on(pool->scalar<std::int64_t>("SELECT COUNT(*) FROM connections WHERE id = ?", id)).value_or(0) > 0;
  }
  PeerSyncOutcome sync_with(const Device& other) {
    NetTimings timings;
    timings.request = 120s;
    return block_on(sync_peer(*endpoint, *protocol, other.node(), timings));
  }
};

std::uint64_t sent(const std::vector<std::unique_ptr<Device>>& ds) {
  std::uint64_t n = 0;
  for (const auto& d : ds) n += d->endpoint->bytes_sent();
  return n;
}
std::uint64_t served(const std::vector<std::unique_ptr<Device>>& ds) {
  std::uint64_t n = 0;
  for (const auto& d : ds) n += d->served;
  return n;
}

// Until no device has run a pass or served an exchange for `quiet`. With `count_served` false only
// the devices' own passes count: a stranger asking in a loop is served all the time.
void settle(const std::vector<std::unique_ptr<Device>>& ds, std::chrono::milliseconds quiet, bool count_served = true) {
  auto last = count_served ? served(ds) : 0;
  auto calm_since = Clock::now();
  for (int i = 0; i < 12'000 && Clock::now() - calm_since < quiet; ++i) {
    std::this_thread::sleep_for(10ms);
    const bool busy =
        std::any_of(ds.begin(), ds.end(), [](const auto& d) { return d->protocol->sync->syncing.load(); });
    const auto now_served = count_served ? served(ds) : 0;
    if (now_served != last || busy) {
      last = now_served;
      calm_since = Clock::now();
    }
  }
}

void initial_sync() {
  const char* ops = std::getenv("SC_BENCH_SYNC_OPS");
  const int kOps = ops != nullptr ? std::atoi(ops) : 100'000;
  const Identity user = generate_identity(new_ulid_string(), new_ulid_string());
  std::vector<std::unique_ptr<Device>> ds;
  for (int i = 0; i < 3; ++i) ds.push_back(std::make_unique<Device>(user));
  auto& a = *ds[0];
  auto team = block_on(membership::create_team(*a.pool, *a.vault, "Bench", "")).team_id;
  for (int i = 1; i < 3; ++i) {
    ds[i]->meet(a, user);
    a.meet(*ds[i], user);
    ds[i]->sync_with(a);
  }
  auto start = Clock::now();
  a.add_connections(team, kOps);
  std::printf("(%d operations written and signed in %.1f s)\n", kOps, seconds_since(start));

  auto report = [&](const char* what, auto run) {
    const auto bytes = sent(ds);
    const double cpu = cpu_seconds();
    const auto begin = Clock::now();
    const double ops = static_cast<double>(run());
    const double s = seconds_since(begin);
    const double mb = static_cast<double>(sent(ds) - bytes) / 1e6;
    const double used = cpu_seconds() - cpu;
    std::printf(
        "initial sync, %s of %.0f operations: %.2f s, %.0f ops/s, %.1f MB on the wire, %.1f MB/s;"
        " %.1f s of processor time, %.0f ops per processor second\n",
        what, ops, s, ops / s, mb, mb / s, used, ops / used);
  };
  report("pull", [&] { return ds[1]->sync_with(a).pulled; });
  report("push", [&] { return a.sync_with(*ds[2]).pushed; });
}

// A full mesh of `n` devices of one user holding one workspace, their loops running.
struct Mesh {
  Identity user = generate_identity(new_ulid_string(), new_ulid_string());
  std::vector<std::unique_ptr<Device>> ds;
  std::vector<std::unique_ptr<sc_test::SyncLoopRun>> loops;
  std::string team;

  explicit Mesh(int n) {
    for (int i = 0; i < n; ++i) ds.push_back(std::make_unique<Device>(user));
    team = block_on(membership::create_team(*ds[0]->pool, *ds[0]->vault, "Bench", "")).team_id;
    for (auto& d : ds)
      for (auto& other : ds)
        if (d != other) d->meet(*other, user);
    for (int i = 1; i < n; ++i) ds[i]->sync_with(*ds[0]);
    for (auto& d : ds) loops.push_back(std::make_unique<sc_test::SyncLoopRun>(d->endpoint, d->protocol));
    settle(ds, 3s);
  }
  ~Mesh() { loops.clear(); }

  // Seconds until every device holds a new record written on the first.
  double spread() {
    auto id = ds[0]->edit(team);
    auto start = Clock::now();
    for (int i = 0; i < 6'000; ++i) {
      if (std::all_of(ds.begin(), ds.end(), [&](const auto& d) { return d->holds(id); })) break;
      std::this_thread::sleep_for(5ms);
    }
    return seconds_since(start);
  }
};

void one_edit() {
  Mesh mesh(2);
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) {
    times.push_back(mesh.spread());
    settle(mesh.ds, 2s);
  }
  std::sort(times.begin(), times.end());
  std::printf("one edit from A until it is on B, loops running: median %.3f s (min %.3f, max %.3f) of 10\n",
              (times[4] + times[5]) / 2, times.front(), times.back());
}

void fan_out(int n) {
  Mesh mesh(n);
  const auto bytes = sent(mesh.ds);
  const auto exchanges = served(mesh.ds);
  const double s = mesh.spread();
  settle(mesh.ds, 4s);
  std::printf("fan-out, %d devices: all hold the edit after %.2f s; %llu exchanges, %.0f KB sent per device\n", n, s,
              static_cast<unsigned long long>(served(mesh.ds) - exchanges),
              static_cast<double>(sent(mesh.ds) - bytes) / 1e3 / n);
}

// A syncLog request with one more member: an object of `keys` distinct keys.
std::string many_keys(int keys) {
  std::string out = R"({"type":"syncLog","teamId":"t","after":0,"limit":1,"x":{)";
  for (int i = 0; i < keys; ++i) out += fmt::format("{}\"k{}\":0", i == 0 ? "" : ",", i);
  return out + "}}";
}

void under_attack() {
  Mesh mesh(2);
  auto median_of = [&](int n) {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
      times.push_back(mesh.spread());
      settle(mesh.ds, 2s, false);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  const double quiet = median_of(5);
  auto& target = *mesh.ds[1];
  std::vector<std::unique_ptr<sc_test::ConnectionHolder>> holders;
  for (int i = 0; i < 16; ++i)
    holders.push_back(
        std::make_unique<sc_test::ConnectionHolder>(*target.endpoint, fmt::format("127.0.0.{}", 2 + i), 8));
  const auto held = target.endpoint->connection_count();
  // A stranger that introduces itself with a key of its own, then asks in a loop.
  const Identity stranger_user = generate_identity(new_ulid_string(), new_ulid_string());
  Device stranger(stranger_user, "127.0.0.18");
  stranger.meet(target, stranger_user);
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  const std::string request = many_keys(60'000);
  std::thread attack([&] {
    while (!stop) {
      try {
        auto peer = block_on(connect_peer(*stranger.endpoint, *stranger.protocol, target.node()));
        while (!stop) {
          block_on(send_encoded_request(peer.connection, request, 120s));
          ++asked;
        }
      } catch (const AppError&) {
        std::this_thread::sleep_for(100ms);
      }
    }
  });
  const double attacked = median_of(5);
  stop = true;
  attack.join();
  std::printf(
      "one edit from A until it is on B, loops running: median %.3f s quiet; %.3f s while 16 strangers hold %zu"
      " connections to B and one sent %d requests of a 60,000-key object (%.0f KB each)\n",
      quiet, attacked, held, asked.load(), static_cast<double>(request.size()) / 1e3);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    initial_sync();
    one_edit();
    for (int n : {10, 25, 50}) fan_out(n);
    under_attack();
  } catch (const AppError& e) {
    std::printf("failed: %s\n", e.display().c_str());
    Runtime::get().stop();
    return 1;
  }
  Runtime::get().stop();
}
