// Reading 16 MiB of JSON in the shapes a peer or a file can send (one object with as many keys as
// fit, a flat array of small numbers, long strings, a long number, deep and wide nesting) and a
// normal log page of the same size, with the JSON reader and with the reader it replaced (the
// library's DOM builder, whose object insert scans the keys before it). The old reader is timed
// on the many-key object at small sizes only; its time there grows with the square of the size.
#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "../db/bench_util.hpp"
#include "core/app_error.hpp"
#include "core/json.hpp"
#include "net/protocol/protocol.hpp"

using namespace spindlecrest;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kSize = 16 * kMiB;

// The reader as it was: the library's DOM builder, a depth limit and a set of keys per object.
class OldReader : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit OldReader(Json& root) : Base(root, true) {}
  bool start_object(std::size_t n) {
    if (++depth_ > kMaxJsonDepth) return false;
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxJsonDepth && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(string_t& k) { return keys_.back().insert(k).second && Base::key(k); }

 private:
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

Json old_read(const std::string& text) {
  Json root;
  OldReader sax(root);
  if (!Json::sax_parse(text.begin(), text.end(), &sax)) throw AppError::json("malformed JSON");
  return root;
}

// Items made by `item(i)` between `head` and `tail`, as many as keep the whole within `size`.
template <class Item>
std::string fill(std::string head, Item item, const std::string& tail, std::size_t size) {
  for (std::size_t i = 0;; ++i) {
    std::string next = item(i);
    if (head.size() + next.size() + tail.size() > size) break;
    head += next;
  }
  if (head.back() == ',') head.pop_back();
  return head + tail;
}

std::string many_keys(std::size_t size) {
  return fill(
      "{", [](std::size_t i) { return fmt::format("\"{}\":0,", i); }, "}", size);
}

// A page of the sync protocol: 1000 operations with connection records of about 16 KiB each.
std::string normal_page() {
  std::vector<oplog::WireOp> ops;
  for (int i = 0; i < 1000; ++i) {
    Json payload = {{"name", fmt::format("server {}", i)},
                    {"host", "build.example.org"},
                    {"port", 22},
                    {"username", "deploy"},
                    {"notes", std::string(16 * 1024 - 400, 'n') + "\nline two \"quoted\""},
                    {"tag_ids", Json::array({"01HZY0000000000000000000", "01HZY0000000000000000001"})},
                    {"updated_at", 1'700'000'000'000 + i}};
    ops.push_back({fmt::format("01HZY{:021}", i), "t_3b2a5c", "connections", fmt::format("01HZZ{:021}", i), "INSERT",
                   payload.dump(), fmt::format("{:013}-{:04}-dev1", 1'700'000'000'000 + i, 0), "user1", "dev1",
                   std::string(128, 'a')});
  }
  return net::encode_message(net::Response{net::response::Log{ops, 12345, true}});
}

struct Shape {
  std::string name;
  std::string text;
};

struct Timing {
  double wall = 0;
  double cpu = 0;
};

// Wall time, and the CPU time that shows the reader's own cost when other work shares the core.
Timing time_of(Json (*reader)(const std::string&), const std::string& text) {
  const double cpu = bench::process_cpu_seconds();
  auto start = std::chrono::steady_clock::now();
  Json value = reader(text);
  Timing t{bench::seconds_since(start), bench::process_cpu_seconds() - cpu};
  if (value.is_null()) std::abort();
  return t;
}

// The median wall and CPU times of each reader, taking turns for three rounds.
std::vector<Timing> medians(const std::vector<Json (*)(const std::string&)>& readers, const std::string& text) {
  std::vector<std::vector<double>> wall(readers.size()), cpu(readers.size());
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < readers.size(); ++i) {
      const Timing t = time_of(readers[i], text);
      wall[i].push_back(t.wall);
      cpu[i].push_back(t.cpu);
    }
  }
  std::vector<Timing> out;
  for (std::size_t i = 0; i < readers.size(); ++i) out.push_back({bench::median(wall[i]), bench::median(cpu[i])});
  return out;
}

Json new_read(const std::string& text) { return parse_json_strict(text); }

}  // namespace

int main() {
  std::vector<Shape> shapes;
  shapes.push_back({"one object of many keys", many_keys(kSize)});
  shapes.push_back(
      {"flat array of small numbers", fill(
                                          "[", [](std::size_t i) { return fmt::format("{},", i % 10); }, "]", kSize)});
  shapes.push_back({"one long string with escapes",
                    fill(
                        "\"", [](std::size_t) { return std::string(R"(abc\n\u00e9\"\\ )"); }, "\"", kSize)});
  shapes.push_back({"array of 1 KiB strings",
                    fill(
                        "[", [](std::size_t) { return "\"" + std::string(1022, 's') + "\","; }, "]", kSize)});
  shapes.push_back({"a number of 16 MiB digits", "0." + std::string(kSize - 2, '3')});
  shapes.push_back(
      {"nested 64 deep, repeated",
       fill(
           "[", [](std::size_t) { return std::string(63, '[') + "0" + std::string(63, ']') + ","; }, "]", kSize)});
  shapes.push_back({"normal log page (1000 operations)", normal_page()});

  fmt::print("JSON reading, 16 MiB per input, median of 3 runs (wall s / CPU s), {}\n", bench::load_average());
  fmt::print("{:<36} {:>6} {:>17} {:>17}\n", "input", "MiB", "new", "old");
  for (const auto& shape : shapes) {
    const bool quadratic = shape.name == "one object of many keys";
    std::vector<Json (*)(const std::string&)> readers = {new_read};
    if (!quadratic) readers.push_back(old_read);
    const auto m = medians(readers, shape.text);
    fmt::print("{:<36} {:>6.1f} {:>8.3f} /{:>7.3f} {:>17}\n", shape.name, static_cast<double>(shape.text.size()) / kMiB,
               m[0].wall, m[0].cpu,
               quadratic ? std::string("see below") : fmt::format("{:8.3f} /{:>7.3f}", m[1].wall, m[1].cpu));
  }

  // What a peer meets: its message is read within the protocol's limits and refused where it exceeds them.
  fmt::print("the same inputs as a peer's request, read within the message limits (CPU s until answered):\n");
  for (const auto& shape : shapes) {
    std::string outcome = "read";
    const double cpu = bench::medians_in_turn(3, {[&] {
                                                const double start = bench::process_cpu_seconds();
                                                try {
                                                  if (shape.name.starts_with("normal log page")) {
                                                    (void)net::decode_message<net::Response>(shape.text);
                                                  } else {
                                                    (void)net::decode_message<net::Request>(shape.text);
                                                  }
                                                } catch (const AppError& e) {
                                                  outcome = "refused: " + e.text().substr(0, 60);
                                                }
                                                return bench::process_cpu_seconds() - start;
                                              }})[0];
    fmt::print("  {:<36} {:>8.4f}  {}\n", shape.name, cpu, outcome);
  }

  // The old reader on the many-key object: the time grows fourfold with each doubling.
  fmt::print("one object of many keys, old reader at smaller sizes (CPU s):\n");
  double last = 0;
  std::size_t size = 0;
  for (size = 64 * 1024; size <= kSize && last < 4.0; size *= 2) {
    const std::string text = many_keys(size);
    last = time_of(old_read, text).cpu;
    const double fresh = time_of(new_read, text).cpu;
    fmt::print("  {:>8.2f} MiB: old {:8.3f} s, new {:6.3f} s\n", static_cast<double>(size) / kMiB, last, fresh);
  }
  const double factor = static_cast<double>(kSize) / static_cast<double>(size / 2);
  fmt::print("  old reader at 16 MiB, by the square of the size: about {:.0f} s\n", last * factor * factor);
  return 0;
}
