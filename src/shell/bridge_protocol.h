// The command bridge's protocol, apart from WebKit: which documents may call, how one call of the
// page is read, the answer envelope, and a responder that answers and lets go of its reply on the
// main thread only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "launcher/app.h"

namespace torvi::shell {

// The application scheme and the one origin the page lives at.
inline constexpr const char* kScheme = "torvi";
inline constexpr std::string_view kOrigin = "torvi://localhost";
inline constexpr std::string_view kPagePrefix = "torvi://localhost/";

// The page's arguments are bounded before they are read.
inline constexpr std::size_t kMaxArgsBytes = std::size_t{1} << 20;

// Whether `uri` lies at the launcher's origin (its files may be loaded and navigated to).
inline bool is_own_origin_uri(std::string_view uri) { return uri.starts_with(kPagePrefix); }

// Whether `uri` is the launcher's own document, the only one that may call commands.
bool is_launcher_document(std::string_view uri);

// One call as the page's relay hands it over: the command name and the argument object, each as
// the JSON text the page wrote.
struct PageCall {
  std::string name;
  std::string args_json;  // a JSON object
};

// Reads a call; fails with the sentence that names what is wrong with it.
Result<PageCall> read_page_call(std::string_view name_json, std::string_view args_json);

std::string envelope_ok(std::string_view value_json);
std::string envelope_error(std::string_view sentence);

// Queues a job on the main thread; safe from any thread.
using MainPoster = std::function<void(std::function<void()>)>;

// Answers one call exactly once, from any thread. The pending reply (`Reply::answer(envelope)`) is
// used and destroyed only inside the job handed to `post`: the thread that answers never holds
// it, so its last reference cannot go on a worker.
template <class Reply>
class MainThreadResponder final : public launcher::Responder {
 public:
  MainThreadResponder(std::unique_ptr<Reply> reply, MainPoster post) : reply_(std::move(reply)), post_(std::move(post)) {}
  ~MainThreadResponder() override {
    if (!answered_.exchange(true)) send(envelope_error("The command ended without an answer."));
  }
  MainThreadResponder(const MainThreadResponder&) = delete;
  MainThreadResponder& operator=(const MainThreadResponder&) = delete;

  void resolve(std::string json_value) override {
    if (!answered_.exchange(true)) send(envelope_ok(json_value));
  }
  void reject(std::string sentence) override {
    if (!answered_.exchange(true)) send(envelope_error(sentence));
  }

 private:
  void send(std::string envelope) {
    // The job owns the reply; a job that never runs (the loop has ended) keeps it for good
    // rather than release it here.
    post_([reply = reply_.release(), envelope = std::move(envelope)] {
      std::unique_ptr<Reply> owned(reply);
      owned->answer(envelope);
    });
  }

  std::atomic<bool> answered_{false};
  std::unique_ptr<Reply> reply_;
  MainPoster post_;
};

}  // namespace torvi::shell
