// The test host's server: the embedded front-end, the commands over HTTP and the delivery items
// over WebSocket, on 127.0.0.1 behind a random token. Everything runs on the io_context given,
// which stands in for the main thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "shell/bridge.hpp"
#include "shell/facilities.hpp"
#include "state/shell.hpp"

namespace spindlecrest {

class Dispatcher;

// Dialogs answered from the queue a test fills; the opener only checks what it is given.
class QueuedFacilities : public Facilities {
 public:
  void add_answers(const Json& answers);
  void message(const MessageRequest& request, std::function<void()> done) override;
  void ask(const MessageRequest& request, std::function<void(bool ok)> done) override;
  void open_dialog(const OpenRequest& request, std::function<void(Json)> done) override;
  void save_dialog(const SaveRequest& request, std::function<void(Json)> done) override;
  void open_url(std::string_view url) override;
  void reveal_item_in_dir(const std::filesystem::path& path) override;

 private:
  Json next();
  std::mutex mutex_;
  std::deque<Json> answers_;
};

class TestHost : public Shell {
 public:
  TestHost(boost::asio::io_context& io, std::string token);
  ~TestHost() override;

  void attach(Dispatcher& dispatcher) { dispatcher_ = &dispatcher; }
  // Binds 127.0.0.1:port (0 picks one) and starts accepting; returns the port.
  std::uint16_t listen(std::uint16_t port);
  // The program is stopping: no more connections, and a call that comes in now is refused.
  void stop_taking_calls();
  // Requests read whose answer is not written yet.
  std::size_t open_requests() const;

  // Shell
  void emit(std::string_view event, const Json& payload) override;
  std::shared_ptr<Channel> channel(const Json& arg) override;
  void open_path(const std::filesystem::path& path) override;
  void open_url(std::string_view url) override;
  void post_main(std::function<void()> fn) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  Dispatcher* dispatcher_ = nullptr;
};

// 32 random bytes as hex.
std::string random_token();

}  // namespace spindlecrest
