// What the pairing suites' devices write and how one syncs with another: a connection, a
// credential with a password, one sync exchange over loopback.
#pragma once

#include "credentials/credential_store.hpp"
#include "net/sync/sync.hpp"
#include "oplog/flush.hpp"
#include "records/connections.hpp"
#include "support/pairing_host.hpp"

namespace sc_test {

// A connection in the Personal workspace, signed; its id.
inline std::string add_connection(Host& h, const std::string& name,
                                  std::optional<std::string> credential = std::nullopt) {
  ConnectionInput in;
  in.name = name;
  in.host = name + ".example";
  in.credential_id = std::move(credential);
  auto c = block_on(insert_connection(h.pool(), std::move(in)));
  block_on(oplog::flush(h.pool(), *h.state.vault));
  return c.id;
}

// A credential holding `password` in the Personal workspace, signed; its id.
inline std::string add_credential(Host& h, const std::string& password) {
  CredentialInput in;
  in.name = "login";
  in.username = "me";
  in.password = SecretString(password);
  auto c = block_on(insert_credential(h.pool(), *h.state.vault, in));
  block_on(oplog::flush(h.pool(), *h.state.vault));
  return c.id;
}

// One exchange of `from` with `with`, dialled at its loopback address.
inline void sync(Host& from, Host& with) {
  from.knows(with);
  auto node = from.node();
  block_on(net::sync_peer(*node.endpoint, *node.handler, with.node_id()));
}

}  // namespace sc_test
