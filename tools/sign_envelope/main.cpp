// Signing tool for development and tests.
//   torvi_sign_envelope keygen SEED_FILE PUBLIC_FILE
//   torvi_sign_envelope sign SEED_FILE PAYLOAD_FILE [object|reversed|array]   (envelope on stdout)
//   torvi_sign_envelope publish SEED_FILE FILES_DIR VERSION OUT_DIR
//       writes OUT_DIR/game.json (the signed catalog of every file below FILES_DIR) and
//       OUT_DIR/blobs/{sha256} (a hard link, or a copy across file systems)
//   torvi_sign_envelope publish-launcher SEED_FILE LAUNCHER SERVICE VERSION OUT_DIR [NOTES]
//       writes OUT_DIR/launcher.json (the signed manifest of the two executables as release
//       VERSION) and OUT_DIR/launcher/releases/{VERSION}/{sha256}/{name}
#include <fstream>
#include <iostream>
#include <sstream>

#include "launcher_release.h"
#include "publish.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode, so the bytes come back unchanged with no newline
// translation; a file that cannot be opened throws, which main turns into exit code 1.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Truncates any existing file; the stream is checked after writing, so a failed open or a failed
// write both throw.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Trailing newlines, carriage returns and spaces are stripped so a seed file saved with a final
// newline still decodes; the rest must be Base64 of exactly 32 bytes or keypair_from_seed throws.
torvi::signing::KeyPair key_from(const fs::path& seed_file) {
  std::string seed = read_text(seed_file);
  while (!seed.empty() && (seed.back() == '\n' || seed.back() == '\r' || seed.back() == ' ')) seed.pop_back();
  return torvi::signing::keypair_from_seed(seed);
}

// Exit code 2 marks a bad command line, kept apart from the 1 returned for failures while running.
int usage() {
  std::cerr << "usage: torvi_sign_envelope keygen SEED_FILE PUBLIC_FILE\n"
               "       torvi_sign_envelope sign SEED_FILE PAYLOAD_FILE [object|reversed|array]\n"
               "       torvi_sign_envelope publish SEED_FILE FILES_DIR VERSION OUT_DIR\n"
               "       torvi_sign_envelope publish-launcher SEED_FILE LAUNCHER SERVICE VERSION OUT_DIR [NOTES]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    // Each command matches only with its exact argument count; a known command with the wrong
    // count falls through to usage below.
    if (command == "keygen" && argc == 4) {
      auto pair = torvi::signing::make_keypair();
      write_text(argv[2], pair.seed_text());
      write_text(argv[3], pair.public_text());
      return 0;
    }
    // The optional fifth argument picks the envelope form, with object as the default; any other
    // name is a usage error.
    if (command == "sign" && (argc == 4 || argc == 5)) {
      auto form = torvi::signing::Form::object;
      if (argc == 5) {
        const std::string name = argv[4];
        if (name == "reversed")
          form = torvi::signing::Form::reversed;
        else if (name == "array")
          form = torvi::signing::Form::array;
        else if (name != "object")
          return usage();
      }
      // No newline is appended, so stdout holds exactly the envelope bytes.
      std::cout << torvi::signing::make_envelope(read_text(argv[3]), key_from(argv[2]), form);
      return 0;
    }
    if (command == "publish" && argc == 6) {
      // std::stoull throws on a non-numeric VERSION, and the catch below reports it.
      auto publication = torvi::signing::publish_folder(argv[3], std::stoull(argv[4]), key_from(argv[2]));
      const fs::path out = argv[5];
      fs::create_directories(out / "blobs");
      // game.json is written before the blobs it names, and blobs are keyed by digest, so files
      // with identical contents share one blob and a blob already present is left as it is.
      write_text(out / "game.json", publication.envelope);
      for (const auto& file : publication.files) {
        const fs::path blob = out / "blobs" / file.sha256;
        if (fs::exists(blob)) continue;
        std::error_code error;
        // The error_code overload does not throw; any link failure, such as across file systems,
        // falls back to a copy, and a failed copy throws.
        fs::create_hard_link(file.source, blob, error);
        if (error) fs::copy_file(file.source, blob);
      }
      std::cerr << publication.files.size() << " files published as release " << argv[4] << "\n";
      return 0;
    }
    if (command == "publish-launcher" && (argc == 7 || argc == 8)) {
      // Without NOTES, version 3 gives "Launcher release 3.".
      const std::string notes = argc == 8 ? argv[7] : "Launcher release " + std::string(argv[5]) + ".";
      auto release = torvi::signing::launcher_release(argv[5], notes, argv[3], argv[4]);
      // The returned envelope is not needed here; the manifest is already on disk.
      torvi::signing::publish_launcher_release(release, key_from(argv[2]), argv[6]);
      std::cerr << "launcher release " << argv[5] << " published in " << argv[6] << "\n";
      return 0;
    }
    return usage();
  } catch (const std::exception& error) {
    std::cerr << "torvi_sign_envelope: " << error.what() << "\n";
    return 1;
  }
}
