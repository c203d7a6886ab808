/*
 * Serves the front-end and its commands to browser tests over one loopback port. Accepted
 * connections run http_session, where a request reaches a command, a test hook or an embedded
 * file, and an upgrade turns the connection into a WsSession. A command's answer comes back
 * through a channel the request waits on. Events and channel items go the other way: they gather
 * in the delivery queue, and flush sends them in batches to the open sockets. Sessions, batches
 * and counters have no locks, so work that starts on other threads is posted to the io context
 * first.
 */
#include "server.hpp"

#include <sodium.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/assets.hpp"
#include "state/stopping.hpp"

namespace spindlecrest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A larger request body fails the read, and the connection then ends without an answer.
constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
constexpr std::size_t kBatchBytes = 4 * 1024 * 1024;
// Bounds the wait for a request, so also an idle kept-alive connection, and separately the writing
// of an answer.
constexpr auto kReadTimeout = 60s;
constexpr std::string_view kCookie = "sc_token";

// The lengths are compared first because sodium_memcmp reads the same number of bytes from both.
// Its running time does not depend on where the bytes differ.
bool same_token(std::string_view given, const std::string& token) {
  return given.size() == token.size() && sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

using Answer = std::pair<bool, std::string>;
using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;

// Hands the call's answer, from whichever thread gives it, to the waiting request.
class ChannelResponder : public Responder {
 public:
  explicit ChannelResponder(std::shared_ptr<AnswerChannel> ch) : ch_(std::move(ch)) {}
  // A call dropped without an answer is refused here, so its request does not wait for ever. After
  // a real answer this does nothing.
  ~ChannelResponder() override { give(false, "the call was dropped"); }
  void resolve(std::string json_text) override { give(true, std::move(json_text)); }
  void reject(std::string text) override { give(false, std::move(text)); }

 private:
  void give(bool ok, std::string text) {
    // The first answer wins, even when two threads answer at once. The channel therefore gets one
    // message at most, which fits its one place, so try_send need not wait.
    if (done_.exchange(true)) return;
    ch_->try_send(boost::system::error_code{}, Answer{ok, std::move(text)});
  }
  std::shared_ptr<AnswerChannel> ch_;
  std::atomic<bool> done_{false};
};

// Batches that sockets have not finished writing. Only a few are taken from the queue at a time
// (the rest wait there, still counted), so the host's thread does not encode what no socket can
// take yet while the sockets' writes wait behind it.
constexpr int kBatchesInFlight = 2;
// Shared by the host and its deliveries: flush raises the count, a delivery's destructor lowers it
// and asks for more.
struct InFlight {
  int count = 0;
  std::function<void()> next;  // takes the next batch; empty once the host has gone
};

// What a page may send on its socket: `{"taken": n}`, the n-th message (from 1) handled.
constexpr std::size_t kPageMessageLimit = 1024;

// One batch on its way to every socket. It is in flight until the last write is done; its channels'
// counts drop once every page that got it has said it is done with it (or has gone).
struct Delivery {
  std::string items;
  std::shared_ptr<DeliveryQueue::Receipt> receipt;
  // Null until flush hands the batch to sockets. A batch that was never counted is thus not
  // subtracted either.
  std::shared_ptr<InFlight> in_flight;

  Delivery() = default;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() {
    if (!in_flight) return;
    // The place is freed before the next batch is asked for; otherwise flush could still find the
    // limit reached.
    --in_flight->count;
    if (in_flight->next) in_flight->next();
  }
};

// One page's socket. A websocket stream allows one write at a time, so batches queue up and each
// finished write starts the next. Receipts of written batches are kept until the page reports them
// handled or the session closes.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  explicit WsSession(tcp::socket socket) : ws_(std::move(socket)) {}
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }
  bool open() const { return open_; }

  void send(std::shared_ptr<const Delivery> batch) {
    if (!open_) return;
    queue_.push_back(std::move(batch));
    if (!writing_) write_next();
  }
  // The page is done with the n-th message it got.
  void taken(std::uint64_t n) { unhandled_.erase(n); }
  // Lets go of the receipts, since a closed page will not report on them. The queue stays, because
  // a write may still be reading from its first entry.
  void close() {
    open_ = false;
    unhandled_.clear();
  }

 private:
  void write_next() {
    writing_ = true;
    ws_.text(true);
    // The front entry stays in the queue during the write, as the buffer points into its text. The
    // captured shared pointer keeps the session alive until the handler has run.
    ws_.async_write(asio::buffer(queue_.front()->items),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (!ec && self->open_) {
                        const auto& receipt = self->queue_.front()->receipt;
                        // Counts messages without a receipt too, to stay in step with the page's
                        // own count. If the second of three has none, entries 1 and 3 are kept and
                        // a report of 2 erases nothing.
                        ++self->written_;
                        if (receipt && !receipt->empty()) self->unhandled_.emplace(self->written_, receipt);
                      }
                      // Must come after the receipt was stored, because `receipt` refers into this
                      // entry. The last session to drop a delivery destroys it, which frees its
                      // place in flight.
                      self->queue_.pop_front();
                      // After a failed write the waiting batches are dropped too, so a dead socket
                      // does not hold up the others.
                      if (ec) {
                        self->close();
                        self->queue_.clear();
                      }
                      if (self->queue_.empty()) {
                        self->writing_ = false;
                      } else {
                        self->write_next();
                      }
                    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::shared_ptr<const Delivery>> queue_;
  // Messages written that the page has not said it is done with, by number (from 1).
  std::map<std::uint64_t, std::shared_ptr<DeliveryQueue::Receipt>> unhandled_;
  std::uint64_t written_ = 0;
  // True from the first write until the queue runs empty; send starts a write only when it is
  // false.
  bool writing_ = false;
  bool open_ = true;
};

// The n of a page's `{"taken": n}`, or 0.
std::uint64_t taken_number(std::string_view text) {
  // Accepts an object with exactly this one member and an unsigned value: 3 gives 3, while -1, 1.5
  // or invalid JSON give 0. Messages are numbered from 1, so a 0 erases nothing.
  try {
    Json message = parse_json_strict(text);
    if (message.is_object() && message.size() == 1) {
      auto n = message.find("taken");
      if (n != message.end() && n->is_number_unsigned()) return n->get<std::uint64_t>();
    }
  } catch (const AppError&) {
  }
  return 0;
}

http::response<http::string_body> make_response(const http::request<http::string_body>& req, http::status status,
                                                std::string body, std::string_view type = "application/json") {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Sets the content length from the body, so the body must be in place before it.
  res.prepare_payload();
  return res;
}

// Quotes a text as a JSON string. Invalid UTF-8 is replaced instead of throwing, so an error text
// with broken bytes can still be sent.
std::string json_text(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

struct TestHost::Impl {
  TestHost* self;
  asio::io_context& io;
  std::string token;
  // 0 until listen has bound; the page's security policy needs the real number.
  std::uint16_t port = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<DeliveryQueue> queue;
  std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
  // Weak, because the session belongs to its running coroutine; flush sweeps out the ones that
  // have ended.
  std::vector<std::weak_ptr<WsSession>> sockets;
  QueuedFacilities facilities;
  // Refusals a test queued for the next calls of a command, by command name.
  std::map<std::string, std::deque<std::string>, std::less<>> failures;
  bool stopping = false;
  // Held by the sessions too: a session's frame still waiting when the host goes is destroyed with
  // the io context, after the host.
  std::shared_ptr<std::size_t> open_requests = std::make_shared<std::size_t>(0);

  Impl(TestHost* s, asio::io_context& i, std::string t) : self(s), io(i), token(std::move(t)) {
    // The callback only posts, so flush runs on the io context whichever thread it is called from,
    // and not inside the queue's own call.
    queue = std::make_shared<DeliveryQueue>([this] { asio::post(io, [this] { flush(); }); });
    in_flight->next = [this] { asio::post(io, [this] { flush(); }); };
  }
  // Sessions can hold deliveries after the host has gone. Without this, destroying one would call
  // into the freed object.
  ~Impl() { in_flight->next = nullptr; }

  // Takes batches while few are in flight; a finished one calls again.
  void flush() {
    // With five batches waiting and two allowed, two go out and the third is taken when one of
    // them is finished.
    while (in_flight->count < kBatchesInFlight) {
      auto batch = queue->take(kBatchBytes);
      if (batch.items.empty()) return;
      std::erase_if(sockets, [](const std::weak_ptr<WsSession>& w) {
        auto s = w.lock();
        return !s || !s->open();
      });
      auto delivery = std::make_shared<Delivery>();
      delivery->items = std::move(batch.items);
      delivery->receipt = std::move(batch.receipt);
      // With no socket the items go to no page; the rest are taken on a later turn.
      if (sockets.empty()) {
        // Posting instead of looping gives other handlers a turn between batches.
        if (batch.more) asio::post(io, [this] { flush(); });
        return;
      }
      // Counted before the first send. The local pointer holds the delivery through the loop, so
      // the place cannot be freed until the open sockets have it queued.
      delivery->in_flight = in_flight;
      ++in_flight->count;
      for (auto& w : sockets) {
        if (auto s = w.lock()) s->send(delivery);
      }
    }
  }

  bool bearer_ok(const http::request<http::string_body>& req) const {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return false;
    std::string_view value = it->value();
    if (!value.starts_with("Bearer ")) return false;
    // Skips the 7 characters of "Bearer ", which must match exactly, capitals included.
    return same_token(value.substr(7), token);
  }

  // The page and its files: the token in the address, or the cookie set when the page was opened.
  bool page_token_ok(const http::request<http::string_body>& req, const boost::urls::url_view& target) const {
    auto params = target.params();
    if (auto it = params.find("token"); it != params.end() && (*it).has_value && same_token((*it).value, token)) {
      return true;
    }
    auto cookie = req.find(http::field::cookie);
    if (cookie == req.end()) return false;
    std::string_view all = cookie->value();
    while (!all.empty()) {
      auto end = all.find(';');
      std::string_view part = all.substr(0, end);
      while (part.starts_with(' ')) part.remove_prefix(1);
      // The name must be followed directly by '=', so a longer name with the same beginning does
      // not match. In "a=1; sc_token=abc" the second part matches and its value starts at index 9.
      if (part.starts_with(kCookie) && part.size() > kCookie.size() && part[kCookie.size()] == '=' &&
          same_token(part.substr(kCookie.size() + 1), token)) {
        return true;
      }
      if (end == std::string_view::npos) break;
      all.remove_prefix(end + 1);
    }
    return false;
  }

  // Runs one command and waits for its answer. A success is sent as the JSON text it already is; a
  // refusal becomes a JSON string with status 400.
  Task<http::response<http::string_body>> invoke(const http::request<http::string_body>& req, std::string command) {
    Json args;
    try {
      // A call without a body counts as a call with no arguments.
      args = req.body().empty() ? Json::object() : parse_json_strict(req.body());
    } catch (const AppError& e) {
      co_return make_response(req, http::status::bad_request, json_text(e.display()));
    }
    if (!args.is_object()) {
      co_return make_response(req, http::status::bad_request, json_text("the arguments must be a JSON object"));
    }
    // Room for one answer, so a command may reply before the wait below begins.
    auto ch = std::make_shared<AnswerChannel>(io, 1);
    auto responder = std::make_shared<ChannelResponder>(ch);
    // The order matters: stopping refuses everything, and a refusal queued by a test comes before
    // plugin calls and real commands, using up one entry per call.
    if (stopping) {
      responder->reject(std::string(kStoppingText));
    } else if (auto f = failures.find(command); f != failures.end() && !f->second.empty()) {
      responder->reject(std::move(f->second.front()));
      f->second.pop_front();
    } else if (is_plugin_call(command)) {
      route_plugin(facilities, command, args, responder);
    } else if (self->dispatcher_ == nullptr) {
      responder->reject("the back end is not ready");
    } else {
      self->dispatcher_->dispatch(Invocation{std::move(command), std::move(args), responder});
    }
    // Gives up this function's own hold. If it were kept, a command that drops its responder would
    // not trigger the destructor's refusal and the wait would not end.
    responder.reset();
    auto [ec, answer] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return make_response(req, http::status::internal_server_error, json_text(ec.message()));
    if (answer.first) co_return make_response(req, http::status::ok, std::move(answer.second));
    co_return make_response(req, http::status::bad_request, json_text(answer.second));
  }

  // A POST with the token whose JSON body `take` accepts; `take` throws AppError when it does not.
  http::response<http::string_body> json_post(const http::request<http::string_body>& req,
                                              const std::function<void(const Json&)>& take) {
    // The method is checked before the token, so a GET gets 405 even without one. The body is
    // parsed only after both.
    if (req.method() != http::verb::post) return make_response(req, http::status::method_not_allowed, "null");
    if (!bearer_ok(req)) return make_response(req, http::status::unauthorized, json_text("missing or wrong token"));
    try {
      take(parse_json(req.body()));
    } catch (const AppError& e) {
      return make_response(req, http::status::bad_request, json_text(e.display()));
    }
    return make_response(req, http::status::ok, "null");
  }

  Task<http::response<http::string_body>> handle(const http::request<http::string_body>& req) {
    auto parsed = boost::urls::parse_origin_form(req.target());
    if (!parsed) co_return make_response(req, http::status::bad_request, json_text("malformed request target"));
    auto target = *parsed;
    auto segments = target.segments();
    // The segments are percent-decoded copies: "/invoke/a%20b" gives "invoke" and "a b".
    std::vector<std::string> parts(segments.begin(), segments.end());

    if (parts.size() == 2 && parts[0] == "invoke") {
      if (req.method() != http::verb::post) co_return make_response(req, http::status::method_not_allowed, "null");
      // Commands need the header; the page's cookie alone is not enough to run one.
      if (!bearer_ok(req))
        co_return make_response(req, http::status::unauthorized, json_text("missing or wrong token"));
      co_return co_await invoke(req, parts[1]);
    }
    if (parts.size() == 1 && parts[0] == "dialog-answers") {
      co_return json_post(req, [this](const Json& answers) {
        if (!answers.is_array()) throw AppError::validation("the answers must be a JSON array");
        facilities.add_answers(answers);
      });
    }
    // {command, text}: the next call of that command is refused with the text, without running.
    if (parts.size() == 1 && parts[0] == "fail-next") {
      co_return json_post(req, [this](const Json& request) {
        if (!request.is_object() || !request.value("command", Json()).is_string() ||
            !request.value("text", Json()).is_string()) {
          throw AppError::validation("give a command and a text");
        }
        failures[request["command"].get<std::string>()].push_back(request["text"].get<std::string>());
      });
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      co_return make_response(req, http::status::method_not_allowed, "null");
    }
    if (!page_token_ok(req, target))
      co_return make_response(req, http::status::unauthorized, json_text("missing or wrong token"));
    // Looks up the path alone, so a token in the query does not affect which file is found.
    const EmbeddedAsset* asset = find_asset(target.encoded_path());
    if (asset == nullptr) co_return make_response(req, http::status::not_found, json_text("not found"));
    auto res = make_response(req, http::status::ok, decompress(*asset), asset->mime);
    // The program's own policy; the transport adds its HTTP calls and its socket.
    res.set("Content-Security-Policy",
            content_security_policy_with_connect("'self' ws://127.0.0.1:" + std::to_string(port)));
    // The page is opened with the token in its address, but its scripts and styles are requested
    // without it; the cookie covers those. HttpOnly keeps page scripts from reading it.
    res.set(http::field::set_cookie, std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    co_return res;
  }

  Task<void> websocket_session(beast::tcp_stream stream, http::request<http::string_body> req) {
    auto parsed = boost::urls::parse_origin_form(req.target());
    bool ok = false;
    // The token comes in the address because a browser's WebSocket cannot set an Authorization
    // header.
    if (parsed && parsed->path() == "/ws") {
      auto params = parsed->params();
      auto it = params.find("token");
      ok = it != params.end() && (*it).has_value && same_token((*it).value, token);
    }
    if (!ok) {
      auto res = make_response(req, http::status::unauthorized, json_text("missing or wrong token"));
      res.keep_alive(false);
      co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // The websocket stream has its own timeouts, set below. The HTTP deadline left running would
    // cut off a quiet socket.
    stream.expires_never();
    auto session = std::make_shared<WsSession>(stream.release_socket());
    session->ws().set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    session->ws().read_message_max(kPageMessageLimit);
    auto [ec] = co_await session->ws().async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Added only after the handshake, so flush does not write to a socket that is not yet open for
    // messages.
    sockets.push_back(session);
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await session->ws().async_read(buffer, asio::as_tuple(asio::use_awaitable));
      // A close by the page, a lost connection and a message over the limit all end the loop here.
      if (rec) break;
      auto data = buffer.cdata();
      if (session->ws().got_text()) {
        session->taken(taken_number({static_cast<const char*>(data.data()), data.size()}));
      }
      // Empties the buffer, so the next message starts at its beginning; binary messages are
      // dropped this way unread.
      buffer.consume(n);
    }
    session->close();
  }

  Task<void> http_session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests, since a read may already have taken in the start of the next one. The
    // parser is made anew because it handles a single message.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      stream.expires_after(kReadTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto req = parser.release();
      // The stream moves to the websocket session and does not come back. Such a connection is not
      // counted as an open request.
      if (websocket::is_upgrade(req)) {
        co_await websocket_session(std::move(stream), std::move(req));
        co_return;
      }
      http::response<http::string_body> res;
      ++*open_requests;
      // Lowers the count on every way out of this turn of the loop. It lives until after the write
      // below, so a request stays open until its answer has been sent.
      struct Answered {
        std::shared_ptr<std::size_t> open;
        ~Answered() { --*open; }
      } answered{open_requests};
      try {
        res = co_await handle(req);
      } catch (const std::exception& e) {
        // An exception becomes a 500 answer, which keeps the connection usable for the next
        // request.
        res = make_response(req, http::status::internal_server_error, json_text(e.what()));
      }
      if (req.method() == http::verb::head) {
        // The headers of the GET, no body.
        auto size = res.body().size();
        // For a 1200-byte file the answer keeps Content-Length 1200 with an empty body. The size
        // must be read before clearing.
        res.body().clear();
        res.content_length(size);
      }
      // Starts a new time limit, so a long-running command does not use up the time for writing
      // its answer.
      stream.expires_after(kReadTimeout);
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Closing the acceptor aborts the pending accept and ends the loop. Other errors concern a
        // single attempt, and accepting goes on.
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      asio::co_spawn(io, http_session(std::move(socket)), asio::detached);
    }
  }
};

// 32 random bytes give 64 hex digits.
std::string random_token() {
  std::uint8_t bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return to_hex(bytes);
}

TestHost::TestHost(asio::io_context& io, std::string token)
    : impl_(std::make_unique<Impl>(this, io, std::move(token))) {}

TestHost::~TestHost() = default;

// Closes the port to new connections. Connections already open stay: their later commands are
// refused with the stopping text, while calls under way can finish.
void TestHost::stop_taking_calls() {
  auto& d = *impl_;
  d.stopping = true;
  if (d.acceptor) {
    boost::system::error_code ignored;
    d.acceptor->close(ignored);
  }
}

std::size_t TestHost::open_requests() const { return *impl_->open_requests; }

// Binds to loopback only and returns the real port, which the system picks when 0 is given. It is
// stored before accepting starts, so the first page already gets it in its policy. Failing to open
// or bind throws.
std::uint16_t TestHost::listen(std::uint16_t port) {
  auto& d = *impl_;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  d.acceptor = std::make_unique<tcp::acceptor>(d.io);
  d.acceptor->open(endpoint.protocol());
  d.acceptor->set_option(asio::socket_base::reuse_address(true));
  d.acceptor->bind(endpoint);
  d.acceptor->listen();
  d.port = d.acceptor->local_endpoint().port();
  asio::co_spawn(d.io, d.accept_loop(), asio::detached);
  return d.port;
}

// Only puts the event in the queue; it does not wait for a page to get it.
void TestHost::emit(std::string_view event, const Json& payload) { impl_->queue->push(event_item(event, payload)); }

std::shared_ptr<Channel> TestHost::channel(const Json& arg) {
  return std::make_shared<DeliveryChannel>(channel_id(arg), impl_->queue);
}

// Checks the path as a real opener would, but opens nothing.
void TestHost::open_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) throw AppError::validation("not an absolute path: " + path.string());
}

void TestHost::open_url(std::string_view url) {
  if (!opener_allows(url)) throw AppError::validation("the opener may not open " + std::string(url));
}

// The function runs in a later turn of the io context, even when called from its own thread.
void TestHost::post_main(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void QueuedFacilities::add_answers(const Json& answers) {
  std::lock_guard lock(mutex_);
  for (const auto& a : answers) answers_.push_back(a);
}

// Takes the oldest queued answer, or null when a test has queued none, so a dialog does not wait.
Json QueuedFacilities::next() {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return nullptr;
  Json a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

// Finishes at once and uses up no queued answer.
void QueuedFacilities::message(const MessageRequest&, std::function<void()> done) { done(); }

// Only a JSON true means yes; null, a text or a number all mean no.
void QueuedFacilities::ask(const MessageRequest&, std::function<void(bool)> done) { done(next() == true); }

void QueuedFacilities::open_dialog(const OpenRequest&, std::function<void(Json)> done) { done(next()); }

void QueuedFacilities::save_dialog(const SaveRequest&, std::function<void(Json)> done) { done(next()); }

void QueuedFacilities::open_url(std::string_view) {}

void QueuedFacilities::reveal_item_in_dir(const std::filesystem::path&) {}

}  // namespace spindlecrest
