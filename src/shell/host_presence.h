// Whether a tray host shows the launcher's icon, as the launcher's window is told of it: at once
// when one comes to show it, and only once none has shown it for a grace period, so that a panel
// that restarts does not bring the window up in passing.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace torvi::shell {

// How long the icon may go unshown before the launcher is told.
inline constexpr std::chrono::milliseconds kHostAbsenceGrace{3000};

// kHostAbsenceGrace; a test build takes another from TORVI_TEST_TRAY_HOST_GRACE_MS.
std::chrono::milliseconds host_absence_grace();

class HostPresence {
 public:
  // `tell` hears true when a host comes to show the icon and false once none has for `grace`;
  // nothing before the first host. Main thread.
  HostPresence(std::chrono::milliseconds grace, std::function<void(bool shown)> tell);
  ~HostPresence();
  HostPresence(const HostPresence&) = delete;
  HostPresence& operator=(const HostPresence&) = delete;

  // What the bus says now: whether a host shows the icon. Main thread.
  void update(bool shown);

 private:
  static gboolean on_grace_over(gpointer self);

  const std::chrono::milliseconds grace_;
  std::function<void(bool)> tell_;
  bool told_shown_ = false;
  guint grace_timer_ = 0;  // running while no host shows an icon that was told shown
};

}  // namespace torvi::shell
