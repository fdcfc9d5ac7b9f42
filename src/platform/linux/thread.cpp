// A thread with a chosen stack size through POSIX threads.
#include "platform/thread.h"

#include <pthread.h>

#include <string>
#include <system_error>

namespace torvi::platform {
namespace {

// Thread entry point: the argument is the caller's job, still alive because the launcher joins the
// thread before returning.
void* run_job(void* job) {
  (*static_cast<const std::function<void()>*>(job))();
  return nullptr;
}

// pthread calls return their error code instead of setting errno, so the code is passed in and
// named with the call.
Status failed(const char* call, int code) {
  return fail(std::string(call) + ": " + std::generic_category().message(code));
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& job) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return failed("pthread_attr_init", rc);
  if (const int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
    pthread_attr_destroy(&attr);
    return failed("pthread_attr_setstacksize", rc);
  }
  pthread_t thread;
  // The const_cast only fits pthread_create's void* parameter; run_job casts it back to const.
  const int rc = pthread_create(&thread, &attr, run_job, const_cast<void*>(static_cast<const void*>(&job)));
  pthread_attr_destroy(&attr);
  if (rc != 0) return failed("pthread_create", rc);
  // Waits for the job to finish, so the call runs it synchronously on the larger stack and &job
  // stays valid throughout.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace torvi::platform
