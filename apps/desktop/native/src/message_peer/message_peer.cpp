/*
 * Moves control lines, media frames and new connections between threads through mutex-guarded
 * queues, each with a waker that tells the reader to look. A peer passes frames on to its inboxes
 * and remembers which kinds have started; a withdrawn grant, a close, an outbound overrun or a
 * dead socket then queues one empty item for each of those. A peer's mutex may be held while an
 * inbox's is taken, never the other way round.
 */
#include "voxt_message_peer/message_peer.hpp"

#include <atomic>
#include <utility>

namespace voxt::message_peer {

namespace {

// Atomic, so that peers created on different threads still get different numbers.
std::atomic<std::uint64_t> g_next_serial{1};

std::size_t capacity_of(MediaKind kind) {
  return kind == MediaKind::audio ? MediaInbox::kMaxAudioFrames : MediaInbox::kMaxVideoFrames;
}

}  // namespace

std::expected<std::shared_ptr<MediaInbox>, std::string> MediaInbox::create(MediaKind kind) {
  auto waker = net::Waker::create();
  if (!waker) {
    return std::unexpected(std::string("media inbox: eventfd failed"));
  }
  return std::shared_ptr<MediaInbox>(new MediaInbox(kind, std::move(*waker)));
}

void MediaInbox::offer(Item item) {
  {
    const std::scoped_lock lock(mutex_);
    // Only frames make room: an end marker is never dropped, so a stream always ends.
    if (!item.frame.empty()) {
      std::size_t frames = 0;
      for (const auto& queued : items_) {
        frames += queued.frame.empty() ? 0 : 1;
      }
      // Markers are not counted, so they can take the queue past the limit. Video, limit 2: with
      // [end, 2, 3] queued, frame 4 pushes out 2 and leaves [end, 3, 4].
      if (frames >= capacity_of(kind_)) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
          if (!it->frame.empty()) {
            items_.erase(it);
            ++dropped_;
            break;
          }
        }
      }
    }
    items_.push_back(std::move(item));
    // Woken under the lock, so that the handle is set exactly while wake_owed_ says so.
    if (!wake_owed_) {
      wake_owed_ = true;
      waker_.wake();
    }
  }
}

std::vector<MediaInbox::Item> MediaInbox::take() {
  const std::scoped_lock lock(mutex_);
  // The audio thread looks here after every frame of a TCP phone: nothing queued costs no
  // system call.
  if (!wake_owed_) {
    return {};
  }
  wake_owed_ = false;
  waker_.drain();
  std::vector<Item> taken(std::make_move_iterator(items_.begin()),
                          std::make_move_iterator(items_.end()));
  items_.clear();
  return taken;
}

std::uint64_t MediaInbox::dropped() const {
  const std::scoped_lock lock(mutex_);
  return dropped_;
}

std::expected<std::shared_ptr<MessagePeer>, std::string> MessagePeer::create(
    net::SocketAddress address, MediaInboxes media) {
  auto waker = net::Waker::create();
  if (!waker) {
    return std::unexpected(std::string("message peer: eventfd failed"));
  }
  return std::shared_ptr<MessagePeer>(
      new MessagePeer(address, std::move(media), std::move(*waker), g_next_serial++));
}

MessagePeer::MessagePeer(net::SocketAddress address, MediaInboxes media, net::Waker waker,
                         std::uint64_t serial)
    : address_(address), media_(std::move(media)), waker_(std::move(waker)), serial_(serial) {}

bool MessagePeer::deliver_text(std::string line) {
  {
    const std::scoped_lock lock(mutex_);
    if (closed_) {
      return true;  // nobody reads it any more; the close is already under way
    }
    // A line that lands exactly on the bound still fits; a refused one leaves the queue as it was.
    if (inbound_bytes_ + line.size() > kMaxPendingTextBytes) {
      return false;
    }
    inbound_bytes_ += line.size();
    inbound_.push_back(std::move(line));
  }
  // Woken after the line is queued: a reader that took it in between may find an empty queue on
  // the next wake, but no line is left without one.
  waker_.wake();
  return true;
}

bool MessagePeer::deliver_frame(MediaKind kind, std::vector<std::uint8_t> frame) {
  const auto& inbox = kind == MediaKind::audio ? media_.audio : media_.video;
  if (!inbox) {
    return false;
  }
  {
    const std::scoped_lock lock(mutex_);
    // An empty frame is stopped here because the inbox would take it for the end of the stream.
    if (!granted_ || closed_ || frame.empty()) {
      return true;
    }
    (kind == MediaKind::audio ? audio_started_ : video_started_) = true;
  }
  inbox->offer({.peer_serial = serial_, .address = address_, .frame = std::move(frame)});
  return true;
}

void MessagePeer::connection_closed(PeerEnd why) {
  {
    const std::scoped_lock lock(mutex_);
    if (closed_) {
      return;
    }
    closed_ = true;
    end_ = why;
    // Lines already delivered stay in inbound_ and can still be taken after the close.
    end_media_streams_locked();
  }
  waker_.wake();
}

void MessagePeer::set_outbound_notifier(std::function<void()> notify) {
  // Stored without the mutex, and read without it in send_text and close, so it has to be set
  // before other threads reach the peer.
  notify_ = std::move(notify);
}

MessagePeer::Outbound MessagePeer::take_outbound() {
  const std::scoped_lock lock(mutex_);
  Outbound out;
  out.lines.swap(outbound_);
  outbound_bytes_ = 0;
  // close_ is copied and not reset: later calls report it again, and send_text goes on refusing.
  out.close = close_;
  return out;
}

std::vector<std::string> MessagePeer::take_texts() {
  const std::scoped_lock lock(mutex_);
  // This drains the wake of a close too; after that, closed() and end() still tell of it.
  waker_.drain();
  std::vector<std::string> taken(std::make_move_iterator(inbound_.begin()),
                                 std::make_move_iterator(inbound_.end()));
  inbound_.clear();
  inbound_bytes_ = 0;
  return taken;
}

bool MessagePeer::closed() const {
  const std::scoped_lock lock(mutex_);
  return closed_;
}

std::optional<PeerEnd> MessagePeer::end() const {
  const std::scoped_lock lock(mutex_);
  return closed_ ? std::optional(end_) : std::nullopt;
}

bool MessagePeer::send_text(std::string line) {
  bool overrun = false;
  {
    const std::scoped_lock lock(mutex_);
    if (closed_ || close_) {
      return false;
    }
    // On an overrun the new line is lost, while those queued before it are still handed out
    // together with the policy close.
    if (outbound_bytes_ + line.size() > kMaxPendingOutboundBytes) {
      overrun = true;
      close_ = CloseCode::policy;
      end_media_streams_locked();
    } else {
      outbound_bytes_ += line.size();
      outbound_.push_back(std::move(line));
    }
  }
  // Called after the unlock, since a notifier that calls take_outbound at once would otherwise
  // block on this same mutex.
  if (notify_) {
    notify_();
  }
  return !overrun;
}

void MessagePeer::close(CloseCode code) {
  {
    const std::scoped_lock lock(mutex_);
    if (closed_ || close_) {
      return;
    }
    close_ = code;
    end_media_streams_locked();
  }
  if (notify_) {
    notify_();
  }
}

void MessagePeer::grant_media(bool granted) {
  const std::scoped_lock lock(mutex_);
  if (granted_ && !granted) {
    end_media_streams_locked();
  }
  // A grant that comes after a close, or after one was asked for, has no effect.
  granted_ = granted && !closed_ && !close_;
}

bool MessagePeer::media_granted() const {
  const std::scoped_lock lock(mutex_);
  return granted_;
}

// Call with mutex_ held. Clearing the flags keeps repeats silent: close() followed by
// connection_closed() queues one marker per started kind, and a kind that sent nothing gets none.
void MessagePeer::end_media_streams_locked() {
  granted_ = false;
  if (audio_started_ && media_.audio) {
    media_.audio->offer({.peer_serial = serial_, .address = address_, .frame = {}});
  }
  if (video_started_ && media_.video) {
    media_.video->offer({.peer_serial = serial_, .address = address_, .frame = {}});
  }
  audio_started_ = video_started_ = false;
}

bool PeerInbox::offer(std::shared_ptr<MessagePeer> peer) {
  {
    const std::scoped_lock lock(mutex_);
    if (waiting_.size() >= kMaxWaiting) {
      return false;
    }
    waiting_.push_back(std::move(peer));
  }
  waker_.wake();
  return true;
}

std::vector<std::shared_ptr<MessagePeer>> PeerInbox::take() {
  const std::scoped_lock lock(mutex_);
  // A peer offered once this lock is released brings its own wake, so draining here loses none.
  waker_.drain();
  return std::exchange(waiting_, {});
}

std::expected<std::shared_ptr<PeerInbox>, std::string> PeerInbox::create() {
  auto waker = net::Waker::create();
  if (!waker) {
    return std::unexpected(std::string("peer inbox: eventfd failed"));
  }
  return std::shared_ptr<PeerInbox>(new PeerInbox(std::move(*waker)));
}

}  // namespace voxt::message_peer
