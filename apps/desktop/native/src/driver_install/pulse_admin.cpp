#include "pulse_admin.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>

namespace voxt::driver_install {

namespace {

constexpr auto kServerWait = std::chrono::seconds(5);

}  // namespace

struct PulseAdmin::Impl {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  ~Impl() {
    if (context != nullptr) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop != nullptr) {
      pa_mainloop_free(loop);
    }
  }

  std::string error(std::string_view what) const {
    return std::string(what) + ": " +
           pa_strerror(context != nullptr ? pa_context_errno(context) : PA_ERR_UNKNOWN);
  }

  bool iterate_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kServerWait;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 ||
          pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
        return done();
      }
    }
    return true;
  }

  // Waits for one operation; false when it did not complete.
  bool wait(pa_operation* op) {
    if (op == nullptr) {
      return false;
    }
    const bool settled = iterate_until([&] {
      return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
    });
    const bool done = settled && pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!done) {
      pa_operation_cancel(op);
    }
    pa_operation_unref(op);
    return done;
  }
};

PulseAdmin::PulseAdmin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseAdmin::~PulseAdmin() = default;

std::expected<std::unique_ptr<PulseAdmin>, std::string> PulseAdmin::connect() {
  auto impl = std::make_unique<Impl>();
  impl->loop = pa_mainloop_new();
  if (impl->loop == nullptr) {
    return std::unexpected(std::string("audio server connection failed: out of memory"));
  }
  impl->context = pa_context_new(pa_mainloop_get_api(impl->loop), "Voxtrel");
  if (impl->context == nullptr) {
    return std::unexpected(std::string("audio server connection failed: out of memory"));
  }
  if (pa_context_connect(impl->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(impl->error("audio server connection failed"));
  }
  pa_context* context = impl->context;
  const bool settled = impl->iterate_until([context] {
    const auto state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled) {
    return std::unexpected(std::string("audio server connection failed: timed out"));
  }
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    return std::unexpected(impl->error("audio server connection failed"));
  }
  return std::unique_ptr<PulseAdmin>(new PulseAdmin(std::move(impl)));
}

std::expected<std::string, std::string> PulseAdmin::server_name() {
  std::string name;
  auto* op = pa_context_get_server_info(
      impl_->context,
      [](pa_context*, const pa_server_info* info, void* out) {
        if (info != nullptr && info->server_name != nullptr) {
          *static_cast<std::string*>(out) = info->server_name;
        }
      },
      &name);
  if (!impl_->wait(op)) {
    return std::unexpected(impl_->error("server information unavailable"));
  }
  return name;
}

std::expected<std::vector<std::string>, std::string> PulseAdmin::sink_names() {
  std::vector<std::string> names;
  auto* op = pa_context_get_sink_info_list(
      impl_->context,
      [](pa_context*, const pa_sink_info* info, int eol, void* out) {
        if (eol == 0 && info != nullptr) {
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->name);
        }
      },
      &names);
  if (!impl_->wait(op)) {
    return std::unexpected(impl_->error("sink list unavailable"));
  }
  return names;
}

std::expected<std::vector<std::string>, std::string> PulseAdmin::source_names() {
  std::vector<std::string> names;
  auto* op = pa_context_get_source_info_list(
      impl_->context,
      [](pa_context*, const pa_source_info* info, int eol, void* out) {
        if (eol == 0 && info != nullptr) {
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->name);
        }
      },
      &names);
  if (!impl_->wait(op)) {
    return std::unexpected(impl_->error("source list unavailable"));
  }
  return names;
}

std::expected<std::vector<PulseModule>, std::string> PulseAdmin::modules() {
  std::vector<PulseModule> list;
  auto* op = pa_context_get_module_info_list(
      impl_->context,
      [](pa_context*, const pa_module_info* info, int eol, void* out) {
        if (eol == 0 && info != nullptr) {
          static_cast<std::vector<PulseModule>*>(out)->push_back(
              PulseModule{info->index, info->name != nullptr ? info->name : "",
                          info->argument != nullptr ? info->argument : ""});
        }
      },
      &list);
  if (!impl_->wait(op)) {
    return std::unexpected(impl_->error("module list unavailable"));
  }
  return list;
}

std::expected<std::uint32_t, std::string> PulseAdmin::load_module(const std::string& name,
                                                                  const std::string& argument) {
  std::uint32_t index = PA_INVALID_INDEX;
  auto* op = pa_context_load_module(
      impl_->context, name.c_str(), argument.c_str(),
      [](pa_context*, std::uint32_t loaded, void* out) {
        *static_cast<std::uint32_t*>(out) = loaded;
      },
      &index);
  if (!impl_->wait(op) || index == PA_INVALID_INDEX) {
    return std::unexpected(impl_->error("loading " + name + " failed"));
  }
  return index;
}

std::expected<void, std::string> PulseAdmin::unload_module(std::uint32_t index) {
  int success = 0;
  auto* op = pa_context_unload_module(
      impl_->context, index, [](pa_context*, int ok, void* out) { *static_cast<int*>(out) = ok; },
      &success);
  if (!impl_->wait(op) || success == 0) {
    return std::unexpected(impl_->error("unloading module " + std::to_string(index) + " failed"));
  }
  return {};
}

}  // namespace voxt::driver_install
