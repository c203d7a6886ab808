// The peer-to-peer endpoint layer: node ids, endpoints that dial by node id and accept by
// application protocol, connections with request/response streams, and the router. The node,
// discovery, relay, pairing and joining units build on this header.
#pragma once

#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/node_id.hpp"
#include "p2p/router.hpp"
#include "p2p/types.hpp"
