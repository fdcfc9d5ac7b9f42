#include "shell/command_bridge_protocol.h"

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"

namespace torvi::shell {
namespace {

// The launcher's document below the origin: the page at the root and its file.
constexpr std::string_view kDocumentPaths[] = {"/", "/index.html"};

// Deepest nesting the arguments may have; the top-level object is level 1.
constexpr int kMaxArgsDepth = 128;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a JSON text escapes half of a UTF-16 surrogate pair without the other half, which the
// page's own JSON writer does for a string it cannot write as Unicode. Other faults are left to
// the JSON reader.
bool has_lone_surrogate(std::string_view text) {
  bool high_pending = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size() || text[i + 1] != 'u') {
      if (high_pending) return true;
      if (text[i] == '\\') ++i;  // an escape of one character
      continue;
    }
    unsigned unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const int digit = k < text.size() ? hex_digit(text[k]) : -1;
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    i += 5;
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high_pending != low) return true;
    high_pending = high;
  }
  return high_pending;
}

std::string json_text(std::string_view text) { return write_json_sorted(nlohmann::json(std::string(text))); }

// A script test that is true when `variable` holds none of the launcher's document addresses.
std::string not_a_launcher_document(std::string_view variable) {
  std::string test;
  for (const auto& address : launcher_documents()) {
    if (!test.empty()) test += "&&";
    test += std::string(variable) + "!=='" + address + "'";
  }
  return test;
}

std::string make_page_script() {
  return "(()=>{const at=document.URL;if(" + not_a_launcher_document("at") +
         ")return;"
         "const waiting=new Map();let next=0;"
         "const json=v=>{const t=JSON.stringify(v);return t===undefined?'null':t;};"
         "document.addEventListener('torvi-answer',e=>{const t=e.detail;if(typeof t!=='string')return;"
         "const cut=t.indexOf(' '),id=Number(t.slice(0,cut)),done=waiting.get(id);"
         "if(done){waiting.delete(id);done(t.slice(cut+1));}});"
         "const invoke=(cmd,args)=>new Promise((resolve,reject)=>{const id=++next;let call;"
         "try{call=JSON.stringify([id,json(cmd),json(args)]);}catch(e){reject(e);return;}"
         "waiting.set(id,resolve);document.dispatchEvent(new CustomEvent('torvi-call',{detail:call}));});"
         "Object.defineProperty(window,\"__TORVI_SHELL__\",{value:Object.freeze({bridge:\"" +
         std::string(kCommandBridgeName) + "\",invoke}),enumerable:false,configurable:false,writable:false});})();";
}

std::string make_relay_script() {
  // Like the page script, the relay acts only in a document loaded at one of the launcher's
  // addresses; elsewhere it does not listen at all.
  return "(()=>{if(window.top!==window)return;"
         "const at=document.URL;if(" +
         not_a_launcher_document("at") +
         ")return;"
         "const bridge=window.webkit.messageHandlers." +
         std::string(kCommandBridgeName) +
         ";"
         "const answer=(id,text)=>document.dispatchEvent(new CustomEvent('torvi-answer',{detail:id+' '+text}));"
         "document.addEventListener('torvi-call',event=>{"
         "const from=document.URL;"
         "if(!(event instanceof CustomEvent)||typeof event.detail!=='string')return;"
         "let call;try{call=JSON.parse(event.detail);}catch(e){return;}"
         "if(!Array.isArray(call)||call.length!==3||!Number.isSafeInteger(call[0])||"
         "typeof call[1]!=='string'||typeof call[2]!=='string')return;"
         // The address may have changed since (a fragment or a history entry changes it without a
         // new document): such a call is refused with an answer, as one left unanswered would wait
         // for good.
         "if(" +
         not_a_launcher_document("from") +
         "){"
         "answer(call[0]," +
         json_text(answer_error(kNotTheLaunchersPage)) +
         ");return;}"
         "bridge.postMessage([from,call[1],call[2]]).then(text=>answer(call[0],text),"
         "error=>answer(call[0],JSON.stringify({ok:false,error:String(error&&error.message)})));"
         "});})();";
}

// What a relayed JSON text is called in the sentences that refuse it.
struct TextSentences {
  std::string too_large, not_unicode, not_json;
};

struct JsonText {
  nlohmann::json value;
  bool too_deep = false;  // nests deeper than kMaxArgsDepth
};

// Reads one JSON text of the page in one pass, the name and the arguments by the same rules: at
// most 1 MiB of valid Unicode, and JSON text exactly as the page's own JSON reader takes it. The
// JSON reader here would end the text at a NUL byte and skip a leading byte-order mark, which
// JSON.parse refuses, so both are refused first.
Result<JsonText> read_json_text(RelayedText relayed, const TextSentences& sentences) {
  if (relayed && relayed->size() > kMaxArgsBytes) return fail(sentences.too_large);
  if (!relayed || has_lone_surrogate(*relayed)) return fail(sentences.not_unicode);
  const std::string_view text = *relayed;
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) return fail(sentences.not_json);
  JsonText read;
  auto note_depth = [&read](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxArgsDepth) read.too_deep = true;
    return true;
  };
  read.value = nlohmann::json::parse(text, note_depth, /*allow_exceptions=*/false);
  if (read.value.is_discarded()) return fail(sentences.not_json);
  return read;
}

Result<std::string> read_name(RelayedText relayed) {
  auto name =
      read_json_text(relayed, {"The command name is larger than 1 MiB.", "The command name is not valid Unicode text.",
                               "The command name is not valid JSON."});
  if (!name) return fail(name.error());
  if (!name->value.is_string() || name->value.get_ref<const std::string&>().empty()) {
    return fail("The command name is missing.");
  }
  return name->value.get<std::string>();
}

// The argument object; null stands for no arguments.
Result<nlohmann::json> read_arguments(RelayedText relayed, const std::string& of_command) {
  auto args = read_json_text(
      relayed, {of_command + " are larger than 1 MiB.", of_command + " hold text that is not valid Unicode.",
                of_command + " are not valid JSON."});
  if (!args) return fail(args.error());
  if (args->value.is_null()) return nlohmann::json::object();
  if (!args->value.is_object() || args->too_deep) return fail(of_command + " are not a JSON object.");
  return std::move(args->value);
}

}  // namespace

bool is_own_origin_uri(std::string_view uri) {
  return uri.starts_with(kOrigin) && uri.substr(kOrigin.size()).starts_with('/');
}

std::string page_address(std::string_view path) { return std::string(kOrigin) + "/" + std::string(path); }

bool is_launcher_document(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  const std::string_view path = uri.substr(kOrigin.size());
  for (const auto& document : kDocumentPaths) {
    if (path == document) return true;
  }
  return false;
}

std::vector<std::string> launcher_documents() {
  std::vector<std::string> addresses;
  for (const auto& document : kDocumentPaths) addresses.push_back(std::string(kOrigin) + std::string(document));
  return addresses;
}

const std::string& page_script() {
  static const std::string script = make_page_script();
  return script;
}

const std::string& relay_script() {
  static const std::string script = make_relay_script();
  return script;
}

std::string page_script_hash_source() {
  const auto digest = crypto::sha256(page_script());
  return "'sha256-" + crypto::base64_encode(digest) + "'";
}

bool is_whole_conversion(std::string_view utf8, std::size_t utf16_length) {
  return is_valid_utf8(utf8) && utf16_unit_count(utf8) == utf16_length;
}

Result<PageCall> read_page_call(RelayedText name_json, RelayedText args_json) {
  auto name = read_name(name_json);
  if (!name) return fail(name.error());
  auto args = read_arguments(args_json, "The arguments of the command " + *name);
  if (!args) return fail(args.error());
  return PageCall{std::move(*name), std::move(*args)};
}

std::string answer_ok(std::string_view value_json) { return "{\"ok\":true,\"value\":" + std::string(value_json) + "}"; }

std::string answer_error(std::string_view sentence) { return "{\"ok\":false,\"error\":" + json_text(sentence) + "}"; }

}  // namespace torvi::shell
