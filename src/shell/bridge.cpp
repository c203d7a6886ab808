/*
 * Parses the page's calls and builds the JSON text of replies, events and channel output. Channels
 * push into a DeliveryQueue, which merges neighbouring bytes of one channel; take removes a batch
 * under the lock and encodes it outside. An Account counts a channel's undelivered bytes, and the
 * batch's Receipt gives them back when it is destroyed. page_ready opens the queue; page_gone
 * closes it, drops the channel items and makes later sends of the old channels void.
 */
#include "shell/bridge.hpp"

#include <sodium.h>

#include <optional>
#include <stdexcept>

#include "core/app_error.hpp"

namespace spindlecrest {

PageCall parse_page_call(std::string_view text) {
  Json call = parse_json_strict(text);
  if (!call.is_object()) throw AppError::validation("malformed call: not an object");
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) throw AppError::validation("malformed call: no command name");
  PageCall out{cmd->get<std::string>(), Json::object()};
  // Missing or mistyped args and key are not errors: args stays an empty object and key is left
  // unset by this function.
  if (auto args = call.find("args"); args != call.end() && args->is_object()) out.args = std::move(*args);
  if (auto key = call.find("key"); key != call.end() && key->is_string()) out.key = key->get<std::string>();
  return out;
}

// The result is pasted in unchanged, so it must already be valid JSON text.
std::string reply_ok(std::string_view result_json) {
  std::string out = R"({"ok":true,"result":)";
  out += result_json;
  out += '}';
  return out;
}

// The replace handler turns invalid UTF-8 into U+FFFD; with the default handler dump would throw
// while an error is being reported.
std::string reply_error(std::string_view text) {
  return R"({"ok":false,"error":)" + Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
}

std::string channel_id(const Json& arg) {
  if (!arg.is_object()) throw JsonShapeError("not a channel");
  auto it = arg.find("__channel");
  if (it == arg.end() || !it->is_string()) throw JsonShapeError("not a channel");
  const auto& id = it->get_ref<const std::string&>();
  // Between 1 and 64 characters pass. The set allowed below has no quote or backslash, so an id
  // cannot end the JSON string it is pasted into.
  if (id.empty() || id.size() > 64) throw JsonShapeError("malformed channel id");
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) throw JsonShapeError("malformed channel id");
  }
  return id;
}

namespace {

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Channel ids are checked by channel_id, so they need no escaping.
std::string channel_json_item(std::string_view id, const Json& data) {
  std::string out = R"({"channel":")";
  out += id;
  out += R"(","kind":"json","data":)";
  out += dump(data);
  out += '}';
  return out;
}

namespace {

constexpr std::string_view kBytesHead = R"({"channel":")";
constexpr std::string_view kBytesMiddle = R"(","kind":"bytes","data":")";
constexpr std::string_view kBytesTail = "\"}";

// Padded length without a terminating zero: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, 0 bytes
// give 0.
std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t start = out.size();
  // This length includes the terminating zero: for 4 bytes it is 9, of which 8 characters are
  // kept.
  std::size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(start + len);
  sodium_bin2base64(out.data() + start, len, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(start + len - 1);  // the terminating zero
}

void append_bytes_item(std::string& out, std::string_view id, std::span<const std::uint8_t> bytes) {
  out += kBytesHead;
  out += id;
  out += kBytesMiddle;
  append_base64(out, bytes);
  out += kBytesTail;
}

// The item of output whose bytes are the batch body's `size` bytes from `at`.
void append_body_item(std::string& out, std::string_view id, std::size_t at, std::size_t size) {
  out += kBytesHead;
  out += id;
  out += R"(","kind":"bytes","at":)";
  out += std::to_string(at);
  out += R"(,"size":)";
  out += std::to_string(size);
  out += '}';
}

}  // namespace

// Bytes given piece by piece as one base64 text, as if they were one piece: each piece's bytes
// past a whole number of triples wait for the next piece's first.
class Base64Writer {
 public:
  // The total must cover all bytes added later: the buffer never grows, and sodium_bin2base64
  // aborts when the room left is too small.
  explicit Base64Writer(std::size_t total)
      : capacity_(base64_size(total) + 1), text_{std::make_unique_for_overwrite<char[]>(capacity_), 0} {}
  // Pieces of 4 and 3 bytes show the carry: the first encodes 3 and holds 1; the second gives 2 to
  // complete that triple and holds its last byte. With finish this makes 4 + 4 + 4 = 12
  // characters, the same as for 7 bytes at once.
  void add(std::span<const std::uint8_t> bytes) {
    if (held_ > 0) {
      while (held_ < 3 && !bytes.empty()) {
        carry_[held_++] = bytes.front();
        bytes = bytes.subspan(1);
      }
      // The piece ran out before the triple was full; the held bytes wait on.
      if (held_ < 3) return;
      encode({carry_, 3});
      held_ = 0;
    }
    std::size_t whole = bytes.size() / 3 * 3;
    encode(bytes.first(whole));
    for (std::uint8_t b : bytes.subspan(whole)) carry_[held_++] = b;
  }
  // Only here may a short group be encoded, since padding is valid only at the end of the text.
  // The buffer is moved out, so the writer is spent afterwards.
  OwnedText finish() {
    encode({carry_, held_});
    held_ = 0;
    text_.data[text_.size] = '\0';
    return std::move(text_);
  }

 private:
  // Writes at the end of the text; its terminating zero lands where the next piece starts.
  void encode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    sodium_bin2base64(text_.data.get() + text_.size, capacity_ - text_.size, bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text_.size += base64_size(bytes.size());
  }
  // Must stay declared before text_, whose initializer reads it.
  std::size_t capacity_;
  OwnedText text_;
  std::uint8_t carry_[3] = {0, 0, 0};
  std::size_t held_ = 0;
};

std::string channel_bytes_item(std::string_view id, std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(kBytesHead.size() + id.size() + kBytesMiddle.size() + base64_size(bytes.size()) + kBytesTail.size());
  append_bytes_item(out, id, bytes);
  return out;
}

std::string event_item(std::string_view name, const Json& payload) {
  return dump(Json{{"event", std::string(name)}, {"payload", payload}});
}

// Without an account the item belongs to no page: enqueue skips the page check and page_gone keeps
// it for the next page.
void DeliveryQueue::push(std::string item) { enqueue(Item{std::move(item), {}, false, nullptr, 0}); }

void DeliveryQueue::push(std::string item, const std::shared_ptr<Account>& account, std::uint64_t page) {
  enqueue(Item{std::move(item), {}, false, account, page});
}

void DeliveryQueue::push_bytes(std::string_view id, std::span<const std::uint8_t> bytes,
                               const std::shared_ptr<Account>& account, std::uint64_t page) {
  {
    std::lock_guard lock(mutex_);
    // enqueue checks the page again, because the lock is released in between and the page may go
    // meanwhile.
    if (page != page_) return;
    // The channel's last item still waits: the bytes join it.
    if (!items_.empty()) {
      // Only the last item may grow; joining an earlier one would move these bytes ahead of items
      // pushed since. No wake is needed: an item already waiting either has a take due or waits
      // for page_ready.
      auto& last = items_.back();
      if (last.is_bytes && last.account == account && last.bytes.size() + bytes.size() <= kMergedBytes) {
        last.bytes.insert(last.bytes.end(), bytes.begin(), bytes.end());
        account->add(bytes.size());
        return;
      }
    }
  }
  enqueue(Item{std::string(id), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), true, account, page});
}

// Length of the finished JSON item, worked out without encoding it. In a bytes item, text holds
// the channel id.
std::size_t DeliveryQueue::Item::text_size() const {
  if (!is_bytes) return text.size();
  return kBytesHead.size() + text.size() + kBytesMiddle.size() + base64_size(bytes.size()) + kBytesTail.size();
}

void DeliveryQueue::enqueue(Item item) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (item.account) {
      // A channel of a page that has gone: its call is over.
      if (item.page != page_) return;
      // Counted before the item can be taken, so a receipt never gives back bytes that were not
      // yet added.
      item.account->add(item.counted());
    }
    items_.push_back(std::move(item));
    // due_ means a wake has been sent and its takes are not finished, so a burst of pushes wakes
    // once.
    if (ready_ && !due_) {
      due_ = true;
      wake = true;
    }
  }
  // Called after the lock is released, so the callback may use the queue itself.
  if (wake) wake_();
}

std::uint64_t DeliveryQueue::page() const {
  std::lock_guard lock(mutex_);
  return page_;
}

void DeliveryQueue::page_ready() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
    // Items pushed before the page was ready sent no wake; this one covers them all.
    if (!items_.empty() && !due_) {
      due_ = true;
      wake = true;
    }
  }
  if (wake) wake_();
}

void DeliveryQueue::page_gone() {
  // Declared before the lock, so it is destroyed after the unlock: its destructor runs the
  // producers' callbacks, which may push to this queue again.
  Receipt dropped;
  std::lock_guard lock(mutex_);
  ready_ = false;
  // Channels keep the number they were created with, so from here on their sends no longer match
  // and are dropped.
  ++page_;
  std::erase_if(items_, [&](const Item& item) {
    if (!item.account) return false;
    dropped.add(item.account, item.counted());
    return true;
  });
}

void DeliveryQueue::Account::release(std::size_t n) {
  // Lowered before the callback, so the producer already sees the freed room. Holding the mutex
  // during the call makes on_taken wait for a callback that is running.
  bytes_ -= n;
  std::lock_guard lock(mutex_);
  if (taken_) taken_();
}

void DeliveryQueue::Account::on_taken(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  taken_ = std::move(fn);
}

DeliveryQueue::Receipt::~Receipt() {
  for (auto& [account, bytes] : counts_) account->release(bytes);
}

void DeliveryQueue::Receipt::add(const std::shared_ptr<Account>& account, std::size_t bytes) {
  // One count a channel, so its producer hears once that the page took the batch.
  for (auto& [held, n] : counts_) {
    if (held == account) {
      n += bytes;
      return;
    }
  }
  counts_.emplace_back(account, bytes);
}

DeliveryQueue::Batch DeliveryQueue::take(std::size_t max_bytes, bool output_apart) {
  Batch batch;
  std::vector<Item> taken;
  // Starts with the two brackets; each item then adds its length and one for a comma.
  std::size_t size = 2;
  std::size_t body_size = 0;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty() || !ready_) {
      // Clearing due_ lets the next push or page_ready send a new wake.
      due_ = false;
      return batch;
    }
    // The first item goes whatever its size, or one above the limit would block the queue for
    // good. With a limit of 100 and two items of 60, the first brings size to 63 and the second
    // waits, as 63 + 60 is too much.
    while (!items_.empty() && (taken.empty() || size + items_.front().text_size() < max_bytes)) {
      size += items_.front().text_size() + 1;
      if (items_.front().is_bytes) body_size += items_.front().bytes.size();
      taken.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    batch.more = !items_.empty();
    // While more is true due_ stays set and no push wakes, so the caller must take again.
    if (!batch.more) due_ = false;
  }
  // Encoded outside the lock: the channels go on pushing meanwhile.
  batch.receipt = std::make_unique<Receipt>();
  // Apart, the output's text is in the body, not the items.
  batch.items.reserve(output_apart ? size - base64_size(body_size) : size);
  batch.items = "[";
  std::optional<Base64Writer> body;
  if (output_apart && body_size > 0) body.emplace(body_size);
  // Offsets count decoded bytes, not base64 characters: outputs of 5 and 3 bytes get 0 and 5.
  std::size_t at = 0;
  for (const auto& item : taken) {
    if (batch.items.size() > 1) batch.items += ',';
    if (item.is_bytes && output_apart) {
      append_body_item(batch.items, item.text, at, item.bytes.size());
      body->add(item.bytes);
      at += item.bytes.size();
    } else if (item.is_bytes) {
      append_bytes_item(batch.items, item.text, item.bytes);
    } else {
      batch.items += item.text;
    }
    // The bytes still count as undelivered until the batch's receipt is destroyed.
    if (item.account) batch.receipt->add(item.account, item.counted());
  }
  batch.items += ']';
  if (body) batch.body = body->finish();
  return batch;
}

// page_ is read through the member, as the parameter has been moved from. It ties the channel to
// the page current at its creation.
DeliveryChannel::DeliveryChannel(std::string id, std::shared_ptr<DeliveryQueue> queue)
    : id_(std::move(id)), queue_(std::move(queue)), page_(queue_->page()) {}

// Sending after that page has gone is no error; the queue drops the message.
void DeliveryChannel::send(const Json& message) { queue_->push(channel_json_item(id_, message), account_, page_); }

void DeliveryChannel::send_bytes(std::span<const std::uint8_t> bytes) {
  queue_->push_bytes(id_, bytes, account_, page_);
}

}  // namespace spindlecrest
