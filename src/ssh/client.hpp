// SSH-2 client connections over libssh.
//
// A Client is one connection (one hop). Its libssh session lives on a thread of its own, the
// owner, which runs the session non-blocking over its socket, a job queue and the pumps of the
// tunnels opened through it; nothing else touches the session or its channels. Every call below
// is a job handed to the owner and awaited from the runtime; a job whose libssh call says "again"
// is re-run whenever the owner wakes.
//
// Channels are ChannelStreams: bounded receive and send queues per channel. A full receive queue
// stops taking that channel's data from libssh, which closes the channel's window towards the
// server, so a slow reader slows the sender and nothing grows without bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "core/secret.hpp"

namespace spindlecrest::ssh {

// The receive window libssh keeps a channel at: it grants the server this much again whenever what
// it holds and grants falls below half of it, or a read finds the window below half. So a channel's
// data can be this far ahead of what its reader has taken.
inline constexpr std::uint32_t kChannelWindow = 1280000;

class Owner;
class ChannelStream;
class SendQueue;
// The owner-thread state of a socket served by Client::serve_direct_tcpip.
struct DirectTcpipListener;

struct ClientConfig {
  // Offer the host-certificate forms of the host-key algorithms first.
  bool host_certificates = false;
  // Silence after which a keepalive is sent; after `keepalive_max` unanswered ones the
  // connection ends.
  std::chrono::milliseconds keepalive_interval{30000};
  int keepalive_max = 3;
};

// The host-key algorithms offered, in order.
std::string host_key_algorithms(bool host_certificates);

// The key the server presented during key exchange: its algorithm name and blob.
struct ServerKey {
  std::string type;
  std::vector<std::uint8_t> blob;
};

// A decoded private key.
class PrivateKey {
 public:
  explicit PrivateKey(void* key) : key_(key) {}
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  void* handle() const { return key_; }
  bool is_rsa() const;

 private:
  void* key_;
};

// Decodes a private key's text (never asks anyone for a passphrase); blocking, so callers run it on
// the blocking pool. Throws AppError Ssh with the decoder's text.
std::shared_ptr<PrivateKey> decode_private_key(const SecretString& text, const std::optional<SecretString>& passphrase);

// Authentication method bits, in wire-name order.
enum AuthMethod : int {
  kMethodNone = 1 << 0,
  kMethodPassword = 1 << 1,
  kMethodPublicKey = 1 << 2,
  kMethodHostBased = 1 << 3,
  kMethodKbdInt = 1 << 4,
  kMethodGssapi = 1 << 5,
};
// "publickey,password" for the bits set.
std::string method_names(int methods);

struct AuthReply {
  enum Status { Success, Denied, Partial, Info } status = Denied;
  // The methods the server says can continue, after a refusal.
  int methods = 0;
};

// One keyboard-interactive information request.
struct KbdIntRequest {
  std::string name;
  std::string instruction;
  struct Prompt {
    std::string text;
    bool echo = false;
  };
  std::vector<Prompt> prompts;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A client over a connected socket (its ownership passes to the client); the owner starts at
  // once. `host` and `port` are what the session names the server by.
  static std::shared_ptr<Client> start(int fd, std::string host, std::uint16_t port, ClientConfig config);

  // Version exchange and key exchange. Throws AppError Ssh with libssh's text.
  Task<void> handshake();
  Task<ServerKey> server_key();
  // The pre-authentication banner the server sent, if any.
  Task<std::optional<std::string>> issue_banner();

  Task<AuthReply> auth_none(std::string user);
  Task<AuthReply> auth_password(std::string user, SecretString password);
  Task<AuthReply> auth_key(std::string user, std::shared_ptr<PrivateKey> key);
  // Walks the identities of the agent at SSH_AUTH_SOCK.
  Task<AuthReply> auth_agent(std::string user);
  // Starts keyboard-interactive authentication; Info comes with the request to answer.
  Task<std::pair<AuthReply, KbdIntRequest>> kbdint_start(std::string user);
  Task<std::pair<AuthReply, KbdIntRequest>> kbdint_answer(std::string user, std::vector<SecretString> answers);

  Task<std::shared_ptr<ChannelStream>> open_session();
  Task<std::shared_ptr<ChannelStream>> open_direct_tcpip(std::string host, std::uint16_t port, std::string originator,
                                                         std::uint16_t originator_port);
  // Serves a listening socket (its descriptor passes to the owner) on the owner thread: each
  // connection is accepted there, with no-delay set, and carried to host:port over a direct-tcpip
  // channel, copied both ways as pump_socket copies from the channel's opening. `failed` gets
  // libssh's text, on the runtime, for each channel that does not open. Throws the connection's
  // reason when it has ended; the socket is closed then.
  Task<std::shared_ptr<DirectTcpipListener>> serve_direct_tcpip(int listen_fd, std::string host, std::uint16_t port,
                                                                std::function<void(std::string)> failed);
  // Closes the listening socket and every connection it accepted, each channel closed once its
  // queued bytes have gone (one still opening when it opens). Never fails.
  Task<void> stop_serving(std::shared_ptr<DirectTcpipListener> listener);
  // A direct-tcpip channel pumped to one end of a socketpair; returns the other end, for the
  // next hop's client.
  Task<int> open_tunnel(std::string host, std::uint16_t port);

  // Remote listens ("tcpip-forward"): the port bound, and the cancel.
  Task<int> listen_forward(std::string address, int port);
  Task<void> cancel_forward(std::string address, int port);
  // Receives every forwarded-tcpip channel the server opens, with the port it was connected to,
  // on the runtime. Without one such channels are not accepted.
  using ForwardedHandler = std::function<void(std::shared_ptr<ChannelStream>, int port)>;
  void set_forwarded_handler(ForwardedHandler handler);
  // Sends a keepalive now, without waiting for its reply.
  Task<void> keepalive();

  // Sends the disconnect message and ends the connection; never fails.
  Task<void> disconnect();
  // Ends the connection without a word; pending calls fail.
  void close();
  // Resolves when the connection has ended, with libssh's reason (empty after disconnect or close).
  Task<std::string> wait_closed();
  // The reason once the connection has failed; none while it lasts or after disconnect or close.
  std::optional<std::string> failure() const;

  std::shared_ptr<Owner> owner() const { return owner_; }

 private:
  explicit Client(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

// What a channel reports besides data.
struct ChannelEvents {
  bool eof = false;
  bool closed = false;
  std::optional<std::uint32_t> exit_status;
  // The connection ended before the server closed the channel: why.
  std::optional<std::string> lost;
};

// One channel of a Client. Calls are jobs on the client's owner, except a write that finds room in
// the send queue; once the channel or its connection is closed, pending and later calls fail with
// "the channel is closed". One writer at a time.
class ChannelStream {
 public:
  ChannelStream(std::shared_ptr<Owner> owner, std::uint64_t id, std::shared_ptr<SendQueue> to_send)
      : owner_(std::move(owner)), id_(id), to_send_(std::move(to_send)) {}
  ~ChannelStream();
  ChannelStream(const ChannelStream&) = delete;
  ChannelStream& operator=(const ChannelStream&) = delete;

  // Up to `max` bytes of one stream (0 data, 1 stderr); empty at its end.
  Task<std::vector<std::uint8_t>> read_some(std::size_t max = 65536, int stream = 0);
  // Completes once every byte is in the channel's send queue (1 MiB at most): at once while it
  // has room, else when the owner has sent enough.
  Task<void> write(std::vector<std::uint8_t> bytes);
  // Appends what fits in the send queue now and says how much; never waits.
  std::size_t write_now(std::span<const std::uint8_t> bytes);
  // Bounds the send queue at `bytes` instead of 1 MiB, for a user that bounds what it writes itself.
  void set_send_cap(std::size_t bytes);
  Task<void> send_eof();
  Task<void> close();

  // Copies between the channel and a connected socket on the owner thread, both ways at once,
  // until both directions have ended or either failed; the socket (whose descriptor passes to
  // the channel) is closed then, and the channel closed. The socket's end of data sends the
  // channel's EOF; the channel's EOF shuts the socket's sending half. close() ends it early.
  // Throws AppError Ssh "the channel is closed" (or the connection's reason) when the channel or
  // the connection ends first; the socket is closed then too. No reads or writes meanwhile.
  Task<void> pump_socket(int fd);

  // Requests with a reply; a refusal throws AppError Ssh with libssh's text.
  Task<void> request_exec(std::string command);
  Task<void> request_subsystem(std::string name);
  // False when the server refused the shell.
  Task<bool> request_shell();
  // False when the server refused the command; a connection that fails throws its reason.
  Task<bool> try_exec(std::string command);
  // The PTY request; its reply is collected and a refusal ignored.
  Task<void> request_pty(std::string term, std::uint32_t cols, std::uint32_t rows);
  Task<void> change_pty_size(std::uint32_t cols, std::uint32_t rows);

  // From now on the channel's data (both streams, in arrival order) goes to `sink` on the owner
  // thread. While `may_take(held)` says no (`held`: bytes taken and not yet handed to the sink)
  // the owner takes no more of it from libssh, so the channel's window closes; it asks again at
  // each turn. Without one the sink takes everything. Data already queued goes first. Batched, the
  // data of one owner turn comes in one call; else each packet's data as it is read.
  Task<void> deliver_to(std::function<void(std::span<const std::uint8_t>)> sink,
                        std::function<bool(std::size_t held)> may_take, bool batched = true);

  // After deliver_to with a sink that bounds nothing: keeps the channel's receive window at `bytes`.
  Task<void> widen_window(std::uint32_t bytes);
  // After deliver_to: resolves once the server has sent EOF or closed the channel and everything
  // before that has reached the sink; throws "the channel is closed" (or the connection's reason)
  // when the channel or the connection ends first.
  Task<void> wait_delivered();

  // EOF, close and exit status seen so far.
  Task<ChannelEvents> events();
  // Resolves once the server has closed the channel (or the connection has gone, with `lost` set),
  // after every byte before the close has been delivered.
  Task<ChannelEvents> wait_closed();

  std::uint64_t id() const { return id_; }
  const std::shared_ptr<Owner>& owner() const { return owner_; }

 private:
  std::shared_ptr<Owner> owner_;
  std::uint64_t id_;
  std::shared_ptr<SendQueue> to_send_;
};

}  // namespace spindlecrest::ssh
