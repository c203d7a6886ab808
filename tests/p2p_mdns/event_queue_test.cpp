// The queue between the discovery side and its consumer: a consumer that falls behind still ends
// up with the right set of nearby nodes, whatever was dropped meanwhile.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "p2p/mdns/event_queue.hpp"

using namespace spindlecrest;
using namespace spindlecrest::p2p;
using namespace spindlecrest::p2p::mdns;

namespace {

// What the consumer holds as nearby after taking every waiting event.
void drain(EventQueue& queue, std::set<NodeId>& nearby) {
  queue.close();
  while (auto event = block_on(queue.next())) {
    if (auto* seen = std::get_if<Discovered>(&*event)) nearby.insert(seen->id);
    if (auto* gone = std::get_if<Expired>(&*event)) nearby.erase(gone->id);
  }
}

std::vector<NodeId> nodes(int n) {
  std::vector<NodeId> out;
  for (int i = 0; i < n; ++i) out.push_back(SecretKey::generate().public_key());
  return out;
}

}  // namespace

TEST(EventQueue, AFullQueueNeverLosesAnExpiry) {
  constexpr std::size_t kLimit = 8;
  auto ids = nodes(12);
  // The consumer already knows ids[10] and ids[11] are nearby.
  std::set<NodeId> nearby{ids[10], ids[11]};
  EventQueue queue(kLimit);
  for (std::size_t i = 0; i < kLimit; ++i) EXPECT_TRUE(queue.push(Discovered{ids[i], {}})) << i;
  // Full: a new sighting is dropped (a later announcement repeats it)...
  EXPECT_FALSE(queue.push(Discovered{ids[8], {}}));
  // ...a repeat sighting takes its own place, and so does a goodbye of a waiting node.
  EXPECT_TRUE(queue.push(Discovered{ids[1], {}}));
  EXPECT_TRUE(queue.push(Expired{ids[0]}));
  // A goodbye of nodes the consumer was told of earlier takes a waiting sighting's place.
  EXPECT_TRUE(queue.push(Expired{ids[10]}));
  EXPECT_TRUE(queue.push(Expired{ids[11]}));
  drain(queue, nearby);
  EXPECT_EQ(nearby.count(ids[0]), 0u);
  EXPECT_EQ(nearby.count(ids[10]), 0u) << "an expiry was dropped: the node stays nearby";
  EXPECT_EQ(nearby.count(ids[11]), 0u) << "an expiry was dropped: the node stays nearby";
  // The two goodbyes took the places of the oldest waiting sightings (ids[1], ids[2]); the newest stay.
  EXPECT_EQ(nearby, (std::set<NodeId>{ids[3], ids[4], ids[5], ids[6], ids[7]}));
}

TEST(EventQueue, ExpiriesWaitBeyondTheLimitWhenNoSightingCanGiveWay) {
  constexpr std::size_t kLimit = 4;
  auto ids = nodes(10);
  std::set<NodeId> nearby(ids.begin(), ids.end());
  EventQueue queue(kLimit);
  for (const auto& id : ids) EXPECT_TRUE(queue.push(Expired{id}));
  EXPECT_TRUE(queue.push(Expired{ids[0]})) << "a repeat goodbye waits once";
  // Full: a node seen again after its goodbye waits for its next announcement.
  EXPECT_FALSE(queue.push(Discovered{ids[3], {}}));
  drain(queue, nearby);
  EXPECT_TRUE(nearby.empty());
}

TEST(EventQueue, AGoodbyeAndAReturnBothReachTheConsumerInOrder) {
  auto ids = nodes(1);
  std::set<NodeId> nearby{ids[0]};
  EventQueue queue(8);
  EXPECT_TRUE(queue.push(Expired{ids[0]}));
  EXPECT_TRUE(queue.push(Discovered{ids[0], {}}));
  EXPECT_TRUE(queue.push(Discovered{ids[0], {}}));
  std::vector<bool> seen;
  queue.close();
  while (auto event = block_on(queue.next())) seen.push_back(std::holds_alternative<Discovered>(*event));
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  // Gone again before the return was taken: only the goodbye is left.
  EventQueue again(8);
  EXPECT_TRUE(again.push(Expired{ids[0]}));
  EXPECT_TRUE(again.push(Discovered{ids[0], {}}));
  EXPECT_TRUE(again.push(Expired{ids[0]}));
  drain(again, nearby);
  EXPECT_TRUE(nearby.empty());
}
