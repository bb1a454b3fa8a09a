// Who holds the browser mode's connection places. Any process on this machine, or a page from
// any site in a browser here, can open connections to the bridge: the places are few and fixed,
// and a connection that has sent nothing useful yet is the first to give its place up. Pure
// bookkeeping: the server decides when a connection waits, is served or is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace voxt::shell {

class ConnectionSlots {
 public:
  using Id = std::uint64_t;

  explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}

  struct Admission {
    bool admitted = false;
    // The connection that gave its place up for this one: it must be closed.
    std::optional<Id> evicted;
  };
  // A new connection takes a free place; with none free, the place of the connection that has
  // waited longest for its next request; with every place serving a request, none.
  Admission admit(Id id);
  // The connection waits for a request's headers (first or next): it may lose its place now.
  // False when it no longer holds one.
  bool waiting(Id id);
  // A request's headers are complete: the connection keeps its place until it closes. False
  // when it no longer holds one.
  bool serving(Id id);
  // The connection closed (or never started); a connection already evicted is ignored.
  void closed(Id id);

  std::size_t open() const { return held_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  enum class Stage { queued, waiting, serving };
  struct Place {
    Id id;
    Stage stage;
    std::uint64_t waiting_since;  // a sequence number: smaller waited longer
  };
  Place* find(Id id);

  std::size_t capacity_;
  std::vector<Place> held_;
  std::uint64_t sequence_ = 0;
};

}  // namespace voxt::shell
