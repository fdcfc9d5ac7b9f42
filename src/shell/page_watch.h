// The watch over the page's web process: a process that ended (crashed, ran out of memory or
// was ended) is followed by a fresh load of the page, and one that has stopped answering for
// kUnresponsivePageLimit is ended so that the same happens; the run fails once the process has
// ended too often of late (PageCrashes).
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

#include "shell/page_crashes.h"

namespace torvi::shell {

// How long the page may go without answering before its web process is ended.
inline constexpr std::chrono::milliseconds kUnresponsivePageLimit{30000};

// kUnresponsivePageLimit; a test build takes another from TORVI_TEST_UNRESPONSIVE_PAGE_MS.
std::chrono::milliseconds unresponsive_page_limit();

class PageWatch {
 public:
  // Watches `view`, which shows `address`; `fail_run` ends the run with its sentence. Main thread.
  PageWatch(WebKitWebView* view, std::string address, std::function<void(std::string)> fail_run);
  ~PageWatch();
  PageWatch(const PageWatch&) = delete;
  PageWatch& operator=(const PageWatch&) = delete;

 private:
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_responsiveness(GObject*, GParamSpec*, gpointer self);
  static gboolean on_unresponsive_too_long(gpointer self);
  void stop_waiting();

  WebKitWebView* view_;
  const std::string address_;
  const std::function<void(std::string)> fail_run_;
  const std::chrono::milliseconds limit_;
  PageCrashes crashes_;
  guint unresponsive_timer_ = 0;     // running while the page does not answer
  bool ended_unresponsive_ = false;  // the next end is the one asked for by the timer
};

}  // namespace torvi::shell
