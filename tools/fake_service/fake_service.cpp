// A development stand-in for the launcher service: it speaks the service's line protocol on
// standard input and output exactly as the launcher expects and plays a small account world
// (sign-in, registration, the server security check, sign-out, play and stop, install
// authorisation and the shutdown question), so the launcher can run end to end without the real
// service. Only reply lines are ever written to standard output.
//
// Command line: --project-root {folder} --managed-runtime {folder}; anything else exits 2.
//
// Environment:
//   TORVI_FAKE_SERVICE_LOG     file to append a record of the start (argv, working folder, the
//                              PYTHON* variables, open descriptors, where stderr goes) and of
//                              every request line, one JSON object per line.
//   TORVI_FAKE_SERVICE_SCRIPT  file of directives, one per line ('#' starts a comment):
//     account NAME PASSWORD     add an account (the defaults are player/password123 and
//                               checker/password123, the latter asked for a security check)
//     signed-in NAME            start signed in
//     running                   start with the game running
//     on SELECTOR FAULT [ARG]   how to answer the requests that SELECTOR names: a request number
//                               (1 = first), an action word, or '*'. The first matching line wins.
//       delay MS       answer normally after MS milliseconds
//       silent         never answer this request (later requests are read and answered)
//       hang           stop reading and answering altogether
//       exit [CODE]    end the process without answering
//       exit-after     answer, then end the process
//       wrong-id       answer with the id of the request plus one
//       malformed      answer with a line that is not JSON
//       oversized N    answer with a valid reply padded to exactly N bytes with its line feed
//       repeated       answer with the member "ok" given twice
//       double         answer, then write the same answer a second time
//       empty-data     answer ok true without data
//       error [TEXT]   answer ok false with TEXT (no "error" member when TEXT is missing)
//       data JSON      answer ok true with JSON as the data
//       raw JSON-STRING  write the decoded string as it is ("{id}" becomes the request id)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Rule {
  std::string selector;
  std::string fault;
  std::string argument;
};

struct Account {
  std::string password;
  bool needs_check = false;
};

struct World {
  fs::path project_root;
  std::map<std::string, Account> accounts;
  std::optional<std::string> signed_in;
  bool running = false;
  bool security_check = false;
  std::string pending_check_user;
  std::string message = "Sign in to play Torvi Kalde.";
  std::vector<Rule> rules;
};

std::FILE* g_log = nullptr;

void log_record(const json& record) {
  if (!g_log) return;
  std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), g_log);
  std::fflush(g_log);
}

void write_out(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

std::string trim(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

void load_script(World& world, const char* path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "account") {
      std::string name, password;
      words >> name >> password;
      world.accounts[name] = Account{password, name.starts_with("checker")};
    } else if (verb == "signed-in") {
      std::string name;
      words >> name;
      world.signed_in = name;
    } else if (verb == "running") {
      world.running = true;
    } else if (verb == "on") {
      Rule rule;
      words >> rule.selector >> rule.fault;
      std::string rest;
      std::getline(words, rest);
      rule.argument = trim(rest);
      world.rules.push_back(rule);
    }
  }
}

const Rule* find_rule(const World& world, std::uint64_t number, const std::string& action) {
  for (const auto& rule : world.rules) {
    if (rule.selector == "*" || rule.selector == action || rule.selector == std::to_string(number)) return &rule;
  }
  return nullptr;
}

bool game_installed(const World& world) {
  std::error_code error;
  return fs::exists(world.project_root / "GameFiles" / ".game-release.json", error);
}

bool game_files_present(const World& world) {
  std::error_code error;
  return fs::is_directory(world.project_root / "GameFiles", error);
}

json status(const World& world) {
  const bool installed = game_installed(world);
  std::string phase = world.running ? "running" : world.signed_in ? "ready" : "signed_out";
  return json{{"username", world.signed_in ? json(*world.signed_in) : json(nullptr)},
              {"active_run", world.running},
              {"can_play", world.signed_in.has_value() && installed && !world.running},
              {"game_installed", installed},
              {"game_files_present", game_files_present(world)},
              {"runtime_issue", nullptr},
              {"phase", phase},
              {"message", world.message},
              {"server", "Online"},
              {"security_check_required", world.security_check}};
}

struct Answer {
  bool ok = true;
  json data;
  std::optional<std::string> error;
};

Answer refuse(std::string sentence) { return Answer{false, nullptr, std::move(sentence)}; }

Answer act(World& world, const std::string& action, const json& data) {
  auto text = [&](const char* name) -> std::string {
    auto found = data.is_object() ? data.find(name) : data.end();
    return found != data.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (action == "status" || action == "authorize_install") return Answer{true, status(world), {}};
  if (action == "login") {
    auto account = world.accounts.find(text("username"));
    if (account == world.accounts.end() || account->second.password != text("password")) {
      return refuse("Incorrect username or password.");
    }
    if (account->second.needs_check) {
      world.security_check = true;
      world.pending_check_user = account->first;
      world.message = "Complete the server security check, then sign in again.";
      return Answer{true, status(world), {}};
    }
    world.signed_in = account->first;
    world.message = "Signed in as " + account->first + ".";
    return Answer{true, status(world), {}};
  }
  if (action == "register") {
    const std::string name = text("username");
    if (world.accounts.count(name)) return refuse("That username is already taken.");
    world.accounts[name] = Account{text("password"), false};
    world.signed_in = name;
    world.message = "Account created. Signed in as " + name + ".";
    return Answer{true, status(world), {}};
  }
  if (action == "open_security_check") {
    if (world.security_check) {
      world.accounts[world.pending_check_user].needs_check = false;
      world.security_check = false;
      world.message = "Security check completed. Sign in again.";
    }
    return Answer{true, status(world), {}};
  }
  if (action == "logout") {
    world.signed_in.reset();
    world.running = false;
    world.message = "Signed out.";
    return Answer{true, status(world), {}};
  }
  if (action == "play") {
    if (!world.signed_in) return refuse("Sign in to play.");
    if (!game_installed(world)) return refuse("Install the game before playing.");
    world.running = true;
    world.message = "The game is running.";
    return Answer{true, status(world), {}};
  }
  if (action == "stop") {
    world.running = false;
    world.message = "The game was stopped.";
    return Answer{true, status(world), {}};
  }
  if (action == "open_game_folder") {
    world.message = "Opened the game folder.";
    return Answer{true, status(world), {}};
  }
  if (action == "shutdown") return Answer{true, json{{"can_close", !world.running}}, {}};
  return refuse("Unknown action.");
}

json reply_object(std::uint64_t id, const Answer& answer) {
  json reply = json::object();
  reply["id"] = id;
  reply["ok"] = answer.ok;
  if (answer.ok && !answer.data.is_null()) reply["data"] = answer.data;
  if (answer.error) reply["error"] = *answer.error;
  return reply;
}

std::string line_of(const json& reply) { return reply.dump() + "\n"; }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void log_start(int argc, char** argv) {
  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::error_code error;
  json environment = json::object();
  for (const char* name : {"PYTHONPATH", "PYTHONHOME"}) {
    const char* value = std::getenv(name);
    environment[name] = value ? json(value) : json(nullptr);
  }
  json descriptors = json::array();
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || name == std::to_string(own)) continue;
      if (g_log && name == std::to_string(::fileno(g_log))) continue;  // the log itself
      descriptors.push_back(std::stoi(name));
    }
    ::closedir(dir);
  }
  std::sort(descriptors.begin(), descriptors.end());
  log_record(json{{"event", "start"},
                  {"argv", args},
                  {"program", argv[0]},
                  {"cwd", fs::current_path(error).string()},
                  {"environment", environment},
                  {"descriptors", descriptors},
                  {"stderr", fs::read_symlink("/proc/self/fd/2", error).string()}});
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* log_path = std::getenv("TORVI_FAKE_SERVICE_LOG")) {
    int fd = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) g_log = ::fdopen(fd, "a");
  }
  log_start(argc, argv);
  if (argc != 5 || std::string(argv[1]) != "--project-root" || std::string(argv[3]) != "--managed-runtime") {
    return 2;
  }

  World world;
  world.project_root = argv[2];
  world.accounts["player"] = Account{"password123", false};
  world.accounts["checker"] = Account{"password123", true};
  if (const char* script = std::getenv("TORVI_FAKE_SERVICE_SCRIPT")) load_script(world, script);

  std::uint64_t number = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    ++number;
    log_record(json{{"event", "request"}, {"number", number}, {"line", line}});
    json request = json::parse(line, nullptr, false);
    std::uint64_t id = 0;
    std::string action;
    json data = json::object();
    if (request.is_object()) {
      if (auto found = request.find("id"); found != request.end() && found->is_number_unsigned()) {
        id = found->get<std::uint64_t>();
      }
      if (auto found = request.find("action"); found != request.end() && found->is_string()) {
        action = found->get<std::string>();
      }
      if (auto found = request.find("data"); found != request.end()) data = *found;
    }

    const Rule* rule = find_rule(world, number, action);
    const std::string fault = rule ? rule->fault : "";
    const std::string argument = rule ? rule->argument : "";
    if (fault == "silent") continue;
    if (fault == "hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (fault == "exit") return argument.empty() ? 0 : std::atoi(argument.c_str());
    if (fault == "delay") std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(argument.c_str())));

    Answer answer = request.is_object() ? act(world, action, data) : refuse("Invalid request.");
    if (fault == "empty-data") answer = Answer{true, nullptr, {}};
    if (fault == "error") answer = Answer{false, nullptr, argument.empty() ? std::nullopt : std::optional(argument)};
    if (fault == "data") answer = Answer{true, json::parse(argument), {}};

    std::string out;
    if (fault == "wrong-id") {
      out = line_of(reply_object(id + 1, answer));
    } else if (fault == "malformed") {
      out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"data\":\n";
    } else if (fault == "repeated") {
      std::string body = reply_object(id, answer).dump();
      out = "{\"ok\":true," + body.substr(1) + "\n";
    } else if (fault == "oversized") {
      const std::size_t wanted = std::strtoull(argument.c_str(), nullptr, 10);
      json reply = reply_object(id, answer);
      reply["pad"] = "";
      const std::size_t base = line_of(reply).size();
      reply["pad"] = std::string(wanted > base ? wanted - base : 0, 'x');
      out = line_of(reply);
    } else if (fault == "raw") {
      out = json::parse(argument).get<std::string>();
      replace_all(out, "{id}", std::to_string(id));
    } else {
      out = line_of(reply_object(id, answer));
    }
    if (fault == "double") out += out;
    write_out(out);
    if (fault == "exit-after") return 0;
  }
  return 0;
}
