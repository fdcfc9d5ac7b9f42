#include "shell/page_watch.h"

#include <cstdio>
#include <utility>

#include "config/app_config.h"

namespace torvi::shell {
namespace {

const char* how_it_ended(WebKitWebProcessTerminationReason reason, bool unresponsive) {
  if (reason == WEBKIT_WEB_PROCESS_CRASHED) return "crashed";
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) return "exceeded its memory limit";
  return unresponsive ? "stopped answering" : "was ended";
}

}  // namespace

std::chrono::milliseconds unresponsive_page_limit() {
  std::chrono::milliseconds limit = kUnresponsivePageLimit;
  config::take_test_timeout("TORVI_TEST_UNRESPONSIVE_PAGE_MS", limit);
  return limit;
}

PageWatch::PageWatch(WebKitWebView* view, std::string address, std::function<void(std::string)> fail_run)
    : view_(view), address_(std::move(address)), fail_run_(std::move(fail_run)), limit_(unresponsive_page_limit()) {
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsiveness), this);
}

PageWatch::~PageWatch() {
  stop_waiting();
  g_signal_handlers_disconnect_by_data(view_, this);
}

void PageWatch::stop_waiting() {
  if (unresponsive_timer_ != 0) g_source_remove(unresponsive_timer_);
  unresponsive_timer_ = 0;
}

// WebKit tells a page that stops answering some seconds after its last answer, and again when it
// answers once more. A hung script or a stopped process never does.
void PageWatch::on_responsiveness(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<PageWatch*>(data);
  if (webkit_web_view_get_is_web_process_responsive(self->view_)) {
    self->stop_waiting();
  } else if (self->unresponsive_timer_ == 0) {
    self->unresponsive_timer_ = g_timeout_add(static_cast<guint>(self->limit_.count()), on_unresponsive_too_long, self);
  }
}

gboolean PageWatch::on_unresponsive_too_long(gpointer data) {
  auto* self = static_cast<PageWatch*>(data);
  self->unresponsive_timer_ = 0;
  if (webkit_web_view_get_is_web_process_responsive(self->view_)) return G_SOURCE_REMOVE;
  self->ended_unresponsive_ = true;
  webkit_web_view_terminate_web_process(self->view_);  // web-process-terminated follows
  return G_SOURCE_REMOVE;
}

// WebKit starts a new web process for the next load, and the page asks for its state afresh as it
// starts. A page whose process keeps ending is given up with the run, so the launcher neither
// loops nor stays open with a dead window.
void PageWatch::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<PageWatch*>(data);
  self->stop_waiting();
  const char* how = how_it_ended(reason, std::exchange(self->ended_unresponsive_, false));
  if (!self->crashes_.allow_reload(PageCrashes::Clock::now())) {
    self->fail_run_("The page's web process ended " + std::to_string(kMaxPageCrashes) + " times within " +
                    std::to_string(kPageCrashSpan.count()) + " seconds; the last time it " + how + ".");
    return;
  }
  std::fprintf(stderr, "The page's web process %s; the page is loaded again.\n", how);
  std::fflush(stderr);
  webkit_web_view_load_uri(self->view_, self->address_.c_str());
}

}  // namespace torvi::shell
