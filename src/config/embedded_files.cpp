/*
 * Looks up a Brotli-compressed file by exact path in a linear scan and decompresses it whole into
 * a new buffer. Any decoder failure, truncation or trailing bytes return nothing, as does an
 * unknown path.
 */
#include "config/embedded_files.h"

#include <brotli/decode.h>

namespace torvi::config {

std::optional<std::vector<std::uint8_t>> EmbeddedFileTable::get(std::string_view path) const {
  for (const auto& file : data_.files) {
    if (file.path != path) continue;
    std::vector<std::uint8_t> out(file.contents.size());
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::size_t available_in = file.contents.size();
    const std::uint8_t* next_in = file.contents.data();
    std::size_t written = 0;
    BrotliDecoderResult result;
    do {
      // Output starts at the compressed size and grows to twice plus 4096 each time it fills. An
      // empty file's first step gets 4096 bytes.
      if (written == out.size()) out.resize(out.size() * 2 + 4096);
      std::size_t available_out = out.size() - written;
      std::uint8_t* next_out = out.data() + written;
      result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
      // The decoder reduces available_out by what it wrote, so this is the total written so far.
      written = out.size() - available_out;
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // A stream that is cut short or corrupt yields nothing, not a partial file.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    out.resize(written);
    return out;
  }
  return std::nullopt;
}

}  // namespace torvi::config
