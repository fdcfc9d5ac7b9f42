// The page's files, Brotli-compressed into the executable at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::config {

struct EmbeddedFile {
  std::string_view path;                      // "/index.html", "/assets/..."
  std::span<const std::uint8_t> contents;     // one complete Brotli stream
};

enum class HashKind { script, style };
struct HashSource {
  HashKind kind;
  std::string_view text;  // 'sha256-…' (53 characters with the quotes)
};

// The packed table (generated from dist/ by the build).
struct EmbeddedData {
  std::span<const EmbeddedFile> files;
  std::span<const HashSource> global_hashes;
};
const EmbeddedData& embedded_web_data();

class EmbeddedFileTable {
 public:
  explicit EmbeddedFileTable(const EmbeddedData& data) : data_(data) {}

  void setup() const {}
  // The decompressed file at exactly `path`, or nothing.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // Every entry in stored order, still compressed.
  std::span<const EmbeddedFile> entries() const { return data_.files; }
  // The hash sources the shell adds to the script sources of the page at `html_path`.
  std::vector<std::string> script_hash_sources(std::string_view html_path) const;

 private:
  const EmbeddedData& data_;
};

// The exact script the shell adds to the launcher's document to tell it that it runs inside the
// launcher and to carry its calls: `invoke(cmd, args)` hands [id, name as JSON, arguments as JSON] to the shell's
// relay and resolves with the answer's envelope as JSON text.
inline constexpr std::string_view kShellInitScript =
    "(()=>{const at=document.URL;if(at!=='torvi://localhost/'&&at!=='torvi://localhost/index.html')return;"
    "const waiting=new Map();let next=0;"
    "const json=v=>{const t=JSON.stringify(v);return t===undefined?'null':t;};"
    "document.addEventListener('torvi-answer',e=>{const t=e.detail;if(typeof t!=='string')return;"
    "const cut=t.indexOf(' '),id=Number(t.slice(0,cut)),done=waiting.get(id);"
    "if(done){waiting.delete(id);done(t.slice(cut+1));}});"
    "const invoke=(cmd,args)=>new Promise((resolve,reject)=>{const id=++next;let call;"
    "try{call=JSON.stringify([id,json(cmd),json(args)]);}catch(e){reject(e);return;}"
    "waiting.set(id,resolve);document.dispatchEvent(new CustomEvent('torvi-call',{detail:call}));});"
    "Object.defineProperty(window,\"__TORVI_SHELL__\",{value:Object.freeze({bridge:\"torvi\",invoke}),"
    "enumerable:false,configurable:false,writable:false});})();";

}  // namespace torvi::config
