// The main thread of the shell, which alone touches GTK, WebKit and the tray's bus objects: the
// queue that brings a job there from any thread, and the check whether a caller is on it.
#pragma once

#include <functional>

namespace torvi::shell {

// Queues `job` on the main loop; safe from any thread. An exception it lets out is logged.
void post_main(std::function<void()> job);

// Whether the calling thread runs the main loop.
bool on_main_thread();

}  // namespace torvi::shell
