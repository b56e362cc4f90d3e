// The outside inputs of content packs: versions, version requirements, pack.json text and
// pack zips. The first byte picks the reader; the rest is its input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "server/content/pack_manifest.hpp"
#include "server/content/pack_zip.hpp"
#include "server/content/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestu::server;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      // A requirement, a '|' and a version: parsed and matched.
      auto bar = text.find('|');
      auto requirement = parse_version_requirement(text.substr(0, bar));
      auto version = parse_version(bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1));
      if (requirement && version) (void)requirement_matches(*requirement, *version);
      break;
    }
    case 1: {
      auto version = parse_version(text);
      if (version) (void)compare_versions(*version, *version);
      break;
    }
    case 2:
      (void)parse_pack_manifest(text);
      (void)safe_relative_path(text);
      break;
    case 3: {
      static const std::filesystem::path dest =
          std::filesystem::temp_directory_path() / ("kestu-pack-fuzz-" + std::to_string(::getpid()));
      const UnzipLimits small{.max_total_bytes = 1u << 20, .max_entries = 1000};
      (void)unzip_pack(std::as_bytes(std::span(data + 1, size - 1)), dest, small);
      std::error_code ignored;
      std::filesystem::remove_all(dest, ignored);
      break;
    }
  }
  return 0;
}
