/*
 * Each case starts as a JSON literal and goes through two stages: get<ConnectionInput>() checks
 * only its shape, then normalise_connection_input checks the values, trims them and fills in
 * defaults. The first stage throws JsonShapeError and the second an AppError whose text is
 * compared word for word, so rewording a message breaks a case here.
 */
#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "records/connection_input.hpp"

using namespace spindlecrest;

namespace {

// An empty name is legal because normalising puts the host in its place, so a case can leave the
// name out.
ConnectionInput input(Json j) {
  if (!j.contains("name")) j["name"] = "";
  return j.get<ConnectionInput>();
}

// An empty result means the input was accepted. Only AppError is caught, so an exception of an
// unrelated type fails the test.
std::string refusal(Json j) {
  try {
    normalise_connection_input(input(std::move(j)));
  } catch (const AppError& e) {
    return e.display();
  }
  return "";
}

}  // namespace

TEST(NormaliseConnection, RefusalsInTheirOrder) {
  struct Case {
    Json in;
    const char* message;
  };
  // The first forward is valid and the second has port 0, so a check that stopped at the first
  // would miss it.
  const Json bad_second = Json::array({{{"kind", "local"}, {"bindPort", 1}, {"destHost", "db"}, {"destPort", 2}},
                                       {{"kind", "local"}, {"bindPort", 0}}});
  // Cases with two faults fix which one is reported: a blank host before port 0, "@" before a port
  // inside the host, and port 70000 before a bad forward. U+3000 is a wide space, so trimming has
  // to go beyond ASCII.
  const Case cases[] = {
      {{{"host", "  "}, {"port", 0}}, "Host is required"},
      {{{"host", "\u3000\t"}}, "Host is required"},
      {{{"host", "root@127.0.0.1:46041"}}, "Host can't contain \"@\": put the user name in Username"},
      {{{"host", "root@db"}}, "Host can't contain \"@\": put the user name in Username"},
      {{{"host", "127.0.0.1:46041"}}, "Host can't contain a port: put it in Port"},
      {{{"host", "db.example.com:22"}}, "Host can't contain a port: put it in Port"},
      {{{"host", "[::1]:2222"}}, "Host can't contain a port: put it in Port"},
      {{{"host", "db"}, {"port", 0}}, "Port must be between 1 and 65535"},
      {{{"host", "db"}, {"port", -5}}, "Port must be between 1 and 65535"},
      {{{"host", "db"}, {"port", 65536}}, "Port must be between 1 and 65535"},
      {{{"host", "db"}, {"port", 70000}, {"portForwards", bad_second}}, "Port must be between 1 and 65535"},
      {{{"host", "db"}, {"portForwards", bad_second}}, "Port forwards need a listening port between 1 and 65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.in), c.message) << c.in.dump();
}

// Colons alone don't make a port: "::1" passes while "[::1]:2222" is refused above. The host keeps
// its brackets.
TEST(NormaliseConnection, TakesNamesAndAddressesAsHosts) {
  for (const char* host : {"db-1.example.com", "127.0.0.1", "::1", "fe80::1%eth0", "[::1]", "xn--bcher-kva.example"}) {
    EXPECT_EQ(normalise_connection_input(input({{"host", host}})).host, host);
  }
}

TEST(NormaliseConnection, TrimsAndDefaults) {
  auto n = normalise_connection_input(
      input({{"name", "   "}, {"host", " db1 "}, {"port", nullptr}, {"username", "  "}, {"notes", "  keep  "}}));
  EXPECT_EQ(n.name, "db1");
  EXPECT_EQ(n.host, "db1");
  EXPECT_EQ(n.port, 22);
  EXPECT_EQ(n.username, std::nullopt);
  EXPECT_EQ(n.notes, "  keep  ");
  EXPECT_EQ(n.port_forwards, std::nullopt);

  // An empty list becomes "[]" while an absent one stays nullopt, which lets an update tell
  // clearing from keeping.
  n = normalise_connection_input(input(
      {{"name", " Web "}, {"host", "h"}, {"port", 65535}, {"username", " root "}, {"portForwards", Json::array()}}));
  EXPECT_EQ(n.name, "Web");
  EXPECT_EQ(n.port, 65535);
  EXPECT_EQ(n.username, "root");
  EXPECT_EQ(n.port_forwards, "[]");

  // Forwards are rebuilt rather than copied: the unknown "x" is gone, and " [::1] " loses both its
  // spaces and its brackets, unlike the host.
  n = normalise_connection_input(input({{"host", "h"},
                                        {"portForwards",
                                         {{{"kind", "local"},
                                           {"bindHost", " [::1] "},
                                           {"bindPort", 8080},
                                           {"destHost", "db"},
                                           {"destPort", 5432},
                                           {"x", 1}}}}}));
  EXPECT_EQ(n.port_forwards, R"([{"kind":"local","bindHost":"::1","bindPort":8080,"destHost":"db","destPort":5432}])");
}

TEST(ConnectionInputReader, ShapeErrors) {
  // Null is refused for notes but accepted for tagIds below, and "Local" fails because the kind is
  // case-sensitive.
  const Json cases[] = {
      {{"name", "n"}},                                 // host missing
      {{"name", "n"}, {"host", "h"}, {"port", 22.5}},  // fractional port
      {{"name", "n"}, {"host", "h"}, {"notes", nullptr}},
      {{"name", "n"}, {"host", "h"}, {"tagIds", {1}}},
      {{"name", "n"}, {"host", "h"}, {"portForwards", {{{"kind", "Local"}, {"bindPort", 1}}}}},
  };
  for (const auto& c : cases) EXPECT_THROW(c.get<ConnectionInput>(), JsonShapeError) << c.dump();
  // Port -5 has a valid shape; its range is left to normalising.
  auto in =
      Json{{"name", "n"}, {"host", "h"}, {"unknown", 1}, {"port", -5}, {"tagIds", nullptr}}.get<ConnectionInput>();
  EXPECT_EQ(in.port, -5);
  EXPECT_EQ(in.tag_ids, std::nullopt);
}
