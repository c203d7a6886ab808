// The page-to-back-end bridge without its transport: calls as the page sends them, replies, and the
// delivery items (channel messages and app events) batched in the order they were sent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "state/shell.hpp"

namespace spindlecrest {

struct PageCall {
  std::string cmd;
  Json args;        // always an object
  std::string key;  // the page script's key; empty when the call had none
};

// Reads `{"cmd": "...", "args": {...}, "key": "..."}` with the strict reader (a repeated key
// anywhere is refused); throws AppError Json or Validation with a short text.
PageCall parse_page_call(std::string_view text);

// `{"ok":true,"result":<result_json>}` and `{"ok":false,"error":"<text>"}`.
std::string reply_ok(std::string_view result_json);
std::string reply_error(std::string_view text);

// The id of a channel argument `{"__channel": "<id>"}`; throws JsonShapeError otherwise.
std::string channel_id(const Json& arg);

std::string channel_json_item(std::string_view id, const Json& data);
std::string channel_bytes_item(std::string_view id, std::span<const std::uint8_t> bytes);
std::string event_item(std::string_view name, const Json& payload);

// A text in a buffer of its own, written once (never zero-filled first) and ending in a zero that
// `size` does not count.
struct OwnedText {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  bool empty() const { return size == 0; }
  std::string_view view() const { return {data.get(), size}; }
};

// Delivery items waiting for the page. Any thread pushes; the transport takes batches on its own
// thread. `wake` runs (on the pushing thread, outside the lock) when an item can be taken while no
// batch is due, so one wake covers every item pushed until the next take.
//
// A channel's output bytes pushed while its last item still waits join that item (up to
// kMergedBytes), so a transport that takes less often than output comes sends fewer, larger items.
//
// Items are held while no page is ready for them. A channel belongs to the page that opened it:
// when that page goes (a reload), its items are dropped and later sends are ignored, while app-wide
// events wait for the next page.
class DeliveryQueue {
 public:
  // What one channel has queued and the page has not yet taken: output bytes as sent, messages by
  // the length of their item's text.
  class Account {
   public:
    std::size_t load() const { return bytes_.load(); }
    void add(std::size_t n) { bytes_ += n; }
    // Drops the count and tells the channel's producer the page took some.
    void release(std::size_t n);
    // `fn` runs (on the releasing thread) each time the page has taken some of the channel's items.
    void on_taken(std::function<void()> fn);

   private:
    std::atomic<std::size_t> bytes_{0};
    std::mutex mutex_;
    std::function<void()> taken_;
  };
  static constexpr std::size_t kMergedBytes = 1024 * 1024;

  // `ready`: a page takes items from the start (otherwise page_ready() says when).
  explicit DeliveryQueue(std::function<void()> wake, bool ready = true) : wake_(std::move(wake)), ready_(ready) {}

  // An app-wide event item.
  void push(std::string item);
  // An item of a channel opened by page `page`, counted in `account` until the page has taken it.
  void push(std::string item, const std::shared_ptr<Account>& account, std::uint64_t page);
  // Output bytes of channel `id` (checked by channel_id), counted the same way.
  void push_bytes(std::string_view id, std::span<const std::uint8_t> bytes, const std::shared_ptr<Account>& account,
                  std::uint64_t page);

  // The current page (channels opened now belong to it).
  std::uint64_t page() const;
  // The current page can receive items.
  void page_ready();
  // The current page went away: its channel items are dropped; everything else waits for the next.
  void page_gone();

  // Holds the count of a batch's channel items until the transport knows the page has them.
  class Receipt {
   public:
    Receipt() = default;
    Receipt(const Receipt&) = delete;
    Receipt& operator=(const Receipt&) = delete;
    ~Receipt();
    void add(const std::shared_ptr<Account>& account, std::size_t bytes);
    // Holds no channel's count.
    bool empty() const { return counts_.empty(); }

   private:
    std::vector<std::pair<std::shared_ptr<Account>, std::size_t>> counts_;
  };

  struct Batch {
    std::string items;  // a JSON array text; empty when nothing waited
    // With the output apart: the output items' bytes one after another, as sent, in one base64
    // text the page decodes once; each item names its own there by offset and size (`"at"`,
    // `"size"`, counted in the decoded bytes) and the items' JSON never holds the bulk.
    OwnedText body;
    bool more = false;  // items remain: take again (no further wake comes for them)
    // Release it once the page has taken the items (or they are lost with the page).
    std::unique_ptr<Receipt> receipt;
  };
  // Takes items in order up to about `max_bytes` of text (always at least one); nothing while no
  // page is ready. `output_apart`: output bytes go in Batch::body.
  Batch take(std::size_t max_bytes, bool output_apart = false);

 private:
  struct Item {
    std::string text;                 // the item's text; for output bytes, the channel id
    std::vector<std::uint8_t> bytes;  // output bytes, encoded when taken
    bool is_bytes = false;
    std::shared_ptr<Account> account;  // null for an event
    std::uint64_t page = 0;
    std::size_t counted() const { return is_bytes ? bytes.size() : text.size(); }
    std::size_t text_size() const;
  };
  void enqueue(Item item);

  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<Item> items_;
  bool due_ = false;
  bool ready_;
  std::uint64_t page_ = 0;
};

class DeliveryChannel : public Channel {
 public:
  // Belongs to the queue's current page.
  DeliveryChannel(std::string id, std::shared_ptr<DeliveryQueue> queue);
  void send(const Json& message) override;
  void send_bytes(std::span<const std::uint8_t> bytes) override;
  std::size_t queued_bytes() const override { return account_->load(); }
  void on_taken(std::function<void()> fn) override { account_->on_taken(std::move(fn)); }
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  std::shared_ptr<DeliveryQueue> queue_;
  std::shared_ptr<DeliveryQueue::Account> account_ = std::make_shared<DeliveryQueue::Account>();
  std::uint64_t page_;
};

}  // namespace spindlecrest
