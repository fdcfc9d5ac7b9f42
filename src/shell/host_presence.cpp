/*
 * Filters the bus's reports of whether a tray host shows the icon. Each report goes through
 * update. A report of a host tells the caller at once, while a report of none only starts a timer,
 * whose callback tells the caller. told_shown_ and grace_timer_ together keep each change from
 * being told twice.
 */
#include "shell/host_presence.h"

#include "config/app_config.h"

namespace torvi::shell {

std::chrono::milliseconds host_absence_grace() {
  std::chrono::milliseconds grace = kHostAbsenceGrace;
  config::take_test_timeout("TORVI_TEST_TRAY_HOST_GRACE_MS", grace);
  return grace;
}

HostPresence::HostPresence(std::chrono::milliseconds grace, std::function<void(bool)> tell)
    : grace_(grace), tell_(std::move(tell)) {}

HostPresence::~HostPresence() {
  if (grace_timer_ != 0) g_source_remove(grace_timer_);
}

void HostPresence::update(bool shown) {
  if (shown) {
    // A host that comes back within the grace cancels the pending "not shown", so a panel restart
    // is never told.
    if (grace_timer_ != 0) g_source_remove(grace_timer_);
    grace_timer_ = 0;
    if (told_shown_) return;
    told_shown_ = true;
    tell_(true);
    return;
  }
  // A repeated "not shown" keeps the first timer: with a 3000 ms grace, reports at 0 s and 1 s
  // still lead to one tell(false) at 3 s.
  if (told_shown_ && grace_timer_ == 0) {
    grace_timer_ = g_timeout_add(static_cast<guint>(grace_.count()), on_grace_over, this);
  }
}

gboolean HostPresence::on_grace_over(gpointer data) {
  auto* self = static_cast<HostPresence*>(data);
  // Returning G_SOURCE_REMOVE ends the source, so the id is cleared first and the destructor does
  // not remove it again.
  self->grace_timer_ = 0;
  self->told_shown_ = false;
  self->tell_(false);
  return G_SOURCE_REMOVE;
}

}  // namespace torvi::shell
