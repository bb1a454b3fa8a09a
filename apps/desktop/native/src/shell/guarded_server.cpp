#include "guarded_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <string_view>
#include <thread>
#include <vector>

#include "voxt_logging/logging.hpp"
#include "voxt_net/clock.hpp"

namespace voxt::shell {
namespace {

using Clock = std::chrono::steady_clock;
using Id = ConnectionSlots::Id;

// Headers beyond this are refused by the library anyway; waiting for more would only let a peer
// hold the place longer.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr int kMaxRequestsPerConnection = 100;
constexpr std::chrono::milliseconds kWriteTimeout{5000};

// The library hands the accepting thread's work to the task queue as an opaque call of
// `process_and_close_socket(sock)`; these tell that call which connection it is (set by the
// worker) or that it had no place (set by the accepting thread, which then runs it at once).
thread_local Id t_connection = 0;
thread_local bool t_refused = false;

int ms_until(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool wait_for(int sock, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{sock, events, 0};
    const int ready = ::poll(&entry, 1, ms_until(deadline));
    if (ready > 0)
      return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
    if (ready == 0 || errno != EINTR)
      return false;
  }
}

bool has_header_end(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos ||
         bytes.find("\n\n") != std::string_view::npos;
}

// A connection's socket as the library's stream: the request headers are read here first (so
// their deadline holds however the peer spaces its bytes), then replayed to the library's
// parser; what follows is read from the socket under the request's deadline.
class GatedStream final : public httplib::Stream {
 public:
  explicit GatedStream(int sock) : sock_(sock) {}

  // Reads until the buffered bytes hold a whole header block. No byte by `first_byte_by`, or
  // no whole block within `budget` of the first byte (or by `first_byte_by`, whichever comes
  // first), ends the connection.
  bool await_headers(Clock::time_point first_byte_by, std::chrono::milliseconds budget) {
    Clock::time_point deadline =
        buffered() > 0 ? std::min(first_byte_by, Clock::now() + budget) : first_byte_by;
    for (;;) {
      if (has_header_end(pending()))
        return true;
      if (buffered() >= kMaxHeaderBytes || !wait_for(sock_, POLLIN, deadline))
        return false;
      const bool was_empty = buffered() == 0;
      char chunk[4096];
      const auto room = std::min(sizeof chunk, kMaxHeaderBytes - buffered());
      const ssize_t got = ::recv(sock_, chunk, room, 0);
      if (got <= 0)
        return false;
      compact();
      buffer_.append(chunk, static_cast<std::size_t>(got));
      if (was_empty)
        deadline = std::min(deadline, Clock::now() + budget);
    }
  }
  void set_read_deadline(Clock::time_point deadline) { read_deadline_ = deadline; }

  bool is_readable() const override {
    return buffered() > 0 || wait_for(sock_, POLLIN, read_deadline_);
  }
  bool is_writable() const override {
    return wait_for(sock_, POLLOUT, Clock::now() + kWriteTimeout);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (buffered() > 0) {
      const std::size_t n = std::min(size, buffered());
      std::copy_n(buffer_.data() + consumed_, n, ptr);
      consumed_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable())
      return -1;
    return ::recv(sock_, ptr, size, 0);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable())
      return -1;
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  std::size_t buffered() const { return buffer_.size() - consumed_; }
  std::string_view pending() const { return std::string_view(buffer_).substr(consumed_); }
  void compact() {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  void address_of(int (*name_of)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (name_of(sock_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      port = ntohs(v6.sin6_port);
    }
    ip = text;
  }

  const int sock_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  Clock::time_point read_deadline_ = Clock::now();
};

// One worker per place: a connection waiting for its request holds a worker, never the queue.
// The queue holds admitted connections only, so it never grows past the number of places.
class PlacePool final : public httplib::TaskQueue {
 public:
  PlacePool(GuardedServer::Gate& gate, std::size_t workers) : gate_(gate) {
    for (std::size_t i = 0; i < workers; ++i)
      workers_.emplace_back([this] { work(); });
  }

  void enqueue(std::function<void()> call) override {
    Id id = 0;
    ConnectionSlots::Admission admission;
    {
      std::lock_guard lock(gate_.mutex);
      if (!gate_.stopping) {
        id = gate_.next_id++;
        admission = gate_.slots.admit(id);
        if (admission.evicted)
          gate_.shut_locked(*admission.evicted);
      }
    }
    if (!admission.admitted) {
      // The call closes the socket at once (see t_refused) instead of serving it.
      t_refused = true;
      call();
      t_refused = false;
      gate_.note_refused(false);
      return;
    }
    if (admission.evicted)
      gate_.note_refused(true);
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({id, std::move(call)});
    }
    wake_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(gate_.mutex);
      gate_.stopping = true;
      for (const auto& [id, sock] : gate_.sockets)
        ::shutdown(sock, SHUT_RDWR);
    }
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_)
      worker.join();
  }

 private:
  struct Job {
    Id id;
    std::function<void()> call;
  };

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty())
          return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      t_connection = job.id;
      job.call();
      t_connection = 0;
    }
  }

  GuardedServer::Gate& gate_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;   // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace

void GuardedServer::Gate::shut_locked(Id id) {
  if (const auto it = sockets.find(id); it != sockets.end())
    ::shutdown(it->second, SHUT_RDWR);
}

void GuardedServer::Gate::note_refused(bool was_evicted) {
  std::lock_guard lock(mutex);
  ++(was_evicted ? evicted : refused);
  const std::uint64_t now = net::monotonic_ms();
  // Counted events are in refused/evicted already; the limiter only paces the lines.
  (void)refusal_lines.take_suppressed(now);
  if (!refusal_lines.admit(now))
    return;
  logging::logger("browser_bridge")
      ->warn("all {} connection places taken: closed {} new connection(s) and {} waiting one(s)",
             slots.capacity(), refused, evicted);
  refused = 0;
  evicted = 0;
}

GuardedServer::GuardedServer(BridgeLimits limits) : limits_(limits), gate_(limits.connections) {
  new_task_queue = [this] { return new PlacePool(gate_, limits_.connections); };
}

void GuardedServer::widen_backlog() {
  ::listen(svr_sock_, SOMAXCONN);
}

bool GuardedServer::process_and_close_socket(int sock) {
  const Id id = t_connection;
  bool started = false;
  if (!t_refused && id != 0) {
    std::lock_guard lock(gate_.mutex);
    // A connection that lost its place while queued, or a server stopping, is not served.
    started = !gate_.stopping && gate_.slots.waiting(id);
    if (started)
      gate_.sockets.emplace(id, sock);
  }
  if (started) {
    serve_connection(id, sock);
    std::lock_guard lock(gate_.mutex);
    gate_.sockets.erase(id);
    gate_.slots.closed(id);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return started;
}

void GuardedServer::serve_connection(Id id, int sock) {
  GatedStream stream(sock);
  auto first_byte_by = Clock::now() + limits_.headers;
  for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
    if (served > 0) {
      std::lock_guard lock(gate_.mutex);
      if (gate_.stopping || !gate_.slots.waiting(id))
        return;
      first_byte_by = Clock::now() + limits_.idle;
    }
    if (!stream.await_headers(first_byte_by, limits_.headers))
      return;
    {
      std::lock_guard lock(gate_.mutex);
      if (gate_.stopping || !gate_.slots.serving(id))
        return;
    }
    stream.set_read_deadline(Clock::now() + limits_.request);
    bool closed = false;
    const bool last = served + 1 == kMaxRequestsPerConnection;
    if (!process_request(stream, last, closed, nullptr) || closed)
      return;
  }
}

}  // namespace voxt::shell
