// The command bridge's protocol, apart from WebKit: the two scripts the shell adds to the
// launcher's document, which documents may call, how one call of the page is read, the answer's
// text, and a responder that answers and lets go of its reply on the main thread only.
//
// The page's script calls `__TORVI_SHELL__.invoke(cmd, args)`, which hands [id, name as JSON,
// arguments as JSON] to the relay in a "torvi-call" event. The relay, in a script world of its own
// in the launcher's top frame, posts [document address, name as JSON, arguments as JSON] to the
// script-message handler and hands the page the answer in a "torvi-answer" event:
// {"ok":true,"value":…} or {"ok":false,"error":"…"} as JSON text, which the page parses itself so
// that records keep their members' order. A call made after the document's address stopped being
// one of the launcher's (a fragment or a history entry changes it without a new document) is
// answered with the refusal kNotTheLaunchersPage and goes no further.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/app.h"
#include "platform/result.h"

namespace torvi::shell {

// The application scheme and the one origin the page lives at.
inline constexpr char kScheme[] = "torvi";
inline constexpr std::string_view kOrigin = "torvi://localhost";
static_assert(kOrigin.starts_with(std::string_view(kScheme)) && kOrigin.substr(sizeof kScheme - 1).starts_with("://"));

// The script-message handler that takes the relay's messages, and the relay's script world,
// which alone holds the handler.
inline constexpr char kCommandBridgeName[] = "torvi";
inline constexpr char kRelayWorld[] = "torvi-shell";

// The page's arguments are bounded before they are read.
inline constexpr std::size_t kMaxArgsBytes = std::size_t{1} << 20;

// The refusal of a call from any document but the launcher's, by the relay and by the shell.
inline constexpr char kNotTheLaunchersPage[] = "Commands are only accepted from the launcher's page.";

// Whether `uri` lies at the launcher's origin (its files may be loaded and navigated to).
bool is_own_origin_uri(std::string_view uri);
// The address of the page's file `path` ("index.html") at the origin.
std::string page_address(std::string_view path);

// The launcher's own document, the only one that may call commands, at each of its addresses.
bool is_launcher_document(std::string_view uri);
std::vector<std::string> launcher_documents();

// The script that tells the launcher's document that it runs inside the launcher and carries its
// calls (the page's own script world), and the relay (the world kRelayWorld). Both act only in
// the launcher's document.
const std::string& page_script();
const std::string& relay_script();
// The page script as a script source of the content security policy: 'sha256-…'.
std::string page_script_hash_source();

// One call as the page's relay hands it over: the command name and the argument object.
struct PageCall {
  std::string name;
  nlohmann::json args;  // a JSON object
};

// A text of the relay's message in UTF-8, or nothing when the script's string was not valid
// Unicode (it held half of a UTF-16 surrogate pair, which UTF-8 cannot carry).
using RelayedText = std::optional<std::string_view>;

// Whether `utf8`, converted from a script string of `utf16_length` units, is that whole string:
// WebKit's conversion ends early, without a word, at half of a surrogate pair.
bool is_whole_conversion(std::string_view utf8, std::size_t utf16_length);

// Reads a call from the JSON texts the page wrote; fails with the sentence that names what is
// wrong with it.
Result<PageCall> read_page_call(RelayedText name_json, RelayedText args_json);

// The answer's text: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
std::string answer_ok(std::string_view value_json);
std::string answer_error(std::string_view sentence);

// Queues a job on the main thread; safe from any thread.
using MainPoster = std::function<void(std::function<void()>)>;

// Answers one call exactly once, from any thread. The pending reply (`Pending::answer(text)`) is
// used and destroyed only inside the job handed to `post`: the thread that answers never holds
// it, so its last reference cannot go on a worker.
template <class Pending>
class MainThreadResponder final : public launcher::Responder {
 public:
  MainThreadResponder(std::unique_ptr<Pending> reply, MainPoster post)
      : reply_(std::move(reply)), post_(std::move(post)) {}
  ~MainThreadResponder() override {
    if (!answered_.exchange(true)) send(answer_error("The command ended without an answer."));
  }
  MainThreadResponder(const MainThreadResponder&) = delete;
  MainThreadResponder& operator=(const MainThreadResponder&) = delete;

  void resolve(std::string json_value) override {
    if (!answered_.exchange(true)) send(answer_ok(json_value));
  }
  void reject(std::string sentence) override {
    if (!answered_.exchange(true)) send(answer_error(sentence));
  }

 private:
  void send(std::string answer) {
    // The job owns the reply; a job that never runs (the loop has ended) keeps it for good
    // rather than release it here.
    post_([reply = reply_.release(), answer = std::move(answer)] {
      std::unique_ptr<Pending> owned(reply);
      owned->answer(answer);
    });
  }

  std::atomic<bool> answered_{false};
  std::unique_ptr<Pending> reply_;
  MainPoster post_;
};

}  // namespace torvi::shell
