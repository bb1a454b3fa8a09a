// The HTTP library's server with the browser mode's bounds: a fixed number of connection places
// (see ConnectionSlots), one worker per place so that a connection waiting for its request never
// delays another's, a deadline for the request headers counted from the connection's start (not
// per read: a peer trickling one byte a second is cut off all the same), and deadlines for the
// rest of a request. The library still parses the requests and routes them.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>

#include "voxt_logging/rate_limit.hpp"
#include "voxt_shell/connection_slots.hpp"
#include "voxt_shell/http_bridge.hpp"

namespace voxt::shell {

class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(BridgeLimits limits);

  // The library listens with a backlog of 5: connections a stranger leaves in it would make a
  // page's connection wait for a retransmitted SYN. Call after binding.
  void widen_backlog();

  // The shared state of the accepting thread (admission) and the workers (each connection).
  struct Gate {
    explicit Gate(std::size_t places) : slots(places) {}
    // Closes the connection's socket for reading and writing so that its worker lets go; the
    // worker closes it. Called with `mutex` held: a socket is unregistered before it is closed,
    // so this never reaches a number reused by a newer socket.
    void shut_locked(ConnectionSlots::Id id);
    void note_refused(bool evicted);

    std::mutex mutex;
    ConnectionSlots slots;                          // guarded by mutex
    std::map<ConnectionSlots::Id, int> sockets;     // guarded by mutex: connections being served
    ConnectionSlots::Id next_id = 1;                // guarded by mutex
    bool stopping = false;                          // guarded by mutex
    logging::LogRateLimiter refusal_lines{10'000};  // guarded by mutex
    std::uint64_t refused = 0;                      // guarded by mutex: since the last line
    std::uint64_t evicted = 0;                      // guarded by mutex: since the last line
  };

 private:
  bool process_and_close_socket(int sock) override;
  void serve_connection(ConnectionSlots::Id id, int sock);

  const BridgeLimits limits_;
  Gate gate_;
};

}  // namespace voxt::shell
