// The command bridge's protocol: who may call, how calls are read, the page script's hash, and
// that replies are answered and let go of on the main thread whatever thread answers.
#include "shell/command_bridge_protocol.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace torvi::shell {
namespace {

// Exactly two spellings of the page may call. Every near miss is refused: a missing or doubled
// slash, an encoded slash, any query or fragment (even an empty one), another file of the same
// origin, a change of case, another host or a port.
TEST(LauncherDocument, OnlyThePageItselfMayCall) {
  for (const char* uri : {"torvi://localhost/", "torvi://localhost/index.html"}) {
    EXPECT_TRUE(is_launcher_document(uri)) << uri;
  }
  for (const char* uri :
       {"", "torvi://localhost", "torvi://localhost//index.html", "torvi://localhost/%2F%2Findex.html",
        "torvi://localhost/index.html?x", "torvi://localhost/index.html#x", "torvi://localhost/#x",
        "torvi://localhost/#", "torvi://localhost/fonts/README.txt", "torvi://localhost/assets/hero.png",
        "torvi://localhost/INDEX.HTML", "torvi://other/index.html", "torvi://localhost:1/index.html",
        "TORVI://localhost/index.html", "about:blank", "data:text/html,x"}) {
    EXPECT_FALSE(is_launcher_document(uri)) << uri;
  }
  // The listed documents are exactly the two addresses accepted above, in this order.
  EXPECT_EQ(launcher_documents(), (std::vector<std::string>{"torvi://localhost/", "torvi://localhost/index.html"}));
}

// Every path under the origin counts, but the slash after the host is required. A host that only
// begins with localhost is refused, and so are an explicit port, another scheme and an upper-case
// scheme.
TEST(Origin, HoldsThePageAndItsFilesOnly) {
  EXPECT_EQ(page_address("index.html"), "torvi://localhost/index.html");
  for (const char* uri : {"torvi://localhost/", "torvi://localhost/index.html", "torvi://localhost/assets/hero.png"}) {
    EXPECT_TRUE(is_own_origin_uri(uri)) << uri;
  }
  for (const char* uri : {"", "torvi://localhost", "torvi://localhostx/", "torvi://localhost:1/", "torvi://other/",
                          "https://localhost/", "TORVI://localhost/"}) {
    EXPECT_FALSE(is_own_origin_uri(uri)) << uri;
  }
}

// The expected source is computed here on its own, in the form a Content Security Policy hash
// source takes: SHA-256 of the script's bytes, base64-encoded and wrapped in quotes after sha256-.
TEST(PageScript, IsAdmittedByItsHash) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(page_script().data()), page_script().size(), digest);
  // EVP_EncodeBlock writes 44 characters and a terminating NUL for a 32-byte digest, so 64 zeroed
  // bytes leave room to spare.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  const std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
  // 8 characters for the quote and sha256-, 44 of base64, and 1 closing quote make 53.
  ASSERT_EQ(expected.size(), 53u);
  EXPECT_EQ(page_script_hash_source(), expected);
}

// An empty sentence means the call must be read and its arguments must equal args_out. Otherwise
// reading must fail with exactly that sentence. Null arguments, even after whitespace, become an
// empty object. A repeated key keeps its last value. An escaped surrogate pair passes, a lone
// surrogate escape is refused, and an escaped backslash before u is plain text.
TEST(PageCall, ReadsNameAndArgumentsOrNamesWhatIsWrong) {
  // The 15 subtracted are the characters of {"username":""}, so appending one more a pushes the
  // arguments past the limit.
  const std::string mib(kMaxArgsBytes - 15, 'a');  // {"username":"…"} of exactly 1 MiB
  // Arguments nested 128 levels deep, the deepest the reader takes, and one level more.
  const std::string deepest = "{\"a\":" + std::string(126, '[') + "{}" + std::string(126, ']') + "}";
  // The outer object, 126 arrays and the inner object make 128 levels; 127 arrays make 129, which
  // is reported as not a JSON object rather than as invalid JSON.
  const std::string deeper = "{\"a\":" + std::string(127, '[') + "{}" + std::string(127, ']') + "}";
  struct Case {
    std::string name_json, args_json, sentence, args_out;
  } cases[] = {
      {R"("sign_in")", R"({"username":"a","password":"b"})", "", R"({"username":"a","password":"b"})"},
      {R"("launcher_status")", "null", "", "{}"},
      {R"("launcher_status")", " \n null", "", "{}"},
      {R"("sign_in")", R"({"username":"a","username":"b"})", "", R"({"username":"b"})"},
      {R"("sign_in")", deepest, "", deepest},
      {R"("sign_in")", deeper, "The arguments of the command sign_in are not a JSON object.", ""},
      {R"("sign_in")", "\xEF\xBB\xBF{}", "The arguments of the command sign_in are not valid JSON.", ""},
      {R"("sign_in")", std::string("{}\0", 3), "The arguments of the command sign_in are not valid JSON.", ""},
      {R"("sign_in")", std::string("{\0}", 3), "The arguments of the command sign_in are not valid JSON.", ""},
      {R"("sign_in")", R"({"username":"\ud83d\ude00"})", "", R"({"username":"\ud83d\ude00"})"},
      {R"("sign_in")", R"({"username":"\\ud800"})", "", R"({"username":"\\ud800"})"},
      {R"("sign_in")", "{\"username\":\"" + mib + "\"}", "", "{\"username\":\"" + mib + "\"}"},
      {R"("sign_in")", "{\"username\":\"" + mib + "a\"}", "The arguments of the command sign_in are larger than 1 MiB.",
       ""},
      {R"("sign_in")", R"({"username":"\ud800"})",
       "The arguments of the command sign_in hold text that is not valid Unicode.", ""},
      {R"("sign_in")", R"({"username":"\ud800x"})",
       "The arguments of the command sign_in hold text that is not valid Unicode.", ""},
      {R"("sign_in")", R"({"username":"\udc00\ud800"})",
       "The arguments of the command sign_in hold text that is not valid Unicode.", ""},
      {R"("sign_in")", R"({"\ud800":1})", "The arguments of the command sign_in hold text that is not valid Unicode.",
       ""},
      {R"("launcher_status")", "[1,2]", "The arguments of the command launcher_status are not a JSON object.", ""},
      {R"("launcher_status")", "\"{}\"", "The arguments of the command launcher_status are not a JSON object.", ""},
      {R"("launcher_status")", "{", "The arguments of the command launcher_status are not valid JSON.", ""},
      {R"("\ud800")", "{}", "The command name is not valid Unicode text.", ""},
      {"null", "{}", "The command name is missing.", ""},
      {"5", "{}", "The command name is missing.", ""},
      {R"("")", "{}", "The command name is missing.", ""},
  };
  for (const auto& c : cases) {
    auto call = read_page_call(c.name_json, c.args_json);
    // The arguments are cut to 60 characters so that the 1 MiB cases do not flood the trace.
    SCOPED_TRACE(c.name_json + " " + c.args_json.substr(0, 60));
    if (c.sentence.empty()) {
      ASSERT_TRUE(call) << call.error();
      // The arguments are compared as parsed JSON, so spacing and key order do not matter.
      EXPECT_EQ(call->args, nlohmann::json::parse(c.args_out));
    } else {
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error(), c.sentence);
    }
  }
  // The name comes back without its JSON quotes.
  EXPECT_EQ(read_page_call(R"("sign_in")", "{}")->name, "sign_in");
}

// The JSON reader would end a text at a NUL byte and skip a leading byte-order mark; the name
// and the arguments are both read as the page's JSON.parse reads them, so neither gets through.
TEST(PageCall, NulBytesAndByteOrderMarksAreRefusedInTheNameAndTheArguments) {
  using namespace std::string_literals;
  const std::string bom = "\xEF\xBB\xBF";
  const std::string name_sentence = "The command name is not valid JSON.";
  const std::string args_sentence = "The arguments of the command launcher_status are not valid JSON.";
  const struct Case {
    std::string name_json, args_json, sentence;
  } cases[] = {
      {"\"launcher_status\"\0x"s, "{}", name_sentence},      {"\"launcher_status\"\0"s, "{}", name_sentence},
      {"\"launcher_status\0x\""s, "{}", name_sentence},      {"\0\"launcher_status\""s, "{}", name_sentence},
      {bom + "\"launcher_status\"", "{}", name_sentence},    {" " + bom + "\"launcher_status\"", "{}", name_sentence},
      {"\"launcher_status\"\0x"s, "null\0"s, name_sentence},  // the name is read first
      {"\"launcher_status\"", "null\0"s, args_sentence},     {"\"launcher_status\"", "null\0x"s, args_sentence},
      {"\"launcher_status\"", " null \0"s, args_sentence},   {"\"launcher_status\"", bom + "null", args_sentence},
      {"\"launcher_status\"", "{}\0"s, args_sentence},       {"\"launcher_status\"", "{}\0x"s, args_sentence},
      {"\"launcher_status\"", bom + "{}", args_sentence},    {"{", "{}", name_sentence},
  };
  for (const auto& c : cases) {
    auto call = read_page_call(c.name_json, c.args_json);
    // PrintToString shows the NUL bytes and the mark, which plain streaming would hide or cut.
    ASSERT_FALSE(call) << ::testing::PrintToString(c.name_json) << " " << ::testing::PrintToString(c.args_json);
    EXPECT_EQ(call.error(), c.sentence) << ::testing::PrintToString(c.name_json) << " "
                                        << ::testing::PrintToString(c.args_json);
  }
  // A byte-order mark inside a text is a character like any other.
  auto inside = read_page_call("\"launcher_status\"", "{\"a\":\"" + bom + "\"}");
  ASSERT_TRUE(inside) << inside.error();
  // The mark is kept in the value as its three bytes.
  EXPECT_EQ(inside->args["a"], bom);
}

// A default-constructed RelayedText is read as a text that was not Unicode. It gets the same
// sentence as a lone surrogate escape in the same place, and the name is still judged before the
// arguments.
TEST(PageCall, TextsThatWereNotUnicodeGetTheSentenceOfTheirEscapedForm) {
  const RelayedText not_unicode;
  struct Case {
    RelayedText name_json, args_json;
    std::string sentence;
  } cases[] = {
      {not_unicode, "{}", "The command name is not valid Unicode text."},
      {not_unicode, not_unicode, "The command name is not valid Unicode text."},
      {R"("sign_in")", not_unicode, "The arguments of the command sign_in hold text that is not valid Unicode."},
  };
  for (const auto& c : cases) {
    auto call = read_page_call(c.name_json, c.args_json);
    ASSERT_FALSE(call) << c.sentence;
    EXPECT_EQ(call.error(), c.sentence);
  }
}

// is_whole_conversion holds only when the UTF-8 decodes, without a bad byte, to exactly the given
// number of UTF-16 units. For example, the four bytes of one emoji make a surrogate pair, so 2
// units is whole and 1 is not. A lone surrogate written out in UTF-8, or a stray 0xFF byte, is
// never whole.
TEST(PageCall, AConversionIsWholeOnlyWhenItKeepsEveryUnit) {
  struct Case {
    std::string utf8;
    std::size_t units;
    bool whole;
  } cases[] = {
      {"", 0, true},
      {R"("sign_in")", 9, true},
      {"\"\xC3\xA9\xE2\x82\xAC\"", 4, true},  // "é€": one unit each
      {"\xF0\x9F\x98\x80", 2, true},          // one character, a surrogate pair
      {"\"", 3, false},                       // cut short at a half: '"', U+D800, '"'
      {R"({"a":")", 9, false},
      {"\xF0\x9F\x98\x80", 1, false},
      {"\xED\xA0\x80", 1, false},  // a half written out as if it were a character
      {"a\xFF", 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_whole_conversion(c.utf8, c.units), c.whole) << c.utf8 << " " << c.units;
}

// The ok value is inserted as the JSON text given, unquoted. The error message is escaped into a
// JSON string.
TEST(Answer, IsJsonTextWithTheValueAsGiven) {
  EXPECT_EQ(answer_ok(R"({"phase":"idle","message":"m"})"), R"({"ok":true,"value":{"phase":"idle","message":"m"}})");
  EXPECT_EQ(answer_error("Say \"no\"."), R"({"ok":false,"error":"Say \"no\"."})");
}

// A stand-in main thread: jobs run in order on the thread that drains the queue. The poster hands
// a job over and waits until it has run, so anything the answering thread still holds afterwards
// would be let go of there, last.
class MainQueue {
 public:
  // Each post takes a ticket numbered in posting order. Jobs run first in, first out, and ran_
  // counts finished jobs, so ran_ >= ticket means this job has run.
  void post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++posted_;
    jobs_.push_back(std::move(job));
    changed_.notify_all();
    // Blocking here keeps the posting thread waiting until its job, and whatever the job captured,
    // has been run and destroyed on the draining thread.
    changed_.wait(lock, [&] { return ran_ >= ticket; });
  }
  // Runs jobs on the calling thread until `count` have run.
  void drain(std::uint64_t count) {
    // This records the thread that on_main compares against.
    main_ = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    while (ran_ < count) {
      changed_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The lock is released while the job runs, so other threads can post meanwhile.
      lock.unlock();
      job();
      // Clearing the job destroys it and its captures here, before ran_ lets its poster return.
      job = nullptr;
      lock.lock();
      ++ran_;
      // This wakes the posters whose ticket has now been reached.
      changed_.notify_all();
    }
  }
  bool on_main() const { return std::this_thread::get_id() == main_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t posted_ = 0, ran_ = 0;
  std::thread::id main_;
};

// The counters are atomic because replies may be answered or destroyed on any thread. The mutex
// guards envelopes.
struct Tally {
  std::atomic<int> answered{0}, released{0}, off_main{0};
  std::mutex mutex;
  std::vector<std::string> envelopes;
};

// The fake reply counts its answers and its destruction, and counts either one as off_main when it
// happens away from the draining thread. Copying is deleted, so each reply is released exactly
// once.
struct FakeReply {
  MainQueue& main;
  Tally& tally;
  FakeReply(MainQueue& m, Tally& t) : main(m), tally(t) {}
  FakeReply(const FakeReply&) = delete;
  ~FakeReply() {
    ++tally.released;
    if (!main.on_main()) ++tally.off_main;
  }
  void answer(const std::string& envelope) {
    ++tally.answered;
    if (!main.on_main()) ++tally.off_main;
    std::lock_guard lock(tally.mutex);
    tally.envelopes.push_back(envelope);
  }
};

// Each responder owns a fresh reply and can reach the main thread only through MainQueue::post.
std::shared_ptr<launcher::Responder> responder(MainQueue& main, Tally& tally) {
  return std::make_shared<MainThreadResponder<FakeReply>>(
      std::make_unique<FakeReply>(main, tally), [&main](std::function<void()> job) { main.post(std::move(job)); });
}

// Eight workers make 1000 responders each. (i + w) % 3 picks resolve then reject, reject then
// resolve, or dropping the responder unanswered. Each responder must give one answer and one
// release, all on the main thread.
TEST(MainThreadResponder, WorkersAnswerThousandsAndEveryReplyIsUsedAndReleasedOnTheMainThread) {
  MainQueue main;
  Tally tally;
  constexpr int kWorkers = 8, kEach = 1000;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto r = responder(main, tally);  // as a task holds its call's responder
        if ((i + w) % 3 == 0) {
          r->resolve("null");
          r->reject("Twice.");  // a second answer is never sent
        } else if ((i + w) % 3 == 1) {
          r->reject("No.");
          r->resolve("null");
        }  // else: the task ends without answering
      }
    });
  }
  // drain stops after 8000 jobs, so there must be one posted job per responder. A further post
  // would leave its worker waiting, and the join below would never return.
  main.drain(kWorkers * kEach);
  for (auto& t : workers) t.join();

  EXPECT_EQ(tally.answered, kWorkers * kEach);
  EXPECT_EQ(tally.released, kWorkers * kEach);
  EXPECT_EQ(tally.off_main, 0);
  int ok = 0, no = 0, unanswered = 0;
  for (const auto& e : tally.envelopes) {
    // The comparisons add as 0 or 1.
    ok += e == R"({"ok":true,"value":null})";
    no += e == R"({"ok":false,"error":"No."})";
    unanswered += e == R"({"ok":false,"error":"The command ended without an answer."})";
  }
  EXPECT_EQ(ok + no + unanswered, kWorkers * kEach);
  // This makes sure the unanswered branch really produced the fallback envelope.
  EXPECT_GT(unanswered, 0);
}

}  // namespace
}  // namespace torvi::shell
