// The device-local address book of peer devices (`peers`).
#pragma once

#include <cstdint>
#include <string>

#include "core/runtime.hpp"
#include "db/pool.hpp"

namespace spindlecrest::net::peers {

// The columns a verified introduction writes.
struct CertPeer {
  std::string node_id;  // lower case
  std::string user_id;
  std::string device_id;
  std::string display_name;
  db::Blob user_key;  // 32 bytes
};

// Inserts the row, or updates the introduced fields and clears `last_error`; keeps the rest.
Task<void> upsert_peer_from_cert(db::Handle& db, const CertPeer& peer, std::int64_t now_ms);

// Keeps the 500 non-manual peers seen or contacted most recently; manual peers always stay.
Task<void> prune_nearby_peers(db::Handle& db);

}  // namespace spindlecrest::net::peers
