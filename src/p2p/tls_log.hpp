// GnuTLS's audit lines (its warnings about what a peer sent) into the program's log under "gnutls".
#pragma once

namespace spindlecrest::p2p {

void route_tls_log();

}  // namespace spindlecrest::p2p
