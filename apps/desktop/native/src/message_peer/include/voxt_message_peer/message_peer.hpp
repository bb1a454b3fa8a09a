// A phone connected by messages rather than by our own TCP ports: the browser phone, whose
// page speaks one WebSocket carrying control lines as text messages and media frames as binary
// messages. The web server's I/O thread reads and writes the socket; the control, audio and
// video runtimes see the connection only through these objects, which hand data across threads
// with a bounded queue and an eventfd each, so every runtime keeps waiting in poll() as before.
//
//   server I/O thread                         runtimes
//   ─────────────────                         ────────
//   PeerInbox::offer(peer)  ───────────────►  control: PeerInbox::take()  (a new connection)
//   peer.deliver_text(line) ───────────────►  control: peer.take_texts()
//   peer.take_outbound()    ◄───────────────  control: peer.send_text(line), peer.close(code)
//   peer.deliver_frame(...) ──(if granted)──► audio/video: MediaInbox::take()
//   peer.connection_closed() ──────────────►  control sees closed(); media inboxes get an end
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "voxt_net/address.hpp"
#include "voxt_net/readiness.hpp"

namespace voxt::message_peer {

// WebSocket close codes the server uses (RFC 6455, 7.4.1).
enum class CloseCode : std::uint16_t {
  normal = 1000,
  going_away = 1001,
  unsupported = 1003,  // a binary message that is no media frame, or a kind not taken here
  invalid_payload = 1007,
  policy = 1008,  // a frame whose header disagrees with the message, a queue overrun, refused
  too_big = 1009,
};

enum class MediaKind { audio, video };

// How a connection ended, as the server saw it.
enum class PeerEnd {
  left,         // the phone closed it, or its socket ended (a closed tab, a page gone)
  went_silent,  // nothing at all came from it for the server's silence limit
  refused,      // the server closed it: the phone broke a rule, or its replies piled up
};

// Frames of one kind from the granted message peer, for the runtime of that kind. An item with
// no bytes marks the end of that peer's stream (it closed, or its grant ended). Bounded: when
// the runtime falls behind the oldest frames go (audio: kMaxAudioFrames, about 0.5 s; video:
// the newest frame only matters). Thread-safe.
class MediaInbox {
 public:
  struct Item {
    std::uint64_t peer_serial = 0;    // which connection; a new serial is a new stream
    net::SocketAddress address;       // the phone's real address and port, for the logs
    std::vector<std::uint8_t> frame;  // one whole frame, header included; empty: stream end
  };

  static constexpr std::size_t kMaxAudioFrames = 50;
  static constexpr std::size_t kMaxVideoFrames = 2;

  static std::expected<std::shared_ptr<MediaInbox>, std::string> create(MediaKind kind);

  // Server side (through MessagePeer). Never waits.
  void offer(Item item);
  // Runtime side: everything queued, in order; drains the wake handle.
  std::vector<Item> take();
  // Readable while items wait.
  int wait_handle() const { return waker_.handle(); }
  // Frames dropped because the runtime fell behind, since the start.
  std::uint64_t dropped() const;
  MediaKind kind() const { return kind_; }

 private:
  MediaInbox(MediaKind kind, net::Waker waker) : kind_(kind), waker_(std::move(waker)) {}

  MediaKind kind_;
  net::Waker waker_;
  mutable std::mutex mutex_;
  std::deque<Item> items_;     // guarded by mutex_
  bool wake_owed_ = false;     // guarded by mutex_: the wake handle is set
  std::uint64_t dropped_ = 0;  // guarded by mutex_
};

// One connected browser phone. Created by the server for each WebSocket that completed its
// handshake, offered to the control runtime through the PeerInbox; shared by the server's I/O
// thread and the thread that drives the control runtime (the session service). Thread-safe.
class MessagePeer {
 public:
  // Inbound control lines the runtime has not taken yet, at most this many bytes: a peer that
  // sends faster than the runtime reads is closed (policy), not buffered without end.
  static constexpr std::size_t kMaxPendingTextBytes = 256 * 1024;
  // Outbound lines the server has not written yet, at most this many bytes: a phone that does
  // not read is closed rather than held in memory.
  static constexpr std::size_t kMaxPendingOutboundBytes = 256 * 1024;

  struct MediaInboxes {
    std::shared_ptr<MediaInbox> audio;  // may be null: audio frames are then refused
    std::shared_ptr<MediaInbox> video;  // may be null: video frames are then refused
  };

  static std::expected<std::shared_ptr<MessagePeer>, std::string> create(net::SocketAddress address,
                                                                         MediaInboxes media);

  const net::SocketAddress& address() const { return address_; }
  // A number no other peer of this process has: tells one connection's stream from the next.
  std::uint64_t serial() const { return serial_; }

  // ---- server side (the I/O thread) ----

  // One text message, a control line without its line end. False when the pending lines
  // would pass kMaxPendingTextBytes: the server then closes the connection (policy).
  bool deliver_text(std::string line);
  // One binary message already checked to be exactly one frame of `kind`. Passed on to the
  // inbox of that kind while media are granted; dropped (true) otherwise. False when no inbox
  // takes `kind`: the server closes with `unsupported`.
  bool deliver_frame(MediaKind kind, std::vector<std::uint8_t> frame);
  // The socket is gone (either side closed it, or it failed), for the reason `why`.
  // Idempotent: the first reason stays.
  void connection_closed(PeerEnd why = PeerEnd::left);
  // Called (from any thread) when outbound lines or a close request are waiting: the server
  // posts a write to its I/O thread. Set once, before the peer is offered.
  void set_outbound_notifier(std::function<void()> notify);
  // The lines to write, in order, and then the close to send, if one was asked for.
  struct Outbound {
    std::vector<std::string> lines;
    std::optional<CloseCode> close;
  };
  Outbound take_outbound();

  // ---- runtime side (the control runtime's owner) ----

  // Readable while lines wait or once the connection closed.
  int wait_handle() const { return waker_.handle(); }
  // The lines that arrived, in order; drains the wake handle.
  std::vector<std::string> take_texts();
  bool closed() const;
  // Why it closed; nullopt while it is open.
  std::optional<PeerEnd> end() const;
  // Queues one line for the server to write. False when the connection is closed or the
  // outbound queue is over its bound (the peer is then closed with `policy`).
  bool send_text(std::string line);
  // Asks the server to close with `code` after the queued lines; media stop at once.
  void close(CloseCode code);
  // While granted, media frames reach the inboxes; ending a grant ends the streams there.
  void grant_media(bool granted);
  bool media_granted() const;

 private:
  MessagePeer(net::SocketAddress address, MediaInboxes media, net::Waker waker,
              std::uint64_t serial);
  void end_media_streams_locked();

  const net::SocketAddress address_;
  const MediaInboxes media_;
  const net::Waker waker_;
  const std::uint64_t serial_;

  mutable std::mutex mutex_;
  std::deque<std::string> inbound_;    // guarded by mutex_
  std::size_t inbound_bytes_ = 0;      // guarded by mutex_
  std::vector<std::string> outbound_;  // guarded by mutex_
  std::size_t outbound_bytes_ = 0;     // guarded by mutex_
  std::optional<CloseCode> close_;     // guarded by mutex_
  bool closed_ = false;                // guarded by mutex_
  PeerEnd end_ = PeerEnd::left;        // guarded by mutex_; meaningful once closed_
  bool granted_ = false;               // guarded by mutex_
  bool audio_started_ = false;         // guarded by mutex_: an end is owed to the inbox
  bool video_started_ = false;         // guarded by mutex_
  std::function<void()> notify_;       // set once before the peer is shared
};

// New message peers on their way from the server to the control runtime. Thread-safe.
class PeerInbox {
 public:
  // Connections not yet taken by the control runtime; more are closed by the server at once.
  static constexpr std::size_t kMaxWaiting = 32;

  static std::expected<std::shared_ptr<PeerInbox>, std::string> create();

  // False when kMaxWaiting wait already: the caller closes the connection.
  bool offer(std::shared_ptr<MessagePeer> peer);
  std::vector<std::shared_ptr<MessagePeer>> take();
  int wait_handle() const { return waker_.handle(); }

 private:
  explicit PeerInbox(net::Waker waker) : waker_(std::move(waker)) {}

  net::Waker waker_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<MessagePeer>> waiting_;  // guarded by mutex_
};

}  // namespace voxt::message_peer
