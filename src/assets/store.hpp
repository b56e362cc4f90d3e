#pragma once
// The asset store: every file kept once under the SHA-256 of its bytes, in one folder tree
// inside the data folder. The store is a plain value with no mutable state; the folders are
// its only state, and every file reaches its place by a rename.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fmt/format.h>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kestu::assets {

// SHA-256 of an asset's bytes. Its text form (64 lower-case hex digits) is its identity.
struct ContentHash {
  std::array<std::uint8_t, 32> bytes{};
  auto operator<=>(const ContentHash&) const = default;
};

ContentHash sha256_of(std::string_view bytes);
std::string hash_hex(const ContentHash& hash);

// ---------------------------------------------------------------------------------------
// Failures of every store operation.

namespace asset_error {
struct TooLarge {
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
};
struct UnsupportedType {};
struct ImageTooLarge {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t limit = 0;
};
struct InvalidHash {
  std::string text;
};
struct Image {
  std::string detail;  // the codec's own description
};
struct Json {
  std::string detail;  // the JSON reader's or writer's description
};
struct Io {
  std::string detail;  // the system's description
};
}  // namespace asset_error

using AssetError = std::variant<asset_error::TooLarge, asset_error::UnsupportedType, asset_error::ImageTooLarge,
                                asset_error::InvalidHash, asset_error::Image, asset_error::Json, asset_error::Io>;

std::string describe_asset_error(const AssetError& error);
// The HTTP status an ingest failure is answered with.
int asset_error_status(const AssetError& error);

// "invalid content hash {}" unless the text is 64 lower-case hex digits.
std::expected<ContentHash, AssetError> parse_content_hash(std::string_view text);
std::expected<ContentHash, AssetError> parse_content_hash(std::string&& text);

// ---------------------------------------------------------------------------------------

struct AssetStore {
  std::filesystem::path root;
  std::uint64_t max_bytes = 536870912;    // an asset of exactly this size is accepted
  std::uint64_t max_alloc = 2147483648;   // most memory one image decode may take
  std::uint32_t tile_threshold = 8192;    // tiles when the longer side is greater
  std::uint32_t tile_size = 2048;
  std::uint32_t thumb_size = 256;
  std::uint32_t max_side = 32768;

  // Creates objects, meta, thumbs, tiles and tmp (with parents), in this order; the first
  // that fails ends the call. Leftovers in tmp of processes no longer running are removed.
  static std::expected<AssetStore, AssetError> open(const std::filesystem::path& root);

  // Paths only: nothing here touches the disk.
  std::filesystem::path object_path(const ContentHash& hash) const;
  std::filesystem::path meta_path(const ContentHash& hash) const;
  std::filesystem::path thumb_path(const ContentHash& hash) const;
  std::filesystem::path tile_dir_path(const ContentHash& hash) const;
  std::filesystem::path tile_path(const ContentHash& hash, std::uint32_t level, std::uint32_t column,
                                  std::uint32_t row) const;
  // tmp/(hex of key)-(process id)-(process-wide counter): unique within the process, between
  // processes and between destinations.
  std::filesystem::path temp_path(const ContentHash& key) const;

  // Puts a complete file at `destination` (whose folder must exist) by writing a temporary
  // file and renaming it over; on failure the temporary file is deleted and `Io` returned.
  std::expected<void, AssetError> write_atomically(const std::filesystem::path& destination,
                                                   std::string_view bytes) const;
};

// The system's description of an error, as `Io` carries it.
AssetError io_error(const std::error_code& error);

}  // namespace kestu::assets

// Formatted text prints a hash in its text form.
template <>
struct fmt::formatter<kestu::assets::ContentHash> : fmt::formatter<std::string_view> {
  auto format(const kestu::assets::ContentHash& hash, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestu::assets::hash_hex(hash), ctx);
  }
};
