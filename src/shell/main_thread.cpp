/*
 * Moves jobs onto the GLib default main context as heap-held std::function objects, with an idle
 * source that runs each one once and frees it afterwards.
 */
#include "shell/main_thread.h"

#include <glib.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace torvi::shell {
namespace {

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  try {
    (*job)();
  } catch (const std::exception& error) {
    // Only std::exception is caught and logged; the job still counts as done.
    std::fprintf(stderr, "A main-thread task failed: %s\n", error.what());
  }
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_main(std::function<void()> job) {
  // The idle source runs `job` once at default priority; free_job deletes the copy when the source
  // is removed.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), free_job);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace torvi::shell
