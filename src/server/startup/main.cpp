// kestu-server: the program entry. It builds the runtime and runs the start-up body on it:
// logging, command line, settings, the unpacked files, the application state, the listener,
// the banner, the first-run link, the router, the stop signals, serving, and a last save.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "foundry/store.hpp"
#include "platform/browser.hpp"
#include "json/json.hpp"
#include "platform/folder_lock.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "server/core/runtime_thread.hpp"
#include "server/state/app_state.hpp"
#include "server/accounts/auth.hpp"
#include "server/ddpacks/packs.hpp"
#include "server/effects/import.hpp"
#include "server/generators/generation_link.hpp"
#include "server/settings/bundle.hpp"
#include "server/settings/config.hpp"
#include "server/http/server.hpp"
#include "server/import/import_command.hpp"
#include "server/packs/pack_writers.hpp"
#include "server/startup/https.hpp"
#include "server/session/session_table.hpp"
#include "server/startup/routes.hpp"
#include "server/startup/server_settings.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace kestu::server {
namespace {

constexpr std::string_view default_log_filter = "kestu_server=info";
// Every log target of the server, each with its own logger.
constexpr std::string_view log_targets[] = {"kestu_server", "kestu_server::bundle", "kestu_server::https",
                                            "kestu_server::serverinfo", "kestu_server::ws"};
constexpr std::string_view usage_text =
    "usage: kestu-server [--port N] [--bind ADDRESS] [--data FOLDER] [--config FILE] [--no-browser]\n"
    "       kestu-server import <foundry world folder> [options]   (kestu-server import --help)\n"
    "Settings come from kestu.toml (beside the program in a packaged build), overridden by KESTU_PORT,\n"
    "KESTU_BIND, KESTU_DATA and KESTU_CONFIG, overridden in turn by the flags.";

std::shared_ptr<spdlog::logger> logger() { return spdlog::get("kestu_server"); }

// In the data folder: held by the program that writes it.
constexpr std::string_view data_lock_file = "kestu.lock";

// Writes "Kestu: {message}" to standard error and ends the process with status 1, running
// no clean-up.
[[noreturn]] void fatal(std::string_view message) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& each) { each->flush(); });
  std::fflush(stdout);
  std::string line = fmt::format("Kestu: {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  _exit(1);
}

// The same for a failed start-up step: a storage failure or a fault is logged first, with its cause.
[[noreturn]] void fatal(const ApiError& error, std::string_view step) {
  log_failure(error, step);
  fatal(error.message);
}

// An internal failure: the step's name and the error, a non-zero status.
[[noreturn]] void internal_failure(std::string_view step, std::string_view error) {
  std::fflush(stdout);
  std::string line = fmt::format("{}: {}\n", step, error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  _exit(101);
}

// ---------------------------------------------------------------------------------------
// Logging: one logger per target on one standard-output sink. The filter is a list of
// directives ("warn", "kestu_server=debug", "kestu_server::bundle=off") where a target
// directive covers the target and the targets below it ("kestu_server::…").

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

struct LogFilter {
  spdlog::level::level_enum fallback = spdlog::level::err;  // targets no directive names
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;
};

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view directive = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (directive.empty()) continue;
    auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = level_named(directive)) filter.fallback = *level;
      else filter.targets.emplace_back(std::string(directive), spdlog::level::trace);  // a bare target: everything
    } else {
      auto level = level_named(directive.substr(equals + 1));
      if (!level || equals == 0) return std::nullopt;
      filter.targets.emplace_back(std::string(directive.substr(0, equals)), *level);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

spdlog::level::level_enum level_for(const LogFilter& filter, std::string_view target) {
  std::size_t best_length = 0;
  std::optional<spdlog::level::level_enum> best;
  for (const auto& [name, level] : filter.targets) {
    bool covers = target == name || (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
    if (covers && (!best || name.size() >= best_length)) {
      best = level;
      best_length = name.size();
    }
  }
  return best.value_or(filter.fallback);
}

// `to_standard_error`: for the import subcommand, whose standard output is its report.
void start_logging(bool to_standard_error) {
  const char* no_color = std::getenv("NO_COLOR");
  auto color = (no_color && *no_color) ? spdlog::color_mode::never : spdlog::color_mode::automatic;
  spdlog::sink_ptr sink;
  if (to_standard_error)
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color);
  else
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(color);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                 spdlog::pattern_time_type::utc));
  std::optional<LogFilter> filter;
  if (const char* from_environment = std::getenv("SPDLOG_LEVEL")) filter = parse_log_filter(from_environment);
  if (!filter) filter = parse_log_filter(default_log_filter);
  for (std::string_view target : log_targets) {
    auto each = std::make_shared<spdlog::logger>(std::string(target), sink);
    each->set_level(level_for(*filter, target));
    each->flush_on(spdlog::level::trace);
    spdlog::register_logger(each);
  }
  auto fallback = std::make_shared<spdlog::logger>("", sink);
  fallback->set_level(filter->fallback);
  spdlog::set_default_logger(fallback);
}

// ---------------------------------------------------------------------------------------
// Stopping. The signal watcher thread finds what it stops here once serving is about to
// start; before that a stop signal ends the process the default way.

struct ServingState {
  AppStatePtr state;
  std::shared_ptr<http::HttpServer> server;
  std::shared_ptr<HttpsHandle> https;
};

std::mutex serving_mutex;
std::shared_ptr<ServingState> serving_slot;

// The io_contexts that serve connections, one thread each; main() fills it before async_main
// starts. Alone per thread, a connection's steps never wake another thread.
std::vector<asio::any_io_executor> connection_executors;

constexpr std::string_view shutting_down_reason = "the server is shutting down";

// Tells every session the server is going away.
void close_sessions_for_shutdown(AppState& state) {
  auto live_lock = state.live_mutex.lock_blocking();
  if (state.live) close_all_sessions(*state.live, shutting_down_reason);
}

void watch_stop_signals() {
  for (;;) {
    platform::StopSignal received = platform::wait_for_stop_signal();
    std::shared_ptr<ServingState> serving;
    {
      std::lock_guard lock(serving_mutex);
      serving = serving_slot;
    }
    if (!serving) platform::end_by_default(received);
    if (received == platform::StopSignal::interrupt) {
      // A second Ctrl-C is not ours: it ends the process at once.
      platform::release_interrupt();
      logger()->info("shutting down");
    } else {
      logger()->info("the window was closed: saving and stopping");
    }
    flush_live_world(*serving->state);
    close_sessions_for_shutdown(*serving->state);
    stop_https(*serving->https);
    http::request_stop(*serving->server);
  }
}

// ---------------------------------------------------------------------------------------
// Start-up

std::string banner(const ServerSettings& settings, std::uint16_t port) {
  std::string out = "Kestu is running.\n";
  out += fmt::format("  On this computer:  http://localhost:{}\n", port);
  if (!settings.bind.is_loopback()) {
    for (const auto& address : lan_address())
      out += fmt::format("  On your network:   http://{}:{}\n", url_host(address), port);
    out += fmt::format(
        "  From the internet: forward port {} (TCP) on your router to this computer; Setup → Server shows the address.\n",
        port);
  }
  if (settings.settings_path) out += fmt::format("  Settings:          {}\n", settings.settings_path->string());
  out += fmt::format("  Data:              {}\n", settings.data.string());
  return out;
}

// The first-run link's join path ("/join/{token}") when no administrator has set a password
// yet. A database failure here ends start-up.
std::optional<std::string> first_run_join_path(AppState& state) {
  auto join_path = bootstrap_admin(state);
  if (!join_path) internal_failure("bootstrap", join_path.error().message);
  return std::move(*join_path);
}

asio::awaitable<void> async_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The start-up's own flags come out wherever they stand, so what is left starts with the
  // subcommand whether the flags came before it or after.
  auto command_line = gather_overrides(args, process_environment());
  const bool import_command = !args.empty() && args.front() == "import";
  start_logging(import_command);
  auto any_of = [&](std::string_view a, std::string_view b) {
    return std::ranges::any_of(args, [&](const std::string& each) { return each == a || each == b; });
  };
  if (!import_command && any_of("-h", "--help")) {
    fmt::print("{}\n", usage_text);
    co_return;
  }
  if (any_of("-V", "--version")) {
    fmt::print("kestu-server {} (build {})\n", program_version, build_id());
    co_return;
  }

  std::optional<fs::path> program_file;
  if (auto own = platform::own_program_path()) program_file = *own;
  if (!command_line) fatal(command_line.error(), "start-up: command line");
  auto startup = load_startup_settings(*command_line, program_file);
  if (!startup) fatal(startup.error(), "start-up: settings");
  const ServerSettings& settings = startup->settings;

  // One program at a time writes a data folder: a server, or an import beside a stopped one.
  std::error_code made;
  fs::create_directories(settings.data, made);
  auto folder_lock = platform::try_lock_file(settings.data / std::string(data_lock_file));
  if (!folder_lock) {
    if (folder_lock.error().kind == platform::LockFailure::held_elsewhere) {
      if (import_command) {
        std::string line = fmt::format("{}\n", server_running_text);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        _exit(1);
      }
      fatal(fmt::format("another Kestu server is using {}", settings.data.string()));
    }
    fatal(fmt::format("could not lock the data folder {}: {}", settings.data.string(), folder_lock.error().detail));
  }

  // A Foundry import killed part-way leaves its copy of the world's store behind.
  foundry::remove_leftover_private_copies();

  auto build_folder = unpack_bundle(settings.data);
  if (!build_folder)
    fatal(with_text_prefix(std::move(build_folder).error(),
                           fmt::format("could not unpack Kestu's files into {}: ", app_folder(settings.data).string())),
          "start-up: unpacking");
  BundleFolders folders = bundle_folders(*build_folder, process_environment());

  auto opened = open_app_state(settings.data, folders.systems, folders.packs);
  if (!opened) fatal(fmt::format("could not open the data folder {}: {}", settings.data.string(), opened.error().message));
  AppStatePtr state = std::move(*opened);
  connect_generation_tools(*state);
  // The built-in compendiums of the installed game systems; never stops the start-up.
  install_builtin_packs(*state);
  {
    std::unique_lock lock(state->settings_mutex);
    state->settings_in_effect = settings;
  }

  if (import_command) {
    int status = co_await run_import_command(*state, std::vector<std::string>(args.begin() + 1, args.end()));
    flush_live_world(*state);
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& each) { each->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  if (!args.empty()) {
    fatal(fmt::format("unknown argument \"{}\"\n{}", args.front(), usage_text));
  }

  auto executor = co_await asio::this_coro::executor;
  // The listener's connection cap follows the open file limit, taken when it is bound.
  if (auto raised = platform::raise_open_file_limit(); !raised)
    logger()->warn("could not raise the open file limit: {}", json::log_text(raised.error()));
  auto bound = http::bind_http_server(executor, settings.bind.to_string(), settings.port);
  if (!bound) {
    if (bound.error().address_in_use)
      fatal(fmt::format("port {} is already in use (is Kestu already running?). Choose another with --port, or "
                        "`port` in kestu.toml.",
                        settings.port));
    std::string address = settings.bind.is_v6() ? fmt::format("[{}]:{}", settings.bind.to_string(), settings.port)
                                                : fmt::format("{}:{}", settings.bind.to_string(), settings.port);
    fatal(fmt::format("could not listen on {}: {}", address, bound.error().message));
  }
  std::shared_ptr<http::HttpServer> server = std::move(*bound);
  http::spread_connections(*server, connection_executors);
  std::uint16_t port = http::bound_port(*server);
  logger()->info("serving {} on http://{}", json::log_text(folders.web.string()), http::bound_address_text(*server));
  const http::ConnectionLimits limits = http::connection_limits(*server);
  auto files = platform::open_file_limit();
  logger()->info("at most {} connections at once, {} from one address (open file limit {})", limits.connections,
                 limits.per_address, files ? std::to_string(*files) : std::string("unlimited"));

  fmt::print("{}", banner(settings, port));
  std::fflush(stdout);

  if (auto join_path = first_run_join_path(*state)) {
    std::string link = fmt::format("http://localhost:{}{}", port, *join_path);
    // The link is a secret: the console shows it, the log line only where it leads.
    logger()->warn("first run: open {} to set the admin password",
                   fmt::format("http://localhost:{}{}…", port, join_path_prefix));
    fmt::print("\nFirst run: open {} to set the admin password.\n\n", link);
    std::fflush(stdout);
    if (!startup->no_browser) {
      if (auto opened_browser = platform::open_in_browser(link); !opened_browser)
        logger()->debug("could not open a browser: {}", json::log_text(opened_browser.error()));
    }
  }

  auto router = std::make_shared<const http::Router>(build_router(state, folders.web, executor));

  auto https_handle = std::make_shared<HttpsHandle>();
  https_handle->connection_executors = connection_executors;
  {
    std::lock_guard lock(serving_mutex);
    serving_slot = std::make_shared<ServingState>(ServingState{state, server, https_handle});
  }

  // HTTPS: the settings are checked now (a bad [https] table ends start-up); the listener
  // runs as a task of its own whose failures leave plain HTTP serving.
  auto https_plan = check_https_settings(settings.https, settings_folder(settings));
  if (!https_plan) fatal(https_plan.error(), "start-up: https settings");
  if (*https_plan) {
    std::uint16_t https_port = std::visit([](const auto& plan) { return plan.port; }, **https_plan);
    if (https_port == settings.port)
      fatal(fmt::format("the HTTPS port and the port are both {}: choose different ones", https_port));
    std::string where;
    if (const auto* acme = std::get_if<AcmePlan>(&**https_plan))
      where = acme->port == default_https_port ? fmt::format("https://{}", acme->domain)
                                               : fmt::format("https://{}:{}", acme->domain, acme->port);
    else
      where = std::get<FilesPlan>(**https_plan).cert.string();
    fmt::print("  HTTPS:             port {} ({})\n", https_port, where);
    std::fflush(stdout);
    asio::co_spawn(executor, https_task(**https_plan, settings.bind, state, router, https_handle), asio::detached);
  }

  {
    const RuntimeThreadMark serving_thread;
    co_await http::serve(server, router, state);
  }
  stop_ddpack_import(ddpacks_state(*state));
  stop_effects_import(effects_state(*state));
  flush_live_world(*state);
}

}  // namespace
}  // namespace kestu::server

int main(int argc, char** argv) {
  // Before any other thread exists, so every thread inherits the mask.
  kestu::platform::block_stop_signals();
  std::thread(kestu::server::watch_stop_signals).detach();

  // One io_context per thread, as an event loop each: the first also runs the start-up body
  // and what it spawns; accepted connections are dealt out to all of them in turn.
  unsigned thread_count = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < thread_count; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    kestu::server::connection_executors.push_back(contexts.back()->get_executor());
  }
  asio::io_context& runtime = *contexts.front();
  // The other contexts wait for connections until the start-up body ends.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (unsigned i = 1; i < thread_count; ++i) keep_running.push_back(asio::make_work_guard(*contexts[i]));
  asio::co_spawn(runtime, kestu::server::async_main(argc, argv), [&](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        kestu::server::internal_failure("server", error.what());
      } catch (...) {
        kestu::server::internal_failure("server", "unknown failure");
      }
    }
    for (auto& context : contexts) context->stop();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < thread_count; ++i)
    workers.emplace_back([&context = *contexts[i]] {
      const kestu::server::RuntimeThreadMark worker;
      context.run();
    });
  runtime.run();
  for (auto& worker : workers) worker.join();
  spdlog::shutdown();
  return 0;
}
