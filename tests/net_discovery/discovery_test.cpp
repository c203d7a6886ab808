// Following sightings over a scripted event source, with real files and devices on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <future>
#include <thread>

#include "core/time.hpp"
#include "net/discovery/discovery.hpp"
#include "p2p/mdns/event_queue.hpp"
#include "support/eventually.hpp"
#include "support/net_device.hpp"

namespace sc_test {
namespace {

using p2p::mdns::Discovered;
using p2p::mdns::DiscoveryEvent;
using p2p::mdns::Expired;

// Events pushed by the test; the addresses it was told are what dialling by id finds.
class ScriptedLookup : public p2p::mdns::DiscoveryEvents, public p2p::AddressLookup {
 public:
  // The addresses are stored before the event is queued, because discovery may dial as soon as it
  // takes the event and resolve must find them by then. They are copied out before the event is
  // moved from.
  void push(DiscoveryEvent e) {
    if (auto* seen = std::get_if<Discovered>(&e)) {
      std::lock_guard lock(mutex_);
      addrs_[seen->id] = seen->addrs;
    }
    ASSERT_TRUE(events_.push(std::move(e)));
  }
  void close() { events_.close(); }
  Task<std::optional<DiscoveryEvent>> next_event() override { return events_.next(); }
  // Runs on the runtime's side while the test pushes from its own thread, hence the lock. An id
  // that was never announced resolves to an empty address list.
  Task<p2p::NodeAddr> resolve(p2p::NodeId id) override {
    std::lock_guard lock(mutex_);
    co_return p2p::NodeAddr{id, addrs_[id], {}};
  }

 private:
  p2p::mdns::EventQueue events_{1024};
  // Guards addrs_; the event queue is used without it.
  std::mutex mutex_;
  std::map<p2p::NodeId, std::vector<p2p::UdpAddr>> addrs_;
};

// A device running discovery over a scripted source.
struct Finder : NetDevice {
  std::shared_ptr<ScriptedLookup> lookup = std::make_shared<ScriptedLookup>();
  // Shared with the running discovery loop, which adds and removes ids while the tests read them
  // under the lock.
  Guarded<std::set<std::string>> nearby{"nearby lock"};
  std::future<void> done;

  explicit Finder(const std::string& name, const std::string& user, DiscoveryOptions options = {})
      : NetDevice(name, user) {
    start(options);
  }
  Finder(const std::string& name, Identity identity) : NetDevice(name, std::move(identity)) { start({}); }
  // Closing the source lets the loop end, and the wait keeps the members and the device alive
  // until it has. Without the wait the loop could use them after destruction. As wait does not
  // rethrow, an exception from the loop does not leave the destructor.
  ~Finder() {
    lookup->close();
    done.wait();
  }
  // The lookup is registered before the loop starts, so that the first contact can already resolve
  // an id.
  void start(DiscoveryOptions options) {
    endpoint->add_address_lookup(lookup);
    done = asio::co_spawn(Runtime::get().io(), run_lan_discovery(lookup, endpoint, protocol, nearby, options),
                          asio::use_future);
  }
  void sees(const NetDevice& other) {
    lookup->push(Discovered{other.endpoint->node_id(), other.endpoint->bound_sockets()});
  }
  // Every event pushed so far has been taken in: an expiry of nobody raises one more change.
  void settle() {
    // The key is freshly made, so the expiry cannot take a device of the test out of nearby. The
    // wait gives up after 500 rounds of 10 ms, about five seconds.
    int before = changes;
    lookup->push(Expired{p2p::SecretKey::generate().public_key()});
    for (int i = 0; i < 500 && changes == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(changes, before);
  }
  std::optional<peers::PeerRow> row(const std::string& node_id) {
    return block_on(peers::peer_by_node_id(db.db(), node_id));
  }
};

std::string id_of(const NetDevice& d) { return d.endpoint->node_id().hex(); }

TEST(LanDiscovery, ContactsANewDeviceOnceAndIgnoresItself) {
  Finder a("finderA", "userA");
  NetDevice b("deviceB", "userB");
  a.sees(a);
  // Nothing visible should come of this sighting, so the checks below mean something only once it
  // has been taken in.
  a.settle();
  EXPECT_FALSE(a.row(id_of(a))) << "the own announcement is ignored";
  EXPECT_TRUE(a.nearby.lock()->empty());

  auto before = now_ms();
  a.sees(b);
  ASSERT_TRUE(eventually([&] { return b.changes == 1; })) << "one contact";
  // The contact writes the row from the certificate, then stamps the sighting.
  ASSERT_TRUE(eventually([&] {
    auto r = a.row(id_of(b));
    return r && r->last_seen && r->discovered_at;
  }));
  auto row = *a.row(id_of(b));
  EXPECT_GE(*row.discovered_at, before);
  EXPECT_EQ(row.user_id, "userB");
  EXPECT_EQ(a.nearby.lock()->count(id_of(b)), 1u);

  // Repeats refresh the sighting but never contact again; an expiry leaves the row alone.
  for (int i = 0; i < 3; ++i) a.sees(b);
  a.settle();
  // settle covers taking in events, not contacts, which run on their own. The pause gives a
  // wrongly started second contact time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(b.changes, 1);
  a.lookup->push(Expired{b.endpoint->node_id()});
  a.settle();
  EXPECT_TRUE(a.nearby.lock()->empty());
  EXPECT_TRUE(a.row(id_of(b)));
}

TEST(LanDiscovery, ContactsAgainOnlyAfterTenMinutes) {
  Finder a("finderA", "userA");
  NetDevice b("deviceB", "userB");
  // Puts the last contact ago_ms in the past, then lets the device vanish and return. The expiry
  // matters: a repeated sighting of a device still nearby starts no contact whatever its last
  // contact was. Adding the peer creates the row on the first call and keeps the existing one on
  // the second.
  auto reappear_after = [&](std::int64_t ago_ms) {
    block_on(peers::add_manual_peer(a.db.db(), id_of(b), {}));
    block_on(a.db.db().execute("UPDATE peers SET last_seen = ? WHERE node_id = ?", now_ms() - ago_ms, id_of(b)));
    a.lookup->push(Expired{b.endpoint->node_id()});
    a.sees(b);
    a.settle();
  };
  reappear_after(5 * 60'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(b.changes, 0) << "contacted 5 minutes ago";
  reappear_after(11 * 60'000);
  EXPECT_TRUE(eventually([&] { return b.changes == 1; })) << "contacted 11 minutes ago";
}

TEST(LanDiscovery, AFailedContactIsRecordedAndKeepsTheLastContact) {
  Finder a("finderA", "userA", DiscoveryOptions{8, {std::chrono::milliseconds(300), std::chrono::seconds(5)}});
  auto stranger = p2p::SecretKey::generate().public_key();
  std::string id = stranger.hex();
  // An hour ago is past the ten minutes, so the sighting leads to a contact. The row has to exist
  // beforehand, since an error is not recorded for a node without one.
  auto long_ago = now_ms() - 3'600'000;
  block_on(peers::add_manual_peer(a.db.db(), id, {}));
  block_on(a.db.db().execute("UPDATE peers SET last_seen = ? WHERE node_id = ?", long_ago, id));
  a.lookup->push(Discovered{stranger, {}});
  ASSERT_TRUE(eventually([&] { return a.row(id)->last_error.has_value(); }));
  auto row = *a.row(id);
  // Finding the text at position 0 means the message starts with it; what follows varies with the
  // node.
  EXPECT_EQ(row.last_error->rfind("Could not connect: could not connect to node ", 0), 0u) << *row.last_error;
  EXPECT_EQ(row.last_seen, long_ago);
}

TEST(LanDiscovery, OnlyOwnAndKnownDevicesWakeSync) {
  Finder a("finderA", "userA");
  // The same user and secret under another device name, which makes it one of the user's own
  // devices.
  NetDevice same("sameUser", identity_from_secret(a.me.user_id, "otherDevice", a.me.secret()));
  NetDevice stranger("strangerB", "userB");
  NetDevice odd("oddC", "userC");
  // The users row gives userC the keys of this other identity, so oddC presents a known user id
  // with a key that does not match and must not wake sync.
  Identity impostor = generate_identity("userC", "x");
  block_on(a.db.db().execute(
      "INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at)"
      " VALUES (?, 'C', ?, ?, 1, 1)",
      "userC", db::Blob(impostor.signing_key.bytes.begin(), impostor.signing_key.bytes.end()),
      db::Blob(impostor.encryption_key.bytes.begin(), impostor.encryption_key.bytes.end())));

  struct Case {
    NetDevice* device;
    bool wakes;
  } cases[] = {{&stranger, false}, {&odd, false}, {&same, true}};
  for (auto& c : cases) {
    // Takes any wake-up left from before, so that one seen below belongs to this device.
    a.protocol->sync->wake.try_take();
    a.sees(*c.device);
    ASSERT_TRUE(eventually([&] {
      auto r = a.row(id_of(*c.device));
      return r && r->last_seen;
    }));
    EXPECT_EQ(a.row(id_of(*c.device))->user_key.has_value(), true);
    // The wake-up follows the row's write, once the device is classified.
    auto& wake = a.protocol->sync->wake;
    if (c.wakes) {
      EXPECT_TRUE(eventually([&] { return wake.try_take(); }));
    } else {
      // A wake-up that must not come gives nothing to wait for, so the test allows it 300 ms to
      // appear.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(wake.try_take()) << a.row(id_of(*c.device))->user_id.value_or("");
    }
  }
}

TEST(LanDiscovery, AtMostEightContactsRunAtOnce) {
  // Silent nodes: a dial to them waits out its deadline.
  Finder a("finderA", "userA", DiscoveryOptions{8, {std::chrono::milliseconds(1500), std::chrono::seconds(5)}});
  // This context is never run. The sockets just let datagrams pile up in the system's buffers,
  // where available() can see them.
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<boost::asio::ip::udp::socket>(io, at("127.0.0.1", 0)));
    silent.back()->non_blocking(true);
  }
  for (auto& s : silent) a.lookup->push(Discovered{p2p::SecretKey::generate().public_key(), {s->local_endpoint()}});
  // Nobody reads the sockets, so one that was dialled stays non-empty. The count is therefore of
  // nodes dialled so far, not of contacts running now, and never falls.
  auto dialled = [&] {
    int n = 0;
    for (auto& s : silent) n += s->available() > 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return dialled() >= 8; }));
  // 500 ms is well inside the 1500 ms deadline, so the first eight contacts still hold their
  // places and a ninth dial would mean the limit was broken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(dialled(), 8) << "the rest wait";
  EXPECT_TRUE(eventually([&] { return dialled() == 20; })) << "and run as earlier ones end";
}

// One sender announces twenty made-up nodes at silent addresses: a few are dialled, and none
// becomes a peer row, as none of them proved its id.
TEST(LanDiscovery, OneSendersMadeUpNodesGetAFewContactsAndNoRows) {
  Finder a("finderA", "userA", DiscoveryOptions{8, {std::chrono::milliseconds(300), std::chrono::seconds(5)}});
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> silent;
  std::vector<std::string> ids;
  const auto sender = boost::asio::ip::make_address("10.9.8.7");
  const int before = a.changes;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<boost::asio::ip::udp::socket>(io, at("127.0.0.1", 0)));
    auto id = p2p::SecretKey::generate().public_key();
    ids.push_back(id.hex());
    // All twenty name the same sender, which is what their shared limit of four contacts goes by.
    // The test above names none and gets all its nodes dialled.
    a.lookup->push(Discovered{id, {silent.back()->local_endpoint()}, sender});
  }
  auto dialled = [&] {
    int n = 0;
    for (auto& s : silent) n += s->available() > 0 ? 1 : 0;
    return n;
  };
  // A change for each sighting and one for each failed contact.
  ASSERT_TRUE(eventually([&] { return a.changes >= before + 20 + 4; }));
  a.settle();
  EXPECT_EQ(dialled(), 4) << "one sender's share";
  for (const auto& id : ids) EXPECT_FALSE(a.row(id)) << id;
}

}  // namespace
}  // namespace sc_test
