#include "voxt_shell/connection_slots.hpp"

#include <algorithm>

namespace voxt::shell {

ConnectionSlots::Place* ConnectionSlots::find(Id id) {
  const auto it = std::ranges::find(held_, id, &Place::id);
  return it == held_.end() ? nullptr : &*it;
}

ConnectionSlots::Admission ConnectionSlots::admit(Id id) {
  Admission admission;
  if (held_.size() >= capacity_) {
    // Waiting for a request costs the peer nothing, so the longest wait gives way: a stranger
    // holding places open cannot keep out a page that sends its request at once.
    auto oldest = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->stage == Stage::waiting &&
          (oldest == held_.end() || it->waiting_since < oldest->waiting_since)) {
        oldest = it;
      }
    }
    if (oldest == held_.end())
      return admission;
    admission.evicted = oldest->id;
    held_.erase(oldest);
  }
  held_.push_back({id, Stage::queued, 0});
  admission.admitted = true;
  return admission;
}

bool ConnectionSlots::waiting(Id id) {
  Place* place = find(id);
  if (place == nullptr)
    return false;
  place->stage = Stage::waiting;
  place->waiting_since = ++sequence_;
  return true;
}

bool ConnectionSlots::serving(Id id) {
  Place* place = find(id);
  if (place == nullptr)
    return false;
  place->stage = Stage::serving;
  return true;
}

void ConnectionSlots::closed(Id id) {
  std::erase_if(held_, [id](const Place& place) { return place.id == id; });
}

}  // namespace voxt::shell
