// Hands work from any thread to the GTK main thread.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace voxt::shell {

inline void post_to_main_thread(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace voxt::shell
