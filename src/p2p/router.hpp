// Hands the endpoint's incoming connections of one protocol to a handler, one task each.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "p2p/endpoint.hpp"

namespace spindlecrest::p2p {

class Router {
 public:
  using Handler = std::function<Task<void>(Connection)>;

  static std::shared_ptr<Router> spawn(std::shared_ptr<Endpoint> endpoint, std::string alpn, Handler handler);
  ~Router();

  const std::shared_ptr<Endpoint>& endpoint() const { return endpoint_; }
  // Stops accepting, closes the endpoint and waits for the accept loop to end.
  Task<void> shutdown();

  struct State;

 private:
  Router() = default;
  std::shared_ptr<Endpoint> endpoint_;
  std::shared_ptr<State> state_;
};

}  // namespace spindlecrest::p2p
