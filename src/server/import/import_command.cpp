/*
 * Runs one import without the HTTP side: the arguments become a request, the first administrator
 * in the user list becomes the account it runs for, and run_foundry_import does the work. Each
 * stage that fails prints its message to stderr and ends the coroutine with a nonzero status, so
 * later stages can rely on a valid request and an existing administrator. The arguments are read
 * before the database is touched.
 */
#include "server/import/import_command.hpp"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "foundry/report_json.hpp"
#include "json/json.hpp"
#include "server/db/server_db.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {

namespace {

// Flushed at once, so that output to the two streams appears in the order it was written.
void print_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void print_line_to(std::FILE* stream, std::string_view text) {
  print_to(stream, text);
  print_to(stream, "\n");
}

}  // namespace

std::variant<ImportRequest, ImportUsageError> parse_import_arguments(const std::vector<std::string>& args) {
  if (args.empty()) return ImportUsageError{};
  ImportRequest request;
  std::optional<std::string> folder;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The request member that an option with a value fills; null for a flag or the folder.
    std::optional<std::string>* valued = arg == "--into"     ? &request.world
                                         : arg == "--title"  ? &request.title
                                         : arg == "--system" ? &request.system
                                                             : nullptr;
    if (valued) {
      // An option at the very end has no value and clears an earlier one: "W --title Keep --title"
      // leaves no title. Otherwise the next argument is taken as it stands, so "--title
      // --no-packs" sets the title to "--no-packs".
      if (i + 1 == args.size()) {
        valued->reset();
        break;
      }
      *valued = args[++i];
    } else if (arg == "--skip-changed") {
      request.skip_changed = true;
    } else if (arg == "--no-packs") {
      request.packs = false;
    } else if (arg.starts_with("--")) {
      return ImportUsageError{};
    } else if (!arg.empty()) {
      // Empty arguments are skipped, but a second folder is a usage error.
      if (folder) return ImportUsageError{};
      folder = arg;
    }
  }
  if (!folder) return ImportUsageError{};
  request.path = std::move(*folder);
  return request;
}

std::string import_failure_line(const ApiError& error) {
  return fmt::format("import failed: ApiError({}, {})", error.status, json::debug_quoted(error.message));
}

boost::asio::awaitable<int> run_import_command(AppState& state, std::vector<std::string> args) {
  auto parsed = parse_import_arguments(args);
  if (std::holds_alternative<ImportUsageError>(parsed)) {
    print_line_to(stderr, import_usage_text);
    co_return 2;
  }
  ImportRequest request = std::get<ImportRequest>(std::move(parsed));

  auto users = co_await state.db.run([](Database& db) { return list_users(db); });
  // Points into users, which must stay alive and unchanged until the import has been given the id.
  const UserRow* admin = nullptr;
  if (users)
    for (const auto& user : *users)
      if (user.admin) {
        admin = &user;
        break;
      }
  if (!admin) {
    print_line_to(stderr, no_admin_text);
    co_return 1;
  }

  auto outcome = co_await run_foundry_import(state, admin->id, std::move(request));
  if (!outcome) {
    log_failure(outcome.error(), "import subcommand");
    print_line_to(stderr, import_failure_line(outcome.error()));
    co_return 1;
  }
  print_line_to(stdout, foundry::write_import_report(outcome->report));
  for (const auto& pack : outcome->packs)
    print_line_to(stderr, fmt::format("compendium {} ({} entries)", pack.pack.label, pack.pack.entries));
  print_line_to(stderr, fmt::format("imported into world \"{}\" ({})", outcome->world.title, outcome->world.id));
  co_return 0;
}

}  // namespace kestu::server
