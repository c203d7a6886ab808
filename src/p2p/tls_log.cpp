/*
 * Installs a process-wide GnuTLS callback that logs each audit message as a warning, null as empty
 * text.
 */
#include "p2p/tls_log.hpp"

#include <gnutls/gnutls.h>

#include "core/log.hpp"

namespace spindlecrest::p2p {

void route_tls_log() {
  gnutls_global_set_audit_log_function(+[](gnutls_session_t, const char* message) {
    log::warn(log::kLibTls, "{}", log::safe(message == nullptr ? "" : message));
  });
}

}  // namespace spindlecrest::p2p
