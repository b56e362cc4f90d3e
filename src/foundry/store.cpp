/*
 * Reads a Foundry LevelDB store into JSON documents grouped by collection, working on a private
 * copy so that the live store is never opened as a database. A read checks the store name, makes a
 * folder under the temporary directory, copies the plain files there, opens the copy and passes
 * each entry to add_store_entry. Folder names join the process id with a process-wide counter, and
 * a cleanup uses that id to delete copies whose process has ended. Embedded documents are later
 * found through the key prefix they share with their parent.
 */
#include "foundry/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include "foundry/files.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace kestu::foundry {

namespace fs = std::filesystem;

namespace {

// Shared by all reads in the process. The atomic step gives each attempt its own number, even when
// two threads read at once.
std::atomic<std::uint64_t> private_copy_counter{0};

// Enough tries that another user's folders planted at the next names cannot stop a read,
// few enough that a broken temporary folder fails at once.
constexpr int max_private_folder_tries = 1000;

std::string errno_text(int error) { return std::strerror(error); }

// The private folder, removed with everything in it when the read ends, on every path.
struct PrivateFolder {
  // Stays empty until mkdir has succeeded, so the destructor cannot remove a folder that this read
  // did not make.
  fs::path path;
  PrivateFolder() = default;
  // Two owners of one path would delete the folder while the other still uses it, so copying is
  // ruled out.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() {
    if (path.empty()) return;
    std::error_code ec;
    // A destructor must not throw, so a failure is dropped here. What stays behind can be removed
    // by remove_leftover_private_copies once this process has ended.
    fs::remove_all(path, ec);
  }
};

// Used both to make names and to recognise them. If the two forms drifted apart, leftovers would
// no longer be found.
constexpr std::string_view private_copy_prefix = "kestu-foundry-";

// The process id in a private folder's name "kestu-foundry-(pid)-(n)", or none for another name.
std::optional<long long> private_copy_owner(std::string_view name) {
  if (!name.starts_with(private_copy_prefix)) return std::nullopt;
  name.remove_prefix(private_copy_prefix.size());
  auto dash = name.find('-');
  // Both numbers must be present. In "kestu-foundry-123-4" the dash is at 3 after the prefix; "-4"
  // (dash at 0) and "123-" are refused.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  long long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc{} || end != name.data() + dash) return std::nullopt;
  std::uint64_t n = 0;
  auto [rest_end, rest_ec] = std::from_chars(name.data() + dash + 1, name.data() + name.size(), n);
  // The second number is parsed only to check the name to its end, so "123-4-old" is not taken for
  // one of our folders.
  if (rest_ec != std::errc{} || rest_end != name.data() + name.size()) return std::nullopt;
  return pid;
}

// Made with one mkdir of mode 0700 that fails when the name exists, so a folder or link that
// another local user planted under a guessable name is never used: the next number is taken.
std::expected<void, FoundryError> make_private_folder(PrivateFolder& folder) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(IoFailure{"temporary folder", ec.message()});
  for (int attempt = 0; attempt < max_private_folder_tries; ++attempt) {
    fs::path candidate = temp / fmt::format("{}{}-{}", private_copy_prefix, ::getpid(), private_copy_counter.fetch_add(1));
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      folder.path = std::move(candidate);
      return {};
    }
    // Only a taken name is worth another try; a full disk or missing permission would fail the
    // same way each time.
    if (errno != EEXIST) return std::unexpected(IoFailure{path_text(candidate), errno_text(errno)});
  }
  return std::unexpected(IoFailure{path_text(temp), "no free name for a private folder"});
}

// Closes its descriptor on every return. It must not be copied, as both copies would close the
// same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

enum class CopyOutcome { copied, skipped };

// Copies one plain file of the store. Neither side follows a link; the copy must be new.
std::expected<CopyOutcome, std::string> copy_store_file(const fs::path& from, const fs::path& to) {
  // O_NONBLOCK keeps the open from waiting for a writer if the entry has turned into a named pipe;
  // the check below then skips it.
  Fd source{::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (source.fd < 0) {
    if (errno == ELOOP) return CopyOutcome::skipped;  // became a link after the listing
    return std::unexpected(errno_text(errno));
  }
  struct stat info{};
  if (::fstat(source.fd, &info) != 0) return std::unexpected(errno_text(errno));
  // Checked on the open descriptor, not the path, so the file tested is the very one that is
  // copied.
  if (!S_ISREG(info.st_mode)) return CopyOutcome::skipped;
  Fd target{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (target.fd < 0) return std::unexpected(errno_text(errno));
  // The kernel copies without a buffer of ours where it can; other file systems fall back.
  for (;;) {
    // Null offsets make the kernel advance both descriptors' own positions. Each call moves at
    // most 1 GiB, so the loop runs until 0 marks the end of the file.
    ssize_t moved = ::copy_file_range(source.fd, nullptr, target.fd, nullptr, 1 << 30, 0);
    if (moved > 0) continue;
    if (moved == 0) return CopyOutcome::copied;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(errno_text(errno));
    break;
  }
  // Starts where the kernel copy stopped, since both file positions have already moved; nothing is
  // copied twice.
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    ssize_t got = ::read(source.fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (got == 0) break;
    if (auto written = platform::write_all(target.fd, {buffer.data(), static_cast<std::size_t>(got)}); !written)
      return std::unexpected(errno_text(written.error().value()));
  }
  return CopyOutcome::copied;
}

std::expected<void, FoundryError> copy_store(const fs::path& store_folder, const fs::path& copy) {
  auto failure = [&](std::string error) { return std::unexpected(IoFailure{path_text(store_folder), std::move(error)}); };
  if (::mkdir(copy.c_str(), 0700) != 0) return failure(errno_text(errno));
  std::error_code ec;
  fs::directory_iterator it(store_folder, ec);
  if (ec) return failure(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {  // a failed step ends the walk with ec set
    const fs::path& entry = it->path();
    // LevelDB makes a lock file of its own when the copy is opened.
    if (entry.filename() == "LOCK") continue;  // the live store's lock stays Foundry's
    auto status = it->symlink_status(ec);
    if (ec) return failure(ec.message());
    if (!fs::is_regular_file(status)) continue;
    auto copied = copy_store_file(entry, copy / entry.filename());
    if (!copied) return failure(copied.error());
  }
  if (ec) return failure(ec.message());
  return {};
}

}  // namespace

void remove_leftover_private_copies() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return;
  const long long own_pid = ::getpid();
  for (fs::directory_iterator it{temp, ec}, end; !ec && it != end; it.increment(ec)) {
    auto owner = private_copy_owner(it->path().filename().native());
    // This process's own folders are left alone, as a read may still be using them.
    if (!owner || *owner == own_pid || !platform::process_has_ended(*owner)) continue;
    // Only a real folder of this user: a link or another user's folder under the name is left.
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    // A separate error code, because a failed removal stored in ec would end the loop before the
    // other leftovers are reached.
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// Counts open brackets without parsing, so the depth is known before the parser sees the text.
// Brackets inside strings do not count: {"a":[1,"]"]} gives 2. Past the limit it stops early and
// returns limit + 1, so callers must compare with "greater than". Whether brackets match is left
// to the parser.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not take the unsigned depth below 0, where it would wrap to
        // a huge number.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

// Splits "!scenes.levels!S.L" into collection "scenes.levels" and key "S.L". Keys without two
// exclamation marks are ignored, while values that are too deep or fail to parse have their full
// key recorded in unreadable_keys.
EntryOutcome add_store_entry(FoundryStore& store, std::string_view key_bytes, std::string_view value) {
  std::string key = lossy_utf8(key_bytes);
  if (!key.starts_with('!')) return EntryOutcome::not_a_document;
  auto second = key.find('!', 1);
  if (second == std::string::npos) return EntryOutcome::not_a_document;
  if (json_nesting_depth(value, store_value_max_depth) > store_value_max_depth) {
    store.unreadable_keys.push_back(std::move(key));
    return EntryOutcome::unreadable;
  }
  auto parsed = json::parse(value);
  if (!parsed) {
    store.unreadable_keys.push_back(std::move(key));
    return EntryOutcome::unreadable;
  }
  // Reached only after a successful parse, so an unreadable value does not leave an empty
  // collection behind.
  auto& collection = store.collections[key.substr(1, second - 1)];
  // When two entries end up with the same key, the later one wins.
  collection.insert_or_assign(key.substr(second + 1), std::move(*parsed));
  return EntryOutcome::added;
}

std::expected<FoundryStore, FoundryError> read_leveldb_pack(const fs::path& store_folder) {
  PrivateFolder folder;
  if (auto made = make_private_folder(folder); !made) return std::unexpected(made.error());
  fs::path copy = folder.path / "db";
  if (auto copied = copy_store(store_folder, copy); !copied) return std::unexpected(copied.error());

  leveldb::Options options;
  // A folder that holds no database must give an error, not a new empty store.
  options.create_if_missing = false;
  leveldb::DB* raw = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, copy.string(), &raw);
  if (!status.ok()) return std::unexpected(LevelDbFailure{path_text(store_folder), status.ToString()});
  std::unique_ptr<leveldb::DB> db(raw);  // closed before the folder goes (declared after it)

  FoundryStore store;
  leveldb::ReadOptions read;
  read.fill_cache = false;
  // Declared after db and so destroyed before it, as LevelDB requires of its iterators.
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(read));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    // These slices point into the iterator's memory and are valid only until Next, so the entry
    // must be handled within this step.
    leveldb::Slice key = it->key(), value = it->value();
    add_store_entry(store, {key.data(), key.size()}, {value.data(), value.size()});
  }
  // A walk that stopped on a damaged table must not pass for the whole store.
  if (!it->status().ok()) return std::unexpected(LevelDbFailure{path_text(store_folder), it->status().ToString()});
  return store;
}

std::expected<FoundryStore, FoundryError> open_world_collection(const FoundryManifest& manifest,
                                                                std::string_view store_name) {
  if (!stays_inside(store_name)) return std::unexpected(MessageFailure{fmt::format("{}: not a store name", store_name)});
  fs::path store_folder = manifest.folder / "data" / store_name;
  std::error_code ec;
  // LevelDB keeps a CURRENT file in each database. Without one the world has no such collection,
  // which counts as an empty store and not as an error.
  if (!fs::exists(fs::symlink_status(store_folder / "CURRENT", ec))) return FoundryStore{};
  return read_leveldb_pack(store_folder);
}

double number_or_zero(const json::Value* value) {
  if (value && value->is_number()) return value->get<double>();
  return 0;
}

std::vector<EmbeddedChild> embedded_children(const FoundryCollections& collections, std::string_view collection,
                                             std::string_view parent_key) {
  std::vector<EmbeddedChild> children;
  auto found = collections.find(collection);
  if (found == collections.end()) return children;
  // The dot keeps parent "S1" from also matching the children of "S10".
  std::string prefix = std::string(parent_key) + ".";
  const auto& documents = found->second;
  for (auto it = documents.lower_bound(prefix); it != documents.end() && it->first.starts_with(prefix); ++it) {
    // A further dot means a deeper level: for parent "S", the key "S.R" is a child, but "S.R.B"
    // belongs to "S.R".
    if (std::string_view(it->first).substr(prefix.size()).find('.') != std::string_view::npos) continue;
    // Points into the caller's collections, which must outlive the result and stay unchanged while
    // it is used.
    children.emplace_back(it->first, &it->second);
  }
  auto sort_key = [](const EmbeddedChild& child) {
    const json::Value& doc = *child.second;
    if (!doc.is_object()) return 0.0;
    auto sort = doc.find("sort");
    return number_or_zero(sort == doc.end() ? nullptr : &*sort);
  };
  // The sort is stable, so equal sort values stay in key order. With A at 5, B without a sort (0)
  // and C at 5, the result is B, A, C.
  std::ranges::stable_sort(children, total_less, sort_key);
  return children;
}

}  // namespace kestu::foundry
