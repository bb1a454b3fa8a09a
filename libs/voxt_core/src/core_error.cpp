/*
 * Turns errors and events into short English text by visiting their variants with one lambda per
 * alternative. An alternative added to either variant without a matching lambda stops the build,
 * so the texts cannot silently fall behind the types.
 */
#include "voxt_core/core_error.hpp"

#include <utility>

namespace voxt::core {

namespace {

// Merges the call operators of several lambdas into one object, so that std::visit selects the
// lambda by the type held.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without aggregate deduction (the clang fuzz build).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The ticks keep empty and padded values visible: an empty id shows as two ticks, " s1" with its
// space.
std::string backticked(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  out += text;
  out += '`';
  return out;
}

}  // namespace

// std::visit needs the same return type from each lambda, which is why literals and views are
// wrapped in std::string.
std::string CoreError::text() const {
  return std::visit(
      Overloaded{
          [](const CandidateNotFound& e) {
            return "candidate " + backticked(e.key) + " was not found";
          },
          [](const UnsupportedMethod& e) {
            return "candidate " + backticked(e.key) + " does not support method " +
                   backticked(protocol::display_name(e.method));
          },
          [](const InvalidTransition& e) {
            return "invalid state transition from " + backticked(protocol::display_name(e.state)) +
                   " to " + backticked(e.operation);
          },
          [](const MissingSessionId&) { return std::string("session id is not available"); },
          [](const SessionMismatch& e) {
            return "message belongs to session " + backticked(e.incoming) + ", expected " +
                   backticked(e.current);
          },
          [](const Discovery& e) { return std::string(e.error.text()); },
      },
      kind);
}

// Unlike the error texts, keys and ids appear here without ticks.
std::string CoreEvent::describe() const {
  return std::visit(
      Overloaded{
          [](const StateChanged& e) {
            return "StateChanged(" + std::string(protocol::display_name(e.previous)) + " -> " +
                   std::string(protocol::display_name(e.current)) + ")";
          },
          [](const CandidateSelected& e) { return "CandidateSelected(" + e.key + ")"; },
          [](const SessionEstablished& e) { return "SessionEstablished(" + e.session_id + ")"; },
          [](const MuteUpdated& e) {
            return std::string(e.muted ? "MuteUpdated(true)" : "MuteUpdated(false)");
          },
          [](const Disconnected&) { return std::string("Disconnected"); },
          [](const Failed&) { return std::string("Failed"); },
      },
      kind);
}

}  // namespace voxt::core
