/*
 * Runs smart views through their create, update, list and delete commands and checks trimming,
 * positions, list order and refusals. Each test starts with an emptied table, so positions are
 * predictable. Where views share a position, a short sleep between creates keeps their creation
 * times apart, since that time decides the order.
 */
#include <limits>
#include <thread>

#include "records/records_fixture.hpp"

using namespace spindlecrest;

namespace {

struct SmartViews : sc_test::RecordsFixture {
  SmartViews() {
    // Start from an empty table: the first-run view is an ordinary row.
    block_on(state.db->execute("DELETE FROM smart_views"));
  }
  Json create(Json input) { return ok("create_smart_view", {{"input", std::move(input)}}); }
  // Keeps the order of the list command, so comparing the result also checks the sorting.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& v : ok("list_smart_views")) out.push_back(v["name"]);
    return out;
  }
};

}  // namespace

TEST_F(SmartViews, CreateTrimsAndPlacesAtTheEnd) {
  auto outbox = outbox_rows();
  // The no-break space is trimmed like ordinary blanks, a blank query becomes empty, and the first
  // view in an empty table gets position 0.
  auto v = create({{"name", "  Prod boxes \u00A0"}, {"query", "   "}});
  EXPECT_EQ(v.dump(), Json({{"id", v["id"]}, {"name", "Prod boxes"}, {"query", ""}, {"position", 0}}).dump());
  // A ULID is 26 characters long in text form.
  EXPECT_EQ(v["id"].get<std::string>().size(), 26u);
  create({{"name", "five"}, {"query", "tag:x"}, {"position", 5}});
  // The default is the largest position plus one, 5 + 1 = 6, not the number of views, which is 2
  // here.
  EXPECT_EQ(create({{"name", "last"}, {"query", "q"}})["position"], 6);
  // Equal positions list in creation order.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  create({{"name", "also five"}, {"query", "q"}, {"position", 5}});
  EXPECT_EQ(names(), (std::vector<std::string>{"Prod boxes", "five", "also five", "last"}));
  // Creating views queues nothing in the outbox.
  EXPECT_EQ(outbox_rows(), outbox);
}

// A view at the largest position does not stop later views: they join it at the end.
TEST_F(SmartViews, AViewAtTheLargestPositionLeavesLaterCreatesWorking) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  create({{"name", "far"}, {"query", "q"}, {"position", kLargest}});
  // One past the largest 64-bit value would overflow, so the position stays at the maximum and
  // creation order breaks the tie.
  EXPECT_EQ(create({{"name", "after"}, {"query", "q"}})["position"], kLargest);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_EQ(create({{"name", "later"}, {"query", "q"}})["position"], kLargest);
  EXPECT_EQ(names(), (std::vector<std::string>{"far", "after", "later"}));
}

TEST_F(SmartViews, Refusals) {
  EXPECT_EQ(refused("create_smart_view", {{"input", {{"name", " \t "}, {"query", "q"}}}}),
            "Smart view name is required");
  EXPECT_EQ(names().size(), 0u);
  // Only the name of the absent field is checked, not the whole message.
  auto missing = refused("create_smart_view", {{"input", {{"name", "n"}}}});
  EXPECT_NE(missing.find("query"), std::string::npos) << missing;
  EXPECT_EQ(refused("update_smart_view", {{"id", "nope"}, {"input", {{"name", "n"}, {"query", "q"}}}}),
            "smart view not found");
  // Deleting an unknown id succeeds with null, while updating one is refused.
  EXPECT_TRUE(ok("delete_smart_view", {{"id", "nope"}}).is_null());
}

TEST_F(SmartViews, UpdateKeepsOrMovesPosition) {
  auto v = create({{"name", "a"}, {"query", "q"}, {"position", 2}});
  // Leaving out the position keeps 2; the next update gives 3 and moves the view.
  auto kept = ok("update_smart_view", {{"id", v["id"]}, {"input", {{"name", " b "}, {"query", " is:fav "}}}});
  EXPECT_EQ(kept["name"], "b");
  EXPECT_EQ(kept["query"], "is:fav");
  EXPECT_EQ(kept["position"], 2);
  auto moved = ok("update_smart_view", {{"id", v["id"]}, {"input", {{"name", "b"}, {"query", ""}, {"position", 3}}}});
  EXPECT_EQ(moved["position"], 3);
  // An empty query is accepted, as just above, but an empty name is not.
  EXPECT_EQ(refused("update_smart_view", {{"id", v["id"]}, {"input", {{"name", ""}, {"query", ""}}}}),
            "Smart view name is required");
  ok("delete_smart_view", {{"id", v["id"]}});
  EXPECT_EQ(names().size(), 0u);
}
