/*
 * Runs libpulse requests synchronously by turning a mainloop on the calling thread. Connecting and
 * finishing an operation share one waiting loop, which ends on a condition or at a deadline.
 * Callbacks of a request run inside that loop, so their results are ready when the wait returns.
 */
#include "voxt_audio_output/pulse_client.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>

#include "voxt_audio_output/audio_output.hpp"

namespace voxt::audio_output {

std::string server_error(pa_context* context, std::string_view what) {
  const int code = context != nullptr ? pa_context_errno(context) : PA_ERR_UNKNOWN;
  return std::string(what) + ": " + pa_strerror(code);
}

std::expected<std::unique_ptr<PulseClient>, std::string> PulseClient::connect() {
  auto client = std::unique_ptr<PulseClient>(new PulseClient());
  client->loop_ = pa_mainloop_new();
  if (client->loop_ == nullptr) {
    return std::unexpected("audio server connection failed: out of memory");
  }
  client->context_ = pa_context_new(pa_mainloop_get_api(client->loop_), kPulseClientName);
  if (client->context_ == nullptr) {
    return std::unexpected("audio server connection failed: out of memory");
  }
  // An early return from here on destroys the half-built client, whose destructor releases
  // whatever was already made.
  if (pa_context_connect(client->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(server_error(client->context_, "audio server connection failed"));
  }
  pa_context* context = client->context_;
  // A failed state ends the wait too, so a refused connection is reported at once with libpulse's
  // own text, not as a time-out.
  const bool settled = client->run_until([context] {
    const pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled) {
    return std::unexpected("audio server connection failed: timed out");
  }
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    return std::unexpected(server_error(context, "audio server connection failed"));
  }
  return client;
}

PulseClient::~PulseClient() {
  // The context goes first because it works through the mainloop's API.
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) {
    pa_mainloop_free(loop_);
  }
}

template <class Done>
bool PulseClient::run_until(Done done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerTimeoutMs);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    // The poll sleeps no longer than the time left, given in microseconds: at most 5,000,000,
    // which fits an int.
    if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 ||
        pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
      // The loop can fail just as the condition comes true, so the condition decides.
      return done();
    }
  }
  return true;
}

bool PulseClient::finish(pa_operation* op) {
  if (op == nullptr) {
    return false;
  }
  pa_context* context = context_;
  // A lost connection also ends the wait.
  const bool settled = run_until([op, context] {
    return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
           !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
  });
  const bool done = settled && pa_operation_get_state(op) == PA_OPERATION_DONE;
  // Cancelling keeps the callback from running later with a pointer to the caller's locals.
  if (!done) {
    pa_operation_cancel(op);
  }
  pa_operation_unref(op);
  return done;
}

}  // namespace voxt::audio_output
