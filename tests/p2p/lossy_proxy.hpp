// A UDP proxy on 127.0.0.1 that loses, duplicates and reorders datagrams, from a seed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace sc_test {

// Relays UDP datagrams between one client and a target while damaging the traffic at random. The
// client talks to the front socket and the target sees the back socket; a thread started by the
// constructor polls both and passes each datagram through the same loss, reorder and duplicate
// steps. The random draws follow from the seed, but which datagram meets which draw also depends
// on arrival order.
class LossyProxy {
 public:
  using udp = boost::asio::ip::udp;

  // Forwards datagrams from one client to `target` and back; the answers back are lost at
  // `answer_loss` when given (1: a client whose source address is spoofed hears nothing).
  LossyProxy(udp::endpoint target, std::uint32_t seed, double loss, double duplicate, double reorder,
             std::optional<double> answer_loss = std::nullopt)
      : target_(target),
        rng_(seed),
        loss_(loss),
        answer_loss_(answer_loss.value_or(loss)),
        duplicate_(duplicate),
        reorder_(reorder),
        front_(io_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        back_(io_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // Without this a receive on a quiet socket would block the only thread, which then could
    // neither serve the other side nor notice stop_.
    front_.non_blocking(true);
    back_.non_blocking(true);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyProxy() {
    stop_ = true;
    thread_.join();
  }

  udp::endpoint address() const { return front_.local_endpoint(); }
  // Datagrams that came in from the client.
  std::size_t from_client() const { return from_client_; }

 private:
  void forward(udp::socket& out, const udp::endpoint& to, std::vector<std::uint8_t>& held, const std::uint8_t* data,
               std::size_t size, double loss) {
    std::uniform_real_distribution<double> u(0, 1);
    // Draws lie in [0, 1), so a loss of 0 drops nothing and a loss of 1 drops everything.
    if (u(rng_) < loss) return;
    boost::system::error_code ec;
    // Holds back one datagram per direction. If A is held and B gets through, B goes out first and
    // A follows; with no successor, A is never sent.
    if (u(rng_) < reorder_ && held.empty()) {
      held.assign(data, data + size);
      return;
    }
    out.send_to(boost::asio::buffer(data, size), to, 0, ec);
    if (u(rng_) < duplicate_) out.send_to(boost::asio::buffer(data, size), to, 0, ec);
    if (!held.empty()) {
      out.send_to(boost::asio::buffer(held), to, 0, ec);
      held.clear();
    }
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    std::vector<std::uint8_t> held_up, held_down;
    while (!stop_) {
      bool idle = true;
      boost::system::error_code ec;
      udp::endpoint from;
      // The cap of 256 keeps a busy side from starving the other.
      for (int i = 0; i < 256; ++i) {
        std::size_t n = front_.receive_from(boost::asio::buffer(buf), from, 0, ec);
        if (ec) break;
        idle = false;
        client_ = from;
        ++from_client_;
        forward(back_, target_, held_up, buf.data(), n, loss_);
      }
      for (int i = 0; i < 256; ++i) {
        std::size_t n = back_.receive_from(boost::asio::buffer(buf), from, 0, ec);
        if (ec) break;
        idle = false;
        // Port 0 means that no client has sent yet, so there is nowhere to deliver.
        if (client_.port() != 0) forward(front_, client_, held_down, buf.data(), n, answer_loss_);
      }
      if (idle) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  udp::endpoint target_;
  udp::endpoint client_;
  std::mt19937 rng_;
  double loss_, answer_loss_, duplicate_, reorder_;
  boost::asio::io_context io_;
  udp::socket front_;
  udp::socket back_;
  // Shared between the thread and its owner, like the counter below, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> from_client_{0};
  std::thread thread_;
};

}  // namespace sc_test
