// The JSON text of every record as the front-end, the stored settings and the export receive it:
// key order, nulls, number forms and escapes stay exactly as they are.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "credentials/credential.hpp"
#include "credentials/credential_secret.hpp"
#include "db/teams.hpp"
#include "forwards/forwards.hpp"
#include "import/apply.hpp"
#include "import/candidate.hpp"
#include "import/preview.hpp"
#include "membership/activity.hpp"
#include "membership/exposure.hpp"
#include "membership/members.hpp"
#include "net/address_book/address_book.hpp"
#include "net/node/node_config.hpp"
#include "records/connection_input.hpp"
#include "records/connections.hpp"
#include "records/copy.hpp"
#include "records/smart_views.hpp"
#include "records/tags.hpp"
#include "settings/settings.hpp"
#include "ssh/forward/forward_list.hpp"
#include "ssh/known_hosts.hpp"

using namespace spindlecrest;

namespace {

// Converts through the record's own JSON writer and dumps without indentation, which is why the
// expected texts have no space after a colon or comma. Both the text table and the read-back test
// go through here, so they judge the same form.
template <class T>
std::string text_of(const T& v) {
  return Json(v).dump();
}

// Text with a quote, a backslash, a control character and non-ASCII letters.
const std::string kOdd = "q\"b\\c\x01 \xc3\xa9\xe2\x82\xac";

PortForward local_forward() { return {ForwardKind::Local, "127.0.0.1", 8080, "db.internal", 5432}; }
// The destination is filled in on purpose although a dynamic forward has none: "ignored" and 99
// must come out as an empty destHost and a destPort of 0.
PortForward dynamic_forward() { return {ForwardKind::Dynamic, "", 1080, "ignored", 99}; }

// Sets each optional field, so that its value form is pinned here and its null form by the bare
// Connection in the table. A field added to the record needs a value here and a place in both
// expected texts.
Connection full_connection() {
  Connection c;
  c.id = "01C";
  c.team_id = "01T";
  c.name = kOdd;
  c.host = "h.example";
  c.port = 65535;
  c.username = "root";
  c.credential_id = "01K";
  c.jump_host_id = "01J";
  c.notes = "line\nnext";
  c.port_forwards = {local_forward(), dynamic_forward(), {ForwardKind::Remote, "::1", 1, "x", 2}};
  c.tag_ids = {"01A", "01B"};
  c.is_favorite = true;
  c.last_connected_at = -1;
  // This is 2^53 + 1, the first whole number a double cannot hold. Passed through a double it
  // would come out as 9007199254740992, so the exact text proves that the count stays an integer
  // all the way.
  c.connect_count = 9007199254740993;
  c.os_id = "debian";
  c.os_name = "Debian";
  c.os_override = "ubuntu";
  c.created_at = 1700000000000;
  c.updated_at = 1700000000001;
  return c;
}

membership::ActivityEntry full_activity() {
  membership::ActivityEntry e;
  e.op_id = "op";
  e.team_id = "t";
  e.target_table = "connections";
  e.record_id = "r";
  e.action = "update";
  e.label = kOdd;
  // The keys are deliberately out of alphabetical order: name, port, alpha, list must come out in
  // just that order. The null under alpha must also stay, since a null inside the changes is a
  // value and not a missing key.
  e.changes = Json{{"name", "n"}, {"port", 22}, {"alpha", nullptr}, {"list", Json::array({1, "a"})}};
  e.time = 5;
  e.author_name = "Ann";
  e.author_user_id = "u";
  e.author_device_id = "d";
  e.verified = true;
  e.not_kept = "removed";
  return e;
}

net::PeerInfo full_peer() {
  // The values are matched to the fields by position, so reordering PeerInfo's members shifts
  // them. The tail 1, 2, "gone", 3, "refused" becomes discoveredAt, lastSeen, lastError,
  // lastSyncAt and syncError.
  return {"node", "Desk", "u", "d", "SHA256:x", "verified", {"127.0.0.1:1", "[::1]:2"},
          true,   true,   1,   2,   "gone",     3,          "refused"};
}

ImportCandidate full_candidate() {
  ImportCandidate c;
  c.name = "web";
  c.host = kOdd;
  // A port outside the valid range is written as it stands, and the read-back test shows that the
  // reader takes -5 as well. A candidate's port is therefore not bounded by its JSON form, unlike
  // a forward's bindPort.
  c.port = -5;
  c.username = "u";
  c.tags = {"env:prod", "x"};
  c.identity_file = "~/.ssh/id";
  c.proxy_jump = "a,b";
  c.notes = "n";
  c.port_forwards = {local_forward()};
  c.duplicate_of = "01D";
  return c;
}

CredentialSecret full_secret() {
  CredentialSecret s;
  s.password = SecretString(kOdd);
  s.private_key = SecretString("-----BEGIN-----\nk\n");
  // Set but empty, which differs from not set: the text keeps "passphrase":"". A secret leaves out
  // the parts that are not set, where the other records here write null, so the password-only
  // secret is just {"password":"p"} and the empty one {}.
  s.passphrase = SecretString("");
  return s;
}

// Holds a function in place of the record, so that records of unrelated types fit in one table.
// The text is produced only when the test calls it.
struct TextCase {
  std::string name;
  std::function<std::string()> text;
  std::string expected;
};

// Hides the record's type behind the function. The value is moved into the lambda, which then owns
// it, so a case stays valid after text_cases has returned and its locals are gone.
template <class T>
TextCase text_case(std::string name, T value, std::string expected) {
  return {std::move(name), [value = std::move(value)] { return text_of(value); }, std::move(expected)};
}

// Most records appear twice, once filled and once bare, because the two pin different things: the
// filled one shows key order and value forms, the bare one shows the defaults and whether an unset
// field is null, empty or left out.
std::vector<TextCase> text_cases() {
  using namespace membership;
  ExposureReport exposure{
      {"Bob", kOdd}, 17, {{"c1", "key", CredType::Key, true}, {"c2", "pw", CredType::Password, false}}, true};
  CredentialSecret password_only;
  password_only.password = SecretString("p");
  return {
      text_case("tag", Tag{"01A", "01T", "env", kOdd, "#ff0000"},
                R"j({"id":"01A","teamId":"01T","key":"env","value":"q\"b\\c\u0001 é€","color":"#ff0000"})j"),
      text_case("plain tag", Tag{"01A", "01T", "", "v", std::nullopt},
                R"j({"id":"01A","teamId":"01T","key":"","value":"v","color":null})j"),
      text_case("smart view", SmartView{"v", kOdd, "tag:x host:*", -3},
                R"j({"id":"v","name":"q\"b\\c\u0001 é€","query":"tag:x host:*","position":-3})j"),
      text_case("copy counts", CopyCounts{1, 0, 9007199254740993},
                R"j({"connections":1,"credentials":0,"tags":9007199254740993})j"),
      text_case(
          "local forward", local_forward(),
          R"j({"kind":"local","bindHost":"127.0.0.1","bindPort":8080,"destHost":"db.internal","destPort":5432})j"),
      text_case("dynamic forward", dynamic_forward(),
                R"j({"kind":"dynamic","bindHost":"","bindPort":1080,"destHost":"","destPort":0})j"),
      {"stored forwards",
       [] {
         // serialize_port_forwards already returns text, so it is called directly; through
         // text_case the result would be quoted a second time as a JSON string. With no forwards
         // it gives "[]" and not an empty string.
         return serialize_port_forwards({local_forward(), dynamic_forward()});
       },
       R"j([{"kind":"local","bindHost":"127.0.0.1","bindPort":8080,"destHost":"db.internal","destPort":5432},{"kind":"dynamic","bindHost":"","bindPort":1080,"destHost":"","destPort":0}])j"},
      {"no stored forwards", [] { return serialize_port_forwards({}); }, "[]"},
      text_case(
          "connection", full_connection(),
          R"j({"id":"01C","teamId":"01T","name":"q\"b\\c\u0001 é€","host":"h.example","port":65535,"username":"root","credentialId":"01K","jumpHostId":"01J","notes":"line\nnext","portForwards":[{"kind":"local","bindHost":"127.0.0.1","bindPort":8080,"destHost":"db.internal","destPort":5432},{"kind":"dynamic","bindHost":"","bindPort":1080,"destHost":"","destPort":0},{"kind":"remote","bindHost":"::1","bindPort":1,"destHost":"x","destPort":2}],"tagIds":["01A","01B"],"isFavorite":true,"lastConnectedAt":-1,"connectCount":9007199254740993,"osId":"debian","osName":"Debian","osOverride":"ubuntu","createdAt":1700000000000,"updatedAt":1700000000001})j"),
      text_case(
          "bare connection", Connection{},
          R"j({"id":"","teamId":"","name":"","host":"","port":22,"username":null,"credentialId":null,"jumpHostId":null,"notes":"","portForwards":[],"tagIds":[],"isFavorite":false,"lastConnectedAt":null,"connectCount":0,"osId":null,"osName":null,"osOverride":null,"createdAt":0,"updatedAt":0})j"),
      text_case(
          "known host", KnownHost{"k", "t", "*.example,10.0.0.?", 22, "ssh-ed25519", "SHA256:f", true, 1},
          R"j({"id":"k","teamId":"t","host":"*.example,10.0.0.?","port":22,"keyType":"ssh-ed25519","fingerprint":"SHA256:f","isCertAuthority":true,"createdAt":1})j"),
      text_case(
          "forward entry", ForwardEntry{"f", dynamic_forward(), true, ForwardState::Failed, kOdd},
          R"j({"id":"f","forward":{"kind":"dynamic","bindHost":"","bindPort":1080,"destHost":"","destPort":0},"saved":true,"state":"failed","error":"q\"b\\c\u0001 é€"})j"),
      text_case(
          "bare forward entry", ForwardEntry{},
          R"j({"id":"","forward":{"kind":"local","bindHost":"","bindPort":0,"destHost":"","destPort":0},"saved":false,"state":"starting","error":null})j"),
      text_case(
          "team", db::Team{"t", kOdd, "d", false, Role::Editor, 3},
          R"j({"teamId":"t","name":"q\"b\\c\u0001 é€","description":"d","isPersonal":false,"role":"EDITOR","members":3,"removed":false,"notKept":0})j"),
      text_case(
          "personal team", db::Team{"p", "Personal", "", true, std::nullopt, 1},
          R"j({"teamId":"p","name":"Personal","description":"","isPersonal":true,"role":null,"members":1,"removed":false,"notKept":0})j"),
      text_case(
          "removed from team", db::Team{"r", "Ops", "", false, std::nullopt, 1, true, 2},
          R"j({"teamId":"r","name":"Ops","description":"","isPersonal":false,"role":null,"members":1,"removed":true,"notKept":2})j"),
      text_case(
          "member", TeamMember{"u", kOdd, Role::Admin, "SHA256:m", true, "Ann", 4},
          R"j({"userId":"u","displayName":"q\"b\\c\u0001 é€","role":"ADMIN","fingerprint":"SHA256:m","isMe":true,"addedByName":"Ann","createdAt":4,"refusal":null})j"),
      text_case(
          "founder", TeamMember{"u", "n", Role::Reader, "f", false, std::nullopt, 0},
          R"j({"userId":"u","displayName":"n","role":"READER","fingerprint":"f","isMe":false,"addedByName":null,"createdAt":0,"refusal":null})j"),
      text_case(
          "activity", full_activity(),
          R"j({"opId":"op","teamId":"t","targetTable":"connections","recordId":"r","action":"update","label":"q\"b\\c\u0001 é€","changes":{"name":"n","port":22,"alpha":null,"list":[1,"a"]},"time":5,"authorName":"Ann","authorUserId":"u","authorDeviceId":"d","verified":true,"notKept":"removed"})j"),
      text_case(
          "bare activity", ActivityEntry{},
          R"j({"opId":"","teamId":"","targetTable":"","recordId":"","action":"","label":"","changes":{},"time":0,"authorName":null,"authorUserId":"","authorDeviceId":"","verified":false,"notKept":null})j"),
      text_case(
          "exposure", exposure,
          R"j({"removed":["Bob","q\"b\\c\u0001 é€"],"since":17,"credentials":[{"id":"c1","name":"key","credType":"KEY","rotated":true},{"id":"c2","name":"pw","credType":"PASSWORD","rotated":false}],"dismissed":true})j"),
      text_case("no exposure", ExposureReport{}, R"j({"removed":[],"since":null,"credentials":[],"dismissed":false})j"),
      text_case("peer", full_peer(),
                R"j({"nodeId":"node","displayName":"Desk","userId":"u","deviceId":"d","fingerprint":"SHA256:x","trust":"verified","addresses":["127.0.0.1:1","[::1]:2"],"isManual":true,"nearby":true,"discoveredAt":1,"lastSeen":2,"lastError":"gone","lastSyncAt":3,"syncError":"refused"})j"),
      text_case(
          "bare peer", net::PeerInfo{},
          R"j({"nodeId":"","displayName":null,"userId":null,"deviceId":null,"fingerprint":null,"trust":null,"addresses":[],"isManual":false,"nearby":false,"discoveredAt":null,"lastSeen":null,"lastError":null,"lastSyncAt":null,"syncError":null})j"),
      text_case("secret", full_secret(),
                R"j({"password":"q\"b\\c\u0001 é€","privateKey":"-----BEGIN-----\nk\n","passphrase":""})j"),
      text_case("password secret", password_only, R"j({"password":"p"})j"),
      text_case("empty secret", CredentialSecret{}, R"j({})j"),
      text_case("settings", settings::Settings{false, kOdd}, R"j({"osDetection":false,"theme":"q\"b\\c\u0001 é€"})j"),
      text_case("network settings", net::NetSettings{true, false, p2p::RelayMode::Custom, "wss://r.example/x", 0},
                R"j({"enabled":true,"discovery":false,"relay":"custom","relayUrl":"wss://r.example/x","port":0})j"),
      text_case("default network settings", net::NetSettings{},
                R"j({"enabled":false,"discovery":true,"relay":"off","relayUrl":"","port":47474})j"),
      text_case(
          "candidate", full_candidate(),
          R"j({"name":"web","host":"q\"b\\c\u0001 é€","port":-5,"username":"u","tags":["env:prod","x"],"identityFile":"~/.ssh/id","proxyJump":"a,b","notes":"n","portForwards":[{"kind":"local","bindHost":"127.0.0.1","bindPort":8080,"destHost":"db.internal","destPort":5432}],"duplicateOf":"01D"})j"),
      text_case(
          "bare candidate", ImportCandidate{},
          R"j({"name":"","host":"","port":22,"username":null,"tags":[],"identityFile":null,"proxyJump":null,"notes":"","portForwards":[],"duplicateOf":null})j"),
      text_case(
          "preview", ImportPreview{ImportSource::SshConfig, "/h/.ssh/config", {full_candidate()}, {kOdd}},
          R"j({"source":"ssh_config","path":"/h/.ssh/config","candidates":[{"name":"web","host":"q\"b\\c\u0001 é€","port":-5,"username":"u","tags":["env:prod","x"],"identityFile":"~/.ssh/id","proxyJump":"a,b","notes":"n","portForwards":[{"kind":"local","bindHost":"127.0.0.1","bindPort":8080,"destHost":"db.internal","destPort":5432}],"duplicateOf":"01D"}],"warnings":["q\"b\\c\u0001 é€"]})j"),
      text_case("bare preview", ImportPreview{ImportSource::Json, std::nullopt, {}, {}},
                R"j({"source":"json","path":null,"candidates":[],"warnings":[]})j"),
      text_case("import result", ImportResult{2, 1, {"w1", "w2"}},
                R"j({"created":2,"credentialsCreated":1,"warnings":["w1","w2"]})j"),
  };
}

// Compares whole strings and not parsed values, so a moved key, an added field or a null that
// turns into a missing key fails here even where a JSON parser would see no difference.
TEST(RecordJson, TextOfEveryRecordIsUnchanged) {
  for (const auto& c : text_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text(), c.expected);
  }
}

// Records read back from their own text are the same records.
TEST(RecordJson, RecordsReadBackFromTheirText) {
  auto back = [](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    // Goes from record to text, back to a record and to text again, then compares the texts, so
    // the records need no equality operator. A field that the writer drops goes unnoticed here,
    // and the table test has to catch it.
    return Json(parse_json_strict(text_of(value)).template get<T>()).dump();
  };
  // For the dynamic forward, the first writing already blanks the destination. The record read
  // back therefore differs from the original in memory, yet both give the same text.
  for (const auto& f : {local_forward(), dynamic_forward(), PortForward{ForwardKind::Remote, "::1", 1, "x", 2}}) {
    EXPECT_EQ(back(f), text_of(f));
  }
  EXPECT_EQ(back(settings::Settings{false, kOdd}), text_of(settings::Settings{false, kOdd}));
  // Uses the public relay mode, which the table does not cover, together with a relay URL, so the
  // URL must survive the trip even when the mode is not custom.
  net::NetSettings network{true, false, p2p::RelayMode::Public, "https://r.example/", 1};
  EXPECT_EQ(back(network), text_of(network));
  EXPECT_EQ(back(full_candidate()), text_of(full_candidate()));
}

// Every reader refuses a value of the wrong shape with the one error type, naming what is wrong.
TEST(RecordJson, ReadersRefuseBadShapesWithOneError) {
  struct Case {
    std::string text;
    std::function<void(const Json&)> read;
    // A piece that the error message must contain: the key at fault, the refused value or the name
    // of the expected type.
    std::string names;
  };
  // Turns a type into a reader. std::type_identity carries the type as an empty value, so no
  // record has to be built to name it. The record read is thrown away, since only the error
  // matters here.
  auto as = [](auto type) { return [](const Json& j) { (void)j.get<typename decltype(type)::type>(); }; };
  auto tag = as(std::type_identity<TagInput>{});
  auto view = as(std::type_identity<SmartViewInput>{});
  auto forward = as(std::type_identity<PortForward>{});
  auto user_settings = as(std::type_identity<settings::Settings>{});
  auto network = as(std::type_identity<net::NetSettings>{});
  auto candidate = as(std::type_identity<ImportCandidate>{});
  auto connection = as(std::type_identity<ConnectionInput>{});
  auto credential = as(std::type_identity<CredentialInput>{});
  auto request = as(std::type_identity<ImportRequest>{});
  // The faults are of several kinds: a missing key, a wrong type, a fraction where a whole number
  // is due (1.5), a number out of range (70000 for a port that ends at 65535) and an unknown word.
  // Nothing is converted to fit: "22" is not taken as a port, nor "yes" as a bool. For a fault
  // inside a list, as with the connection's forward, the message must name the inner key,
  // bindPort.
  const std::vector<Case> cases = {
      {"[]", tag, "TagInput"},
      {R"({"key":"k"})", tag, "value"},
      {R"({"value":"v","color":1})", tag, "color"},
      {R"({"name":"n"})", view, "query"},
      {R"({"name":"n","query":"q","position":1.5})", view, "position"},
      {R"({"bindPort":1})", forward, "kind"},
      {R"({"kind":"sideways","bindPort":1})", forward, "sideways"},
      {R"({"kind":"local","bindPort":70000})", forward, "bindPort"},
      {R"({"kind":"local"})", forward, "bindPort"},
      {R"({"theme":"t"})", user_settings, "osDetection"},
      {R"({"osDetection":"yes","theme":"t"})", user_settings, "osDetection"},
      {"7", network, "object"},
      {R"({"relay":"sometimes"})", network, "relay"},
      {R"({"port":-1})", network, "port"},
      {R"({"name":"n","host":"h","port":22})", candidate, "tags"},
      {R"({"name":"n","host":"h","port":"22","tags":[]})", candidate, "port"},
      {R"({"host":"h"})", connection, "name"},
      {R"({"name":"n","host":"h","portForwards":[{"kind":"local"}]})", connection, "bindPort"},
      {R"({"name":"n"})", credential, "credType"},
      {R"({"candidates":{}})", request, "candidates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      c.read(parse_json_strict(c.text));
      // Reached only when the reader accepted the text. ADD_FAILURE records the failure without
      // throwing, so neither handler below sees it.
      ADD_FAILURE() << "read without an error";
    } catch (const JsonShapeError& e) {
      // Searches for the piece anywhere in the message, which leaves the rest of the wording free
      // to change.
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      // An error of another type, such as one from the JSON library itself, counts as a failure
      // even if its message names the right key, because callers are meant to need only one
      // handler.
      ADD_FAILURE() << "another error: " << e.what();
    }
  }
}

}  // namespace
