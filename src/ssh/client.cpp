/*
 * Wraps libssh behind awaitable calls. A method packs its work into a step and gives it to the
 * Owner: an empty result means the step is run again later, a value resolves the task and a throw
 * fails it. Because a step can run many times, work that must happen once is guarded by state
 * captured in the lambda. start() comes first, then handshake(), authentication and the channels.
 * A ChannelStream knows its channel by id and shares a send queue with the Owner, so a write can
 * finish without a step when the queue has room.
 */
#include "ssh/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/log.hpp"
#include "crypto/crypto.hpp"
#include "ssh/owner.hpp"

namespace spindlecrest::ssh {

namespace {

constexpr const char* kKeyExchange =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group17-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group15-sha512,diffie-hellman-group14-sha256,ext-info-c,kex-strict-c-v00@openssh.com";
constexpr const char* kPlainHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kCertHostKeys =
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com,ssh-rsa-cert-v01@openssh.com";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";
constexpr const char* kPublicKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa,"
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com";
// 1 GiB. libssh reads this option through a pointer to a 64-bit integer and the time below through
// one to a 32-bit integer, so the types must stay as they are.
constexpr std::uint64_t kRekeyBytes = 1073741824ULL;
constexpr std::uint32_t kRekeySeconds = 3600;
constexpr std::chrono::seconds kTunnelCloseWait{2};

// libssh numbers its levels upward with detail, so this keeps warnings and drops the chattier
// ones.
void log_from_libssh(int priority, const char* function, const char* buffer, void*) {
  if (priority <= SSH_LOG_WARN) log::warn(log::kLibSsh, "{}: {}", log::safe(function), log::safe(buffer));
}

void init_libssh() {
  static std::once_flag once;
  // Both Client::start and decode_private_key come here, since a key may be decoded before there
  // is a connection.
  std::call_once(once, [] {
    ssh_init();
    ssh_set_log_callback(log_from_libssh);
    ssh_set_log_level(SSH_LOG_WARN);
  });
}

// value is untyped: it must point to what libssh expects for that option, such as an int for a
// switch or the characters of a string. libssh keeps its own copy, so locals will do.
void set_option(ssh_session s, ssh_options_e option, const void* value, const char* what) {
  if (ssh_options_set(s, option, value) < 0) {
    throw AppError::ssh(std::string("could not set ") + what + ": " + ssh_get_error(s));
  }
}

// Has to run before ssh_connect, which negotiates from these options.
void configure(Owner& o) {
  ssh_session s = o.session();
  int off = 0;
  int on = 1;
  set_option(s, SSH_OPTIONS_PROCESS_CONFIG, &off, "the configuration switch");
  set_option(s, SSH_OPTIONS_HOST, o.host().c_str(), "the host");
  unsigned int port = o.port();
  set_option(s, SSH_OPTIONS_PORT, &port, "the port");
  // With empty files libssh finds no known keys of its own; the server's key is handed out by
  // server_key() instead.
  set_option(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null", "the known-hosts file");
  set_option(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "the global known-hosts file");
  set_option(s, SSH_OPTIONS_NODELAY, &on, "no-delay");
  set_option(s, SSH_OPTIONS_REKEY_DATA, &kRekeyBytes, "the rekey size");
  set_option(s, SSH_OPTIONS_REKEY_TIME, &kRekeySeconds, "the rekey time");
  set_option(s, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange, "the key exchanges");
  std::string hostkeys = host_key_algorithms(o.config().host_certificates);
  set_option(s, SSH_OPTIONS_HOSTKEYS, hostkeys.c_str(), "the host-key algorithms");
  set_option(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers, "the ciphers");
  set_option(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers, "the ciphers");
  set_option(s, SSH_OPTIONS_HMAC_C_S, kMacs, "the MACs");
  set_option(s, SSH_OPTIONS_HMAC_S_C, kMacs, "the MACs");
  set_option(s, SSH_OPTIONS_COMPRESSION_C_S, kCompression, "the compression");
  set_option(s, SSH_OPTIONS_COMPRESSION_S_C, kCompression, "the compression");
  set_option(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kPublicKeyTypes, "the public-key types");
}

// Turns a libssh result into a reply. Success and Info return with methods at 0; Partial and
// Denied go on to read the list of methods that may continue.
AuthReply auth_reply(ssh_session s, int rc) {
  AuthReply reply;
  switch (rc) {
    case SSH_AUTH_SUCCESS: reply.status = AuthReply::Success; return reply;
    case SSH_AUTH_PARTIAL: reply.status = AuthReply::Partial; break;
    case SSH_AUTH_INFO: reply.status = AuthReply::Info; return reply;
    case SSH_AUTH_DENIED: reply.status = AuthReply::Denied; break;
    default: {
      const char* text = ssh_get_error(s);
      throw AppError::ssh(text != nullptr && *text != '\0' ? text : "authentication failed");
    }
  }
  // libssh keeps this list from the server's last failure reply, so it is read before another
  // request replaces it.
  int list = ssh_userauth_list(s, nullptr);
  if ((list & SSH_AUTH_METHOD_NONE) != 0) reply.methods |= kMethodNone;
  if ((list & SSH_AUTH_METHOD_PASSWORD) != 0) reply.methods |= kMethodPassword;
  if ((list & SSH_AUTH_METHOD_PUBLICKEY) != 0) reply.methods |= kMethodPublicKey;
  if ((list & SSH_AUTH_METHOD_HOSTBASED) != 0) reply.methods |= kMethodHostBased;
  if ((list & SSH_AUTH_METHOD_INTERACTIVE) != 0) reply.methods |= kMethodKbdInt;
  if ((list & SSH_AUTH_METHOD_GSSAPI_MIC) != 0) reply.methods |= kMethodGssapi;
  return reply;
}

// A null text from libssh becomes an empty string. A prompt count of zero or below leaves prompts
// empty.
KbdIntRequest read_kbdint(ssh_session s) {
  KbdIntRequest req;
  const char* name = ssh_userauth_kbdint_getname(s);
  const char* instruction = ssh_userauth_kbdint_getinstruction(s);
  req.name = name != nullptr ? name : "";
  req.instruction = instruction != nullptr ? instruction : "";
  int n = ssh_userauth_kbdint_getnprompts(s);
  for (int i = 0; i < n; ++i) {
    char echo = 0;
    const char* text = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
    req.prompts.push_back({text != nullptr ? text : "", echo != 0});
  }
  return req;
}

std::pair<AuthReply, KbdIntRequest> kbdint_reply(ssh_session s, int rc) {
  auto reply = auth_reply(s, rc);
  KbdIntRequest req;
  // Prompts are there to read only while libssh waits for answers; for other replies the request
  // stays empty.
  if (reply.status == AuthReply::Info) req = read_kbdint(s);
  return {reply, req};
}

using Step = std::optional<Unit>;

// A descriptor closed with the last copy of its owner job unless it was handed on.
struct HandedFd {
  explicit HandedFd(int f) : fd(f) {}
  ~HandedFd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice. Jobs that must be copyable share one through a
  // shared_ptr.
  HandedFd(const HandedFd&) = delete;
  HandedFd& operator=(const HandedFd&) = delete;
  int fd;
};

// Gives a stream's socket to the owner for copying.
void attach_socket(StreamState& st, HandedFd& handed) {
  // Thrown before the descriptor is taken, so handed still closes it.
  if (st.fd >= 0 || st.close_to_send || st.remote_closed) throw AppError::ssh("the channel is closed");
  st.fd = std::exchange(handed.fd, -1);
  st.pump = true;
  st.fd_unpolled = true;
  st.to_send->shut();
}

// Owner calls are built outside coroutines (g++ 12 destroys a lambda temporary inside a co_await
// expression twice); these adapt their results.
Task<void> discard(Task<Unit> call) { co_await std::move(call); }

Task<void> ignore_failure(Task<Unit> call) {
  try {
    co_await std::move(call);
  } catch (const AppError&) {
  }
}

// A channel registered with the owner, as a stream needs it.
struct OpenedStream {
  std::uint64_t id = 0;
  std::shared_ptr<SendQueue> to_send;
};

// For use in the step that registered the channel, while the id is sure to be known: o.stream(id)
// is not checked for null.
OpenedStream opened(Owner& o, std::uint64_t id) { return {id, o.stream(id)->to_send}; }

Task<std::shared_ptr<ChannelStream>> stream_of(std::shared_ptr<Owner> owner, Task<OpenedStream> call) {
  auto s = co_await std::move(call);
  co_return std::make_shared<ChannelStream>(std::move(owner), s.id, std::move(s.to_send));
}

// Turns a lost connection into an ordinary closed event with the reason in lost, so a waiter sees
// one kind of ending.
Task<ChannelEvents> closed_or_gone(Task<ChannelEvents> call) {
  ChannelEvents ev;
  try {
    co_return co_await std::move(call);
  } catch (const AppError& e) {
    ev.lost = e.text();
  }
  ev.eof = ev.closed = true;
  co_return ev;
}

}  // namespace

// In SSH the first client algorithm the server also has wins, so certificates in front are
// preferred and a server without one falls back to a plain key.
std::string host_key_algorithms(bool host_certificates) {
  if (!host_certificates) return kPlainHostKeys;
  return std::string(kCertHostKeys) + "," + kPlainHostKeys;
}

// Names follow the table's order: password and keyboard-interactive bits give
// "password,keyboard-interactive", and 0 gives an empty text.
std::string method_names(int methods) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {kMethodNone, "none"},           {kMethodPassword, "password"},           {kMethodPublicKey, "publickey"},
      {kMethodHostBased, "hostbased"}, {kMethodKbdInt, "keyboard-interactive"}, {kMethodGssapi, "gssapi-with-mic"}};
  std::string out;
  for (auto [bit, name] : kNames) {
    if ((methods & bit) == 0) continue;
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

PrivateKey::~PrivateKey() {
  if (key_ != nullptr) ssh_key_free(static_cast<ssh_key>(key_));
}

bool PrivateKey::is_rsa() const { return ssh_key_type(static_cast<ssh_key>(key_)) == SSH_KEYTYPE_RSA; }

std::shared_ptr<PrivateKey> decode_private_key(const SecretString& text,
                                               const std::optional<SecretString>& passphrase) {
  init_libssh();
  ssh_key key = nullptr;
  // Without a callback an encrypted PEM key would ask the terminal.
  auto refuse = [](const char*, char*, std::size_t, int, int, void*) -> int { return -1; };
  int rc = ssh_pki_import_privkey_base64(text.str().c_str(), passphrase ? passphrase->str().c_str() : nullptr, refuse,
                                         nullptr, &key);
  // libssh does not say whether the passphrase or the format was at fault, so the text names both
  // when a passphrase was given.
  if (rc != SSH_OK || key == nullptr) {
    throw AppError::ssh(passphrase ? "the passphrase is wrong or the key is not supported"
                                   : "the key could not be decoded");
  }
  return std::make_shared<PrivateKey>(key);
}

Client::~Client() { close(); }

// Starts the owner but not the SSH exchange; handshake() does that and must come before the other
// requests.
std::shared_ptr<Client> Client::start(int fd, std::string host, std::uint16_t port, ClientConfig config) {
  init_libssh();
  auto owner = std::make_shared<Owner>(fd, std::move(host), port, config);
  owner->start();
  return std::shared_ptr<Client>(new Client(owner));
}

Task<void> Client::handshake() {
  return discard(owner_->call<Unit>([configured = false](Owner& o, std::uint64_t) mutable -> Step {
    // ssh_connect is called again until it stops answering SSH_AGAIN; the options are set on the
    // first run alone.
    if (!configured) {
      configure(o);
      configured = true;
    }
    int rc = ssh_connect(o.session());
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) throw o.libssh_error();
    o.set_ready();
    return Unit{};
  }));
}

// Meaningful after the handshake. A key that cannot be exported leaves blob empty while type is
// still set.
Task<ServerKey> Client::server_key() {
  return owner_->call<ServerKey>([](Owner& o, std::uint64_t) -> std::optional<ServerKey> {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(o.session(), &key) != SSH_OK || key == nullptr) throw o.libssh_error();
    ServerKey out;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    out.type = type != nullptr ? type : "";
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64 != nullptr) {
      out.blob = from_base64(b64).value_or(std::vector<std::uint8_t>{});
      ssh_string_free_char(b64);
    }
    ssh_key_free(key);
    return out;
  });
}

Task<std::optional<std::string>> Client::issue_banner() {
  return owner_->call<std::optional<std::string>>(
      [](Owner& o, std::uint64_t) -> std::optional<std::optional<std::string>> {
        char* banner = ssh_get_issue_banner(o.session());
        // Two layers of optional: the outer one says the step has finished, the inner one is empty
        // when there is no banner. A bare std::nullopt here would run the step again.
        if (banner == nullptr) return std::optional<std::string>();
        std::string text(banner);
        ssh_string_free_char(banner);
        return std::optional<std::string>(std::move(text));
      });
}

Task<AuthReply> Client::auth_none(std::string user) {
  // libssh wants the same call repeated after SSH_AUTH_AGAIN, so the step owns a copy of the user
  // name. The other auth methods work the same way.
  return owner_->call<AuthReply>([user](Owner& o, std::uint64_t) -> std::optional<AuthReply> {
    int rc = ssh_userauth_none(o.session(), user.c_str());
    if (rc == SSH_AUTH_AGAIN) return std::nullopt;
    return auth_reply(o.session(), rc);
  });
}

Task<AuthReply> Client::auth_password(std::string user, SecretString password) {
  return owner_->call<AuthReply>([user, password](Owner& o, std::uint64_t) -> std::optional<AuthReply> {
    int rc = ssh_userauth_password(o.session(), user.c_str(), password.str().c_str());
    if (rc == SSH_AUTH_AGAIN) return std::nullopt;
    return auth_reply(o.session(), rc);
  });
}

Task<AuthReply> Client::auth_key(std::string user, std::shared_ptr<PrivateKey> key) {
  // The captured shared_ptr keeps the libssh key alive until the last repeat.
  return owner_->call<AuthReply>([user, key](Owner& o, std::uint64_t) -> std::optional<AuthReply> {
    int rc = ssh_userauth_publickey(o.session(), user.c_str(), static_cast<ssh_key>(key->handle()));
    if (rc == SSH_AUTH_AGAIN) return std::nullopt;
    return auth_reply(o.session(), rc);
  });
}

Task<AuthReply> Client::auth_agent(std::string user) {
  return owner_->call<AuthReply>([user](Owner& o, std::uint64_t) -> std::optional<AuthReply> {
    int rc = ssh_userauth_agent(o.session(), user.c_str());
    if (rc == SSH_AUTH_AGAIN) return std::nullopt;
    return auth_reply(o.session(), rc);
  });
}

Task<std::pair<AuthReply, KbdIntRequest>> Client::kbdint_start(std::string user) {
  using R = std::pair<AuthReply, KbdIntRequest>;
  return owner_->call<R>([user](Owner& o, std::uint64_t) -> std::optional<R> {
    // No answers are set yet: this opens the exchange, and an Info reply brings the first prompts.
    int rc = ssh_userauth_kbdint(o.session(), user.c_str(), nullptr);
    if (rc == SSH_AUTH_AGAIN) return std::nullopt;
    return kbdint_reply(o.session(), rc);
  });
}

Task<std::pair<AuthReply, KbdIntRequest>> Client::kbdint_answer(std::string user, std::vector<SecretString> answers) {
  using R = std::pair<AuthReply, KbdIntRequest>;
  return owner_->call<R>([user, answers, set = false](Owner& o, std::uint64_t) mutable -> std::optional<R> {
    // The answers are set once, by prompt index, and the repeated call below then sends them and
    // reads the reply, which may be another round of prompts.
    if (!set) {
      for (std::size_t i = 0; i < answers.size(); ++i) {
        if (ssh_userauth_kbdint_setanswer(o.session(), static_cast<unsigned>(i), answers[i].str().c_str()) < 0) {
          throw o.libssh_error();
        }
      }
      set = true;
    }
    int rc = ssh_userauth_kbdint(o.session(), user.c_str(), nullptr);
    if (rc == SSH_AUTH_AGAIN) return std::nullopt;
    return kbdint_reply(o.session(), rc);
  });
}

namespace {

// Opens a channel with `open` (re-run while libssh says again) and registers its stream.
std::optional<std::uint64_t> open_step(Owner& o, ssh_channel& channel, const std::function<int(ssh_channel)>& open) {
  // channel belongs to the caller's lambda and survives between runs: null means not yet created,
  // and a repeated run continues the same open request.
  if (channel == nullptr) {
    channel = ssh_channel_new(o.session());
    if (channel == nullptr) throw o.libssh_error();
  }
  int rc = open(channel);
  if (rc == SSH_AGAIN) return std::nullopt;
  if (rc != SSH_OK) {
    // The error is read before the channel is freed, as freeing could replace the session's last
    // error.
    auto error = o.libssh_error();
    ssh_channel_free(std::exchange(channel, nullptr));
    throw error;
  }
  // From here the owner holds the channel; the emptied variable cannot be used or freed again.
  return o.add_stream(std::exchange(channel, nullptr));
}

}  // namespace

Task<std::shared_ptr<ChannelStream>> Client::open_session() {
  return stream_of(
      owner_, owner_->call<OpenedStream>(
                  [channel = ssh_channel(nullptr)](Owner& o, std::uint64_t) mutable -> std::optional<OpenedStream> {
                    auto id = open_step(o, channel, [](ssh_channel c) { return ssh_channel_open_session(c); });
                    if (!id) return std::nullopt;
                    return opened(o, *id);
                  }));
}

Task<std::shared_ptr<ChannelStream>> Client::open_direct_tcpip(std::string host, std::uint16_t port,
                                                               std::string originator, std::uint16_t originator_port) {
  return stream_of(owner_,
                   owner_->call<OpenedStream>([channel = ssh_channel(nullptr), host, port, originator, originator_port](
                                                  Owner& o, std::uint64_t) mutable -> std::optional<OpenedStream> {
                     auto id = open_step(o, channel, [&](ssh_channel c) {
                       return ssh_channel_open_forward(c, host.c_str(), port, originator.c_str(), originator_port);
                     });
                     if (!id) return std::nullopt;
                     return opened(o, *id);
                   }));
}

// Owner-thread only, after creation.
struct DirectTcpipListener {
  std::string host;
  std::uint16_t port = 0;
  // Gets the reason when a channel could not be opened; it is posted to the runtime executor
  // rather than called from the owner's job.
  std::function<void(std::string)> failed;
  std::uint64_t watch = 0;
  bool stopped = false;
  // The sockets of channels still opening: a stop closes them at once, and each channel is closed
  // when it opens.
  std::vector<std::shared_ptr<HandedFd>> opening;
  // The streams copying, pruned of those that have ended as it grows.
  std::vector<std::uint64_t> streams;
  std::size_t prune_at = 64;
};

namespace {

// Caps one turn, so a burst of clients cannot keep the owner from its other channels.
constexpr int kAcceptsPerTurn = 64;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Numeric address and port in host byte order. Whatever is not IPv6 is read as IPv4, so the
// listening socket must be one of these two.
std::pair<std::string, std::uint16_t> peer_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return {text, ntohs(a.sin6_port)};
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return {text, ntohs(a.sin_port)};
}

void prune_streams(Owner& o, DirectTcpipListener& l) {
  // Cleaning waits for the threshold, which then moves ahead of what is left: if 10 of 64 remain,
  // the next pass is at 84 (2 * 10 + 64). The cost is thus spread over many connections.
  if (l.streams.size() < l.prune_at) return;
  std::erase_if(l.streams, [&](std::uint64_t id) {
    auto* st = o.stream(id);
    return st == nullptr || st->dead || st->fd < 0;
  });
  l.prune_at = 2 * l.streams.size() + 64;
}

// Opens the channel for one accepted socket; the socket is copied from the channel's opening.
void open_accepted(Owner& o, const std::shared_ptr<DirectTcpipListener>& l, int fd, const sockaddr_storage& peer) {
  // Owned from the first line, so the socket gets closed unless a stream takes it. The opening
  // list shares it to let stop_serving close it early.
  auto handed = std::make_shared<HandedFd>(fd);
  l->opening.push_back(handed);
  auto [host, port] = peer_text(peer);
  // The job returns false to be run again and true when done; channel and asked_at carry its
  // progress between runs.
  o.start_job([l, handed, originator = std::move(host), originator_port = port, channel = ssh_channel(nullptr),
               asked_at = std::uint64_t{0}](Owner& o) mutable {
    // Asking libssh again costs it a poll; the reply comes in a packet.
    if (channel != nullptr && o.packets_in() == asked_at) return false;
    // Noted before the call, so a packet counted during it causes one more try instead of being
    // missed.
    asked_at = o.packets_in();
    std::optional<std::uint64_t> id;
    std::string failure;
    try {
      id = open_step(o, channel, [&](ssh_channel c) {
        return ssh_channel_open_forward(c, l->host.c_str(), l->port, originator.c_str(), originator_port);
      });
      if (!id) return false;
    } catch (const AppError& e) {
      failure = e.text();
    }
    // Taken off the list for success and failure alike; from here the stream or the job answers
    // for the socket.
    std::erase(l->opening, handed);
    if (!id) {
      // A failure after a stop is not reported. The client's socket closes when the job is dropped
      // with its HandedFd.
      if (!l->stopped) asio::post(Runtime::get().executor(), [failed = l->failed, failure] { failed(failure); });
      return true;
    }
    auto& st = *o.stream(*id);
    st.released = true;
    // Stopped while it was opening.
    if (handed->fd < 0) {
      st.to_send->shut();
      st.close_to_send = true;
      return true;
    }
    try {
      attach_socket(st, *handed);
    } catch (const AppError&) {
      // The channel may have been closed already; the socket stays in handed and closes with it.
      st.close_to_send = true;
      return true;
    }
    prune_streams(o, *l);
    l->streams.push_back(*id);
    return true;
  });
}

void accept_connections(Owner& o, const std::shared_ptr<DirectTcpipListener>& l, int listen_fd) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == ECONNABORTED || errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory: try again a little later.
      o.quiet_watch(l->watch, kAcceptRetry);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_accepted(o, l, fd, peer);
  }
}

}  // namespace

Task<std::shared_ptr<DirectTcpipListener>> Client::serve_direct_tcpip(int listen_fd, std::string host,
                                                                      std::uint16_t port,
                                                                      std::function<void(std::string)> failed) {
  using R = std::shared_ptr<DirectTcpipListener>;
  auto l = std::make_shared<DirectTcpipListener>();
  l->host = std::move(host);
  l->port = port;
  l->failed = std::move(failed);
  return owner_->call<R>(
      [l, handed = std::make_shared<HandedFd>(listen_fd)](Owner& o, std::uint64_t) -> std::optional<R> {
        // Until this runs, HandedFd closes the listening socket if the job is dropped; afterwards
        // the watch has it.
        int fd = std::exchange(handed->fd, -1);
        int flags = ::fcntl(fd, F_GETFL, 0);
        // Without this accept4 would block the owner thread once no client is waiting.
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        l->watch = o.add_watch(fd, [l](Owner& o, int fd) { accept_connections(o, l, fd); });
        return l;
      });
}

// Can be called twice: the second run finds stopped set and does nothing.
Task<void> Client::stop_serving(std::shared_ptr<DirectTcpipListener> listener) {
  return ignore_failure(owner_->call<Unit>([l = std::move(listener)](Owner& o, std::uint64_t) -> Step {
    if (!l->stopped) {
      l->stopped = true;
      o.remove_watch(l->watch);
      for (auto& h : l->opening) {
        // The -1 tells the job in open_accepted that it was stopped: it then closes the channel
        // instead of copying.
        if (h->fd >= 0) ::close(std::exchange(h->fd, -1));
      }
      for (auto id : l->streams) {
        auto* st = o.stream(id);
        // Ended streams are skipped; the rest lose their socket, are marked as copied to the end
        // and have their channel closed.
        if (st == nullptr || st->dead || st->fd < 0) continue;
        ::close(std::exchange(st->fd, -1));
        st->pump_done = true;
        st->close_to_send = true;
      }
      l->streams.clear();
    }
    return Unit{};
  }));
}

// Opens a channel to host:port and returns a socket the caller owns, which can carry another SSH
// session as if it were a TCP connection. The stream keeps the other end.
Task<int> Client::open_tunnel(std::string host, std::uint16_t port) {
  return owner_->call<int>(
      [channel = ssh_channel(nullptr), host, port](Owner& o, std::uint64_t) mutable -> std::optional<int> {
        auto id = open_step(
            o, channel, [&](ssh_channel c) { return ssh_channel_open_forward(c, host.c_str(), port, "127.0.0.1", 0); });
        if (!id) return std::nullopt;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
          o.release_stream(*id);
          throw AppError::ssh(std::string("could not make a socket pair: ") + std::strerror(errno));
        }
        o.stream(*id)->fd = pair[0];
        return pair[1];
      });
}

Task<int> Client::listen_forward(std::string address, int port) {
  return owner_->call<int>([address, port](Owner& o, std::uint64_t job) -> std::optional<int> {
    int bound = 0;
    // Forward requests and keepalives share global_request, where job marks whose turn it is; an
    // empty result means the turn or the reply is still to come.
    auto rc = o.global_request(job, [&] {
      // A null address asks libssh to bind on all the server's addresses.
      return ssh_channel_listen_forward(o.session(), address.empty() ? nullptr : address.c_str(), port, &bound);
    });
    if (!rc) return std::nullopt;
    if (*rc != SSH_OK) throw o.libssh_error();
    // With port 0 the server picks one and bound holds it, say 41000; when bound stays 0 the port
    // asked for is the answer.
    return bound != 0 ? bound : port;
  });
}

// Takes the address given to listen_forward and the port it returned, which differs from the one
// asked for when that was 0.
Task<void> Client::cancel_forward(std::string address, int port) {
  return discard(owner_->call<Unit>([address, port](Owner& o, std::uint64_t job) -> Step {
    auto rc = o.global_request(job, [&] {
      return ssh_channel_cancel_forward(o.session(), address.empty() ? nullptr : address.c_str(), port);
    });
    if (!rc) return std::nullopt;
    if (*rc != SSH_OK) throw o.libssh_error();
    return Unit{};
  }));
}

void Client::set_forwarded_handler(ForwardedHandler handler) {
  owner_->post([handler = std::move(handler)](Owner& o) {
    o.set_forwarded_handler([&o, handler](std::uint64_t id, int port) {
      // The stream holds the owner through its own shared_ptr; the lambda keeps a plain reference,
      // so the handler set on the owner does not keep the owner alive.
      auto stream = std::make_shared<ChannelStream>(o.shared_from_this(), id, o.stream(id)->to_send);
      asio::post(Runtime::get().executor(), [handler, stream, port] { handler(stream, port); });
    });
  });
}

Task<void> Client::keepalive() {
  return discard(owner_->call<Unit>([](Owner& o, std::uint64_t job) -> Step {
    // Its turn among the requests; the reply is collected by the owner.
    if (!o.global_request(job, [] { return SSH_OK; })) return std::nullopt;
    // The task resolves once this is sent, without waiting for the server's answer.
    o.send_keepalive();
    return Unit{};
  }));
}

Task<void> Client::disconnect() {
  // A connection already gone needs no disconnect.
  return ignore_failure(owner_->call<Unit>(
      [until = std::optional<std::chrono::steady_clock::time_point>()](Owner& o, std::uint64_t) mutable -> Step {
        // A jump host's tunnel still carries the next hop's goodbye: wait (bounded) until its server
        // has closed it.
        auto now = std::chrono::steady_clock::now();
        // Set on the first run, so time spent queued does not use up the wait.
        if (!until) until = now + kTunnelCloseWait;
        if (o.tunnel_open() && now < *until) return std::nullopt;
        o.end(Owner::End::Disconnect, "");
        return Unit{};
      }));
}

// Drops the connection without the wait of disconnect(), and returns before it has happened.
void Client::close() {
  owner_->post([](Owner& o) { o.end(Owner::End::Drop, ""); });
}

Task<std::string> Client::wait_closed() {
  auto init = [owner = owner_](auto handler) {
    // The awaiting handler can be moved but not copied; the shared_ptr makes the lambda below
    // copyable.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    owner->add_closed_waiter([h](std::string reason) {
      auto ex = asio::get_associated_executor(*h, Runtime::get().executor());
      // Resumes the waiting coroutine on its own executor instead of inside the owner's callback.
      asio::post(ex, [h, reason]() mutable { (*h)(std::move(reason)); });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(std::move(init), asio::use_awaitable);
}

std::optional<std::string> Client::failure() const { return owner_->failure(); }

// Channel streams.

ChannelStream::~ChannelStream() {
  owner_->post([id = id_](Owner& o) { o.release_stream(id); });
}

Task<std::vector<std::uint8_t>> ChannelStream::read_some(std::size_t max, int stream) {
  using R = std::vector<std::uint8_t>;
  int i = stream == 0 ? 0 : 1;
  return owner_->call<R>([id = id_, max, i](Owner& o, std::uint64_t) -> std::optional<R> {
    auto* st = o.stream(id);
    if (st == nullptr) throw AppError::ssh("the channel is closed");
    // Waiting bytes go out before a closed channel is reported. An empty result means end of
    // stream, so max is raised to at least 1: a read with max 0 would otherwise look like the end.
    if (!st->received[i].empty()) return st->received[i].take(std::max<std::size_t>(max, 1));
    if (st->dead) throw AppError::ssh("the channel is closed");
    // End of stream is held back while libssh still holds bytes for this queue.
    if ((st->remote_eof || st->remote_closed) && !st->holding[i]) return R{};
    return std::nullopt;
  });
}

namespace {

// The rest of a write that found the send queue full: appended as the owner makes room.
Task<void> write_rest(const std::shared_ptr<Owner>& owner, std::uint64_t id, std::vector<std::uint8_t> bytes,
                      std::size_t done) {
  // done grows over the runs: of 10 bytes with 4 sent, a run that fits 3 leaves done at 7 and
  // waits for room for the last 3.
  return discard(owner->call<Unit>([id, bytes = std::move(bytes), done](Owner& o, std::uint64_t) mutable -> Step {
    auto& st = o.live_stream(id);
    bool wake = false;
    done += st.to_send->push(std::span<const std::uint8_t>(bytes).subspan(done), wake);
    if (done < bytes.size()) return std::nullopt;
    return Unit{};
  }));
}

}  // namespace

// May take part of bytes or none and returns how many; the caller has to keep the rest. The owner
// is woken when the queue asks for it.
std::size_t ChannelStream::write_now(std::span<const std::uint8_t> bytes) {
  bool wake = false;
  std::size_t done = to_send_->push(bytes, wake);
  if (wake) owner_->wake();
  return done;
}

void ChannelStream::set_send_cap(std::size_t bytes) { to_send_->set_cap(bytes); }

// Await one write before starting the next: the tail of this one is pushed later, and another
// write could get its bytes in between.
Task<void> ChannelStream::write(std::vector<std::uint8_t> bytes) {
  std::size_t done = write_now(bytes);
  if (done == bytes.size()) co_return;
  auto rest = write_rest(owner_, id_, std::move(bytes), done);
  co_await std::move(rest);
}

Task<void> ChannelStream::send_eof() {
  to_send_->shut();
  return discard(owner_->call<Unit>([id = id_](Owner& o, std::uint64_t) -> Step {
    o.live_stream(id).eof_to_send = true;
    return Unit{};
  }));
}

Task<void> ChannelStream::close() {
  to_send_->shut();
  return discard(owner_->call<Unit>([id = id_](Owner& o, std::uint64_t) -> Step {
    auto* st = o.stream(id);
    if (st != nullptr && !st->dead) st->close_to_send = true;
    return Unit{};
  }));
}

namespace {

// Attaches the socket and resolves at the end of the copy.
Task<void> pump_job(const std::shared_ptr<Owner>& owner, std::uint64_t id, int fd) {
  return discard(owner->call<Unit>([id, handed = std::make_shared<HandedFd>(fd)](Owner& o, std::uint64_t) -> Step {
    auto& st = o.live_stream(id);
    // The first run hands the socket over and leaves -1, so later runs just wait for pump_done.
    if (handed->fd >= 0) attach_socket(st, *handed);
    if (st.pump_done) return Unit{};
    return std::nullopt;
  }));
}

}  // namespace

Task<void> ChannelStream::pump_socket(int fd) { return pump_job(owner_, id_, fd); }

namespace {

// One request on a channel with its reply: only one may wait on a channel at a time.
struct RequestResult {
  bool ok = false;
  std::string refusal;
};

std::function<std::optional<RequestResult>(Owner&, std::uint64_t)> request_step(std::uint64_t id,
                                                                                std::function<int(ssh_channel)> send) {
  return [id, send = std::move(send)](Owner& o, std::uint64_t job) -> std::optional<RequestResult> {
    auto& st = o.live_stream(id);
    // Another request is waiting for its reply on this channel, so this one waits; libssh tracks a
    // single pending request per channel.
    if (st.request_job != 0 && st.request_job != job) return std::nullopt;
    st.request_job = job;
    int rc = send(st.channel);
    if (rc == SSH_AGAIN) return std::nullopt;
    // Given up before the outcome is judged, so a refusal or an error does not block the next
    // request.
    st.request_job = 0;
    if (rc == SSH_OK) return RequestResult{true, {}};
    // A refusal; anything else is the connection failing.
    if (ssh_get_error_code(o.session()) != SSH_REQUEST_DENIED) throw o.libssh_error();
    return RequestResult{false, o.libssh_error().text()};
  };
}

Task<void> refusal_throws(Task<RequestResult> call) {
  auto result = co_await std::move(call);
  if (!result.ok) throw AppError::ssh(result.refusal);
}

// The server's refusal is dropped; a lost connection still throws.
Task<void> refusal_ignored(Task<RequestResult> call) { co_await std::move(call); }

Task<bool> accepted(Task<RequestResult> call) { co_return (co_await std::move(call)).ok; }

}  // namespace

Task<void> ChannelStream::request_exec(std::string command) {
  return refusal_throws(owner_->call<RequestResult>(
      request_step(id_, [command](ssh_channel c) { return ssh_channel_request_exec(c, command.c_str()); })));
}

Task<void> ChannelStream::request_subsystem(std::string name) {
  return refusal_throws(owner_->call<RequestResult>(
      request_step(id_, [name](ssh_channel c) { return ssh_channel_request_subsystem(c, name.c_str()); })));
}

Task<bool> ChannelStream::try_exec(std::string command) {
  return accepted(owner_->call<RequestResult>(
      request_step(id_, [command](ssh_channel c) { return ssh_channel_request_exec(c, command.c_str()); })));
}

Task<bool> ChannelStream::request_shell() {
  return accepted(
      owner_->call<RequestResult>(request_step(id_, [](ssh_channel c) { return ssh_channel_request_shell(c); })));
}

Task<void> ChannelStream::request_pty(std::string term, std::uint32_t cols, std::uint32_t rows) {
  // A server may refuse a terminal and still run the shell or command.
  return refusal_ignored(owner_->call<RequestResult>(request_step(id_, [term, cols, rows](ssh_channel c) {
    return ssh_channel_request_pty_size(c, term.c_str(), static_cast<int>(cols), static_cast<int>(rows));
  })));
}

Task<void> ChannelStream::change_pty_size(std::uint32_t cols, std::uint32_t rows) {
  return refusal_throws(owner_->call<RequestResult>(request_step(id_, [cols, rows](ssh_channel c) {
    return ssh_channel_change_pty_size(c, static_cast<int>(cols), static_cast<int>(rows));
  })));
}

Task<void> ChannelStream::deliver_to(std::function<void(std::span<const std::uint8_t>)> sink,
                                     std::function<bool(std::size_t)> may_take, bool batched) {
  return discard(owner_->call<Unit>(
      [id = id_, sink = std::move(sink), may_take = std::move(may_take), batched](Owner& o, std::uint64_t) -> Step {
        auto& st = o.live_stream(id);
        // Bytes that came before the sink go to it first, in the same step that installs it, so
        // none are lost or overtaken. may_take is not asked for these.
        for (auto& q : st.received) {
          if (!q.empty()) sink(q.front());
          q.consume(q.size());
        }
        st.sink = sink;
        st.sink_may_take = may_take;
        st.sink_batched = batched;
        return Unit{};
      }));
}

Task<void> ChannelStream::widen_window(std::uint32_t bytes) {
  return discard(owner_->call<Unit>([id = id_, bytes](Owner& o, std::uint64_t) -> Step {
    auto& st = o.live_stream(id);
    st.wide_window = bytes;
    st.since_widened = bytes;
    return Unit{};
  }));
}

Task<void> ChannelStream::wait_delivered() {
  return discard(owner_->call<Unit>([id = id_](Owner& o, std::uint64_t) -> Step {
    auto* st = o.stream(id);
    if (st == nullptr || st->dead) throw AppError::ssh("the channel is closed");
    // Bytes not yet given to the sink: still in libssh for either queue, or gathered in the batch.
    bool held = st->holding[0] || st->holding[1] || !st->sink_batch.empty();
    if ((st->remote_eof || st->remote_closed) && !held) return Unit{};
    return std::nullopt;
  }));
}

Task<ChannelEvents> ChannelStream::events() {
  return owner_->call<ChannelEvents>([id = id_](Owner& o, std::uint64_t) -> std::optional<ChannelEvents> {
    auto* st = o.stream(id);
    ChannelEvents ev;
    // A snapshot that does not wait. A stream that has been dropped altogether counts as closed
    // with no exit status.
    if (st == nullptr || st->dead) {
      ev.eof = ev.closed = true;
      if (st != nullptr) ev.exit_status = st->exit_status;
      return ev;
    }
    ev.eof = st->remote_eof;
    ev.closed = st->remote_closed;
    ev.exit_status = st->exit_status;
    return ev;
  });
}

Task<ChannelEvents> ChannelStream::wait_closed() {
  return closed_or_gone(
      owner_->call<ChannelEvents>([id = id_](Owner& o, std::uint64_t) -> std::optional<ChannelEvents> {
        auto* st = o.stream(id);
        // Bytes still held in libssh go out before the close is reported.
        if (st != nullptr && !st->dead &&
            (!st->remote_closed || st->holding[0] || st->holding[1] || !st->sink_batch.empty())) {
          return std::nullopt;
        }
        ChannelEvents ev;
        ev.eof = ev.closed = true;
        if (st != nullptr) ev.exit_status = st->exit_status;
        return ev;
      }));
}

}  // namespace spindlecrest::ssh
