// What the connection manager reports: the failure of an operation (with a fixed English
// display text for logs and the user interface) and the change a successful one made.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "voxt_discovery/registry.hpp"
#include "voxt_protocol/types.hpp"

namespace voxt::core {

struct CoreError {
  struct CandidateNotFound {
    std::string key;
    bool operator==(const CandidateNotFound&) const = default;
  };
  struct UnsupportedMethod {
    std::string key;
    protocol::ConnectionMethod method = protocol::ConnectionMethod::AutoDiscovery;
    bool operator==(const UnsupportedMethod&) const = default;
  };
  // `operation` is the refused operation's name, e.g. "set_muted".
  struct InvalidTransition {
    protocol::SessionState state = protocol::SessionState::Idle;
    std::string operation;
    bool operator==(const InvalidTransition&) const = default;
  };
  struct MissingSessionId {
    bool operator==(const MissingSessionId&) const = default;
  };
  struct SessionMismatch {
    std::string incoming;
    std::string current;
    bool operator==(const SessionMismatch&) const = default;
  };
  struct Discovery {
    discovery::DiscoveryError error;
    bool operator==(const Discovery&) const = default;
  };
  using Kind = std::variant<CandidateNotFound, UnsupportedMethod, InvalidTransition,
                            MissingSessionId, SessionMismatch, Discovery>;

  Kind kind;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  // Display text, e.g. "candidate `k` was not found".
  std::string text() const;
  bool operator==(const CoreError&) const = default;
};

inline std::string to_string(const CoreError& error) {
  return error.text();
}

struct CoreEvent {
  struct StateChanged {
    protocol::SessionState previous = protocol::SessionState::Idle;
    protocol::SessionState current = protocol::SessionState::Idle;
    bool operator==(const StateChanged&) const = default;
  };
  struct CandidateSelected {
    std::string key;
    bool operator==(const CandidateSelected&) const = default;
  };
  struct SessionEstablished {
    std::string session_id;
    bool operator==(const SessionEstablished&) const = default;
  };
  struct MuteUpdated {
    bool muted = false;
    bool operator==(const MuteUpdated&) const = default;
  };
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  struct Failed {
    bool operator==(const Failed&) const = default;
  };
  using Kind = std::variant<StateChanged, CandidateSelected, SessionEstablished, MuteUpdated,
                            Disconnected, Failed>;

  Kind kind;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  // Short description for log lines, e.g. "StateChanged(Idle -> Discovering)".
  std::string describe() const;
  bool operator==(const CoreEvent&) const = default;
};

}  // namespace voxt::core
