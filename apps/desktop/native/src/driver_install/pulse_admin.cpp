/*
 * Turns libpulse's asynchronous, callback-based requests into plain calls that return a value or
 * an error text. Each request follows one pattern: start the operation with a pointer to a local
 * variable, wait in PulseClient::finish while the callback fills that variable, then return it.
 * The wait has to come before the local is read or goes out of scope. The one client is owned for
 * the object's lifetime, and error texts are taken from its context.
 */
#include "pulse_admin.hpp"

#include <pulse/pulseaudio.h>

#include "voxt_audio_output/pulse_client.hpp"

namespace voxt::driver_install {

namespace {

// Collects the names of a sink or source list.
template <class Info>
void add_name(pa_context*, const Info* info, int eol, void* out) {
  // libpulse calls back once per entry with eol 0, then once more with a non-zero eol and no
  // entry. The name is copied because info is valid only during the callback.
  if (eol == 0 && info != nullptr) {
    static_cast<std::vector<std::string>*>(out)->emplace_back(info->name);
  }
}

}  // namespace

PulseAdmin::PulseAdmin(std::unique_ptr<audio_output::PulseClient> client)
    : client_(std::move(client)) {}
// Defined here because the header only forward-declares PulseClient, and deleting it through
// unique_ptr needs the complete type.
PulseAdmin::~PulseAdmin() = default;

std::string PulseAdmin::error(std::string_view what) const {
  return audio_output::server_error(client_->context(), what);
}

std::expected<std::unique_ptr<PulseAdmin>, std::string> PulseAdmin::connect() {
  auto client = audio_output::PulseClient::connect();
  if (!client) {
    return std::unexpected(client.error());
  }
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<PulseAdmin>(new PulseAdmin(std::move(*client)));
}

std::expected<std::string, std::string> PulseAdmin::server_name() {
  std::string name;
  auto* op = pa_context_get_server_info(
      client_->context(),
      [](pa_context*, const pa_server_info* info, void* out) {
        if (info != nullptr && info->server_name != nullptr) {
          *static_cast<std::string*>(out) = info->server_name;
        }
      },
      &name);
  // If the server gives no name, the call still succeeds with an empty string, which server_kind
  // takes for PulseAudio.
  if (!client_->finish(op)) {
    return std::unexpected(error("server information unavailable"));
  }
  return name;
}

std::expected<std::vector<std::string>, std::string> PulseAdmin::sink_names() {
  std::vector<std::string> names;
  if (!client_->finish(
          pa_context_get_sink_info_list(client_->context(), add_name<pa_sink_info>, &names))) {
    return std::unexpected(error("sink list unavailable"));
  }
  return names;
}

std::expected<std::vector<std::string>, std::string> PulseAdmin::source_names() {
  std::vector<std::string> names;
  if (!client_->finish(
          pa_context_get_source_info_list(client_->context(), add_name<pa_source_info>, &names))) {
    return std::unexpected(error("source list unavailable"));
  }
  return names;
}

std::expected<std::vector<PulseModule>, std::string> PulseAdmin::modules() {
  std::vector<PulseModule> list;
  auto* op = pa_context_get_module_info_list(
      client_->context(),
      [](pa_context*, const pa_module_info* info, int eol, void* out) {
        // Name and argument may be null, and building a std::string from null is undefined, so
        // both become empty strings. A module without arguments then simply never matches the
        // install's mark.
        if (eol == 0 && info != nullptr) {
          static_cast<std::vector<PulseModule>*>(out)->push_back(
              PulseModule{info->index, info->name != nullptr ? info->name : "",
                          info->argument != nullptr ? info->argument : ""});
        }
      },
      &list);
  if (!client_->finish(op)) {
    return std::unexpected(error("module list unavailable"));
  }
  return list;
}

std::expected<std::uint32_t, std::string> PulseAdmin::load_module(const std::string& name,
                                                                  const std::string& argument) {
  // Starts as invalid, and libpulse also passes PA_INVALID_INDEX when the server refuses the
  // module. The one comparison below thus covers a refusal and a callback that never ran.
  std::uint32_t index = PA_INVALID_INDEX;
  auto* op = pa_context_load_module(
      client_->context(), name.c_str(), argument.c_str(),
      [](pa_context*, std::uint32_t loaded, void* out) {
        *static_cast<std::uint32_t*>(out) = loaded;
      },
      &index);
  if (!client_->finish(op) || index == PA_INVALID_INDEX) {
    return std::unexpected(error("loading " + name + " failed"));
  }
  return index;
}

std::expected<void, std::string> PulseAdmin::unload_module(std::uint32_t index) {
  // A completed operation only means that the server answered; whether the module is gone is in
  // the callback's flag, which stays 0 until then.
  int success = 0;
  auto* op = pa_context_unload_module(
      client_->context(), index,
      [](pa_context*, int ok, void* out) { *static_cast<int*>(out) = ok; }, &success);
  if (!client_->finish(op) || success == 0) {
    return std::unexpected(error("unloading module " + std::to_string(index) + " failed"));
  }
  return {};
}

}  // namespace voxt::driver_install
