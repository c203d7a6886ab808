// One message per sending half; one request and its response per stream.
#include <boost/asio/steady_timer.hpp>

#include "core/race.hpp"
#include "net/protocol/protocol.hpp"

namespace spindlecrest::net {

namespace {

// `bytes` is held by reference across suspensions, so the caller must await this in the same
// expression, as write_message does with its temporary.
Task<void> write_bytes(p2p::SendStream& stream, const std::string& bytes) {
  if (bytes.size() > kMaxMessage) throw AppError::net("message is too large");
  ByteView view{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  co_await stream.write_all(view);
  try {
    // The peer reads to the end of the stream, so it has no whole message until this marks the
    // end. Only a failure here becomes "closed stream"; errors of write_all pass unchanged.
    co_await stream.finish();
  } catch (const AppError&) {
    throw AppError::net("closed stream");
  }
}

// Boxed: the awaitable operators would flatten a variant result into their own, and `||` waits
// for the timer when the exchange fails by an exception.
struct Answer {
  // Exactly one of the two is set.
  std::optional<Response> response;
  std::exception_ptr error;
};

Task<Response> exchange_once(p2p::Connection& conn, std::string bytes) {
  p2p::BiStream stream;
  try {
    stream = co_await conn.open_bi();
  } catch (const AppError& e) {
    throw AppError::net(e.text());
  }
  co_await write_bytes(stream.first, bytes);
  co_return co_await read_message<Response>(stream.second);
}

// Hands failures back as values: a stream refused at once is then reported at once, not after the
// 30 seconds of the default deadline.
Task<Answer> exchange(p2p::Connection& conn, std::string bytes) {
  try {
    // Named first: g++ 12 mishandles a co_await inside an initializer list.
    Response response = co_await exchange_once(conn, std::move(bytes));
    co_return Answer{std::move(response), nullptr};
  } catch (...) {
    co_return Answer{std::nullopt, std::current_exception()};
  }
}

}  // namespace

Task<void> write_message(p2p::SendStream& stream, const Request& message) {
  co_await write_bytes(stream, encode_message(message));
}

Task<void> write_message(p2p::SendStream& stream, const Response& message) {
  co_await write_bytes(stream, encode_message(message));
}

template <class M>
Task<M> read_message(p2p::RecvStream& stream, std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = co_await stream.read_to_end(limit);
  } catch (const AppError& e) {
    // Passed on unchanged so that an oversized message keeps its own text; the match depends on
    // the stream's exact wording. Parsing stays outside the try, so a malformed message isn't
    // labelled a read error.
    if (e.text() == "stream too long") throw;
    throw AppError::net("read error: " + e.text());
  }
  co_return decode_message<M>({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// The template's body is only in this file, so a message type read elsewhere needs its line here
// to link.
template Task<Request> read_message<Request>(p2p::RecvStream&, std::size_t);
template Task<Response> read_message<Response>(p2p::RecvStream&, std::size_t);

Task<Response> send_request(p2p::Connection& conn, const Request& request, std::chrono::milliseconds deadline) {
  std::string bytes = encode_message(request);
  co_return co_await send_encoded_request(conn, std::move(bytes), deadline);
}

Task<Response> send_encoded_request(p2p::Connection& conn, std::string bytes, std::chrono::milliseconds deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  // write_bytes tests this too, but only after a stream has been opened.
  if (bytes.size() > kMaxMessage) throw AppError::net("message is too large");
  // One timer covers opening the stream, writing and reading; send_request encodes before it
  // starts.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await first_of(exchange(conn, std::move(bytes)), timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) throw AppError::net("The device didn't answer (timed out)");
  auto& answer = std::get<0>(result);
  if (answer.error) std::rethrow_exception(answer.error);
  co_return std::move(*answer.response);
}

}  // namespace spindlecrest::net
