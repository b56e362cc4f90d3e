/*
 * Turns content hashes into text and paths, describes failures, and puts files in place. A hash's
 * hex form names the files that belong to an asset, so the path methods go through hash_hex.
 * AssetStore::open makes the folders and clears old temporary files; it has to run before
 * write_atomically, which writes into tmp and then renames. The names made by temp_path and the
 * check in is_dead_leftover must agree, or leftovers stay or the wrong entries go. The one
 * variable shared between stores is temp_counter.
 */
#include "assets/store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "platform/files.hpp"
#include "platform/overloaded.hpp"
#include "platform/process.hpp"

namespace kestu::assets {

namespace fs = std::filesystem;

// The digest is written straight into the hash's 32 bytes, exactly the length of a SHA-256 result;
// a longer digest would overrun the array.
ContentHash sha256_of(std::string_view bytes) {
  ContentHash hash;
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), hash.bytes.data(), &length, EVP_sha256(), nullptr);
  return hash;
}

// Each byte gives two digits, high half first: 0xBA becomes "ba".
std::string hash_hex(const ContentHash& hash) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < hash.bytes.size(); ++i) {
    text[2 * i] = digits[hash.bytes[i] >> 4];
    text[2 * i + 1] = digits[hash.bytes[i] & 0xF];
  }
  return text;
}

namespace {

int lower_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is refused: the text form is lower case only
}

}  // namespace

// The length is checked first, so the loop's highest index, 63, stays inside the text. A refusal
// carries its own copy of the text.
std::expected<ContentHash, AssetError> parse_content_hash(std::string_view text) {
  if (text.size() != 64) return std::unexpected(asset_error::InvalidHash{std::string(text)});
  ContentHash hash;
  for (std::size_t i = 0; i < 32; ++i) {
    int high = lower_hex_digit(text[2 * i]);
    int low = lower_hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected(asset_error::InvalidHash{std::string(text)});
    // Both digits are known to be 0 to 15 here, so the halves cannot overlap: "ba" gives 11 << 4 |
    // 10, which is 186.
    hash.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return hash;
}

// Chosen for temporary or moved strings. The caller's string is given up even when parsing fails;
// the result holds no view into the local copy, so it may outlive it.
std::expected<ContentHash, AssetError> parse_content_hash(std::string&& text) {
  std::string owned = std::move(text);
  return parse_content_hash(std::string_view{owned});
}

std::string describe_asset_error(const AssetError& error) {
  using namespace asset_error;
  return std::visit(
      Overloaded{
          [](const TooLarge& e) {
            return fmt::format("asset is {} bytes, which exceeds the {} byte limit", e.size, e.limit);
          },
          [](const UnsupportedType&) {
            // std::visit needs the same return type from every alternative, so the literal is
            // wrapped to match the std::string that fmt::format returns.
            return std::string(
                "unsupported asset type (accepted: WebP, PNG, JPEG, WebM, MP4, Ogg, MP3, WAV, FLAC)");
          },
          [](const ImageTooLarge& e) {
            return fmt::format("image is {}x{} px, which exceeds the {} px per-side limit", e.width, e.height,
                               e.limit);
          },
          [](const InvalidHash& e) { return fmt::format("invalid content hash {}", e.text); },
          [](const Image& e) { return fmt::format("image processing failed: {}", e.detail); },
          [](const Json& e) { return fmt::format("metadata (de)serialisation failed: {}", e.detail); },
          [](const Io& e) { return fmt::format("I/O error: {}", e.detail); },
      },
      error);
}

// The generic last case catches InvalidHash, Json and Io. An alternative added to AssetError
// without a case of its own would also become 500 here, with no complaint from the compiler.
int asset_error_status(const AssetError& error) {
  using namespace asset_error;
  return std::visit(Overloaded{
                        [](const TooLarge&) { return 413; },
                        [](const UnsupportedType&) { return 422; },
                        [](const ImageTooLarge&) { return 422; },
                        [](const Image&) { return 422; },
                        [](const auto&) { return 500; },
                    },
                    error);
}

AssetError io_error(const std::error_code& error) { return asset_error::Io{error.message()}; }

namespace {

// One counter for the whole process, so two stores opened on the same root still get different
// temporary names.
std::atomic<std::uint64_t> temp_counter{0};

std::error_code last_system_error() { return {errno, std::system_category()}; }

// A leftover of tmp named (64 hex)-(pid)-(n) whose process no longer runs.
bool is_dead_leftover(std::string_view name, pid_t own_pid) {
  // 68 is the shortest possible name: 64 digits, a dash, one digit of process id, a dash and one
  // digit of counter. The first 64 characters are not checked to be hex.
  if (name.size() < 68 || name[64] != '-') return false;
  std::string_view rest = name.substr(65);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  long long pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  // The number must fill the whole space between the dashes: "12a" stops early at the a and is
  // refused, as are an empty field, an overflow and zero.
  if (ec != std::errc{} || end != rest.data() + dash || pid <= 0) return false;
  if (pid == own_pid) return false;
  return platform::process_has_ended(pid);
}

}  // namespace

std::expected<AssetStore, AssetError> AssetStore::open(const fs::path& root) {
  AssetStore store;
  store.root = root;
  for (const char* folder : {"objects", "meta", "thumbs", "tiles", "tmp"}) {
    // A folder that already exists is no error, so opening the same root again works.
    std::error_code ec;
    fs::create_directories(root / folder, ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  // A process that died mid-write leaves its temporary files behind; clear them so tmp does
  // not grow without end. Writes of running processes (this one included) are left alone.
  std::error_code ec;
  pid_t own_pid = ::getpid();
  // Failing to list tmp ends the clearing but does not fail open. increment reports through ec,
  // where ++ would throw.
  for (fs::directory_iterator it{root / "tmp", ec}, end; !ec && it != end; it.increment(ec)) {
    if (!is_dead_leftover(it->path().filename().string(), own_pid)) continue;
    std::error_code ignored;
    // remove_all also handles leftovers that are folders. One that cannot be removed is skipped.
    fs::remove_all(it->path(), ignored);
  }
  return store;
}

// The first two digits become a subfolder, which spreads objects over at most 256 folders. open
// does not create these, so the subfolder must be made before write_atomically is given this path.
fs::path AssetStore::object_path(const ContentHash& hash) const {
  std::string hex = hash_hex(hash);
  return root / "objects" / hex.substr(0, 2) / hex.substr(2);
}

fs::path AssetStore::meta_path(const ContentHash& hash) const { return root / "meta" / (hash_hex(hash) + ".json"); }

fs::path AssetStore::thumb_path(const ContentHash& hash) const {
  return root / "thumbs" / (hash_hex(hash) + ".webp");
}

fs::path AssetStore::tile_dir_path(const ContentHash& hash) const { return root / "tiles" / hash_hex(hash); }

fs::path AssetStore::tile_path(const ContentHash& hash, std::uint32_t level, std::uint32_t column,
                               std::uint32_t row) const {
  return tile_dir_path(hash) / std::to_string(level) / fmt::format("{}_{}.webp", column, row);
}

fs::path AssetStore::temp_path(const ContentHash& key) const {
  // Relaxed order is enough: only the number must be unique, and no other data is published
  // through it.
  std::uint64_t n = temp_counter.fetch_add(1, std::memory_order_relaxed);
  return root / "tmp" / fmt::format("{}-{}-{}", hash_hex(key), ::getpid(), n);
}

std::expected<void, AssetError> AssetStore::write_atomically(const fs::path& destination,
                                                             std::string_view bytes) const {
  // Hashing the destination path, not the content, gives a name of fixed length without slashes,
  // in the form is_dead_leftover expects.
  fs::path temp = temp_path(sha256_of(destination.string()));
  auto fail = [&](std::error_code error) -> std::expected<void, AssetError> {
    ::unlink(temp.c_str());  // whether this succeeds changes nothing for the caller
    return std::unexpected(io_error(error));
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The error is read before fail runs, since its unlink could overwrite errno.
  if (fd < 0) return fail(last_system_error());
  if (auto written = platform::write_all(fd, bytes); !written) {
    ::close(fd);
    return fail(written.error());
  }
  // Some file systems report a failed write only at close, so this is checked before the file can
  // replace a good one.
  if (::close(fd) != 0) return fail(last_system_error());
  std::error_code ec;
  // On POSIX the rename replaces an existing file in one step, so a reader sees the old content or
  // the new. It needs tmp and the destination on the same file system.
  fs::rename(temp, destination, ec);
  if (ec) return fail(ec);
  return {};
}

}  // namespace kestu::assets
