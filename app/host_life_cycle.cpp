#include "app/host_life_cycle.hpp"
#include "core/product_version.hpp"

#include <chrono>
#include <string>

#include "app/command_line.hpp"
#include "config/allowlist.hpp"
#include "connection/server_socket/connector.hpp"
#include "connection/session_contract.hpp"
#include "core/log.hpp"
#include "native_messaging/host_event.hpp"
#include "native_messaging/outbox.hpp"
#include "platform/api/thread.hpp"
#include "runtime/runtime.hpp"
#include "session/blocking_executor.hpp"
#include "session/capture_services.hpp"
#include "session/loop.hpp"
#include "session/session.hpp"
#include "support/diagnose/diagnostics_service.hpp"

namespace zarn::host {

namespace {

// The runtime's coroutines (each capture's socket task, the diagnostics job) wait on I/O
// and hand blocking calls to the pool, so their steps are short; a second worker keeps
// one task moving while another's step runs. More would be threads left idle.
constexpr std::size_t kRuntimeWorkers = 2;
constexpr std::string_view kRuntimeThreadName = "zarn-runtime";
// The session is torn down before this; the grace lets the aborted tasks end before the
// process exits. A worker still busy after it is let go, so it only bounds the exit's wait.
constexpr auto kRuntimeShutdownGrace = std::chrono::milliseconds(100);

// `["api.tavrel.example", "*.tavrel.example"]`
std::string hosts_text(const ApiHostAllowlist& allowlist) {
  std::string text = "[";
  for (std::size_t i = 0; i < allowlist.hosts.size(); ++i) {
    if (i > 0) text += ", ";
    text += core::log::debug_quoted(allowlist.hosts[i]);
  }
  return text + "]";
}

void write_busy_presence(const HostLifeCycleDeps& deps) {
  Presence presence;
  presence.busy = true;
  // The page learns of the other host from this frame alone; a failed write changes
  // nothing about the exit.
  if (deps.output) {
    std::unique_ptr<ByteSink> sink = deps.output();
    (void)write_host_message_now(*sink, presence);
  } else {
    (void)write_host_message_now(presence);
  }
}

}  // namespace

core::ExitCode run_host_life_cycle() {
  return run_host_life_cycle(HostLifeCycleDeps{});
}

core::ExitCode run_host_life_cycle(const HostLifeCycleDeps& deps) {
  ZARN_INFO(kHostLifeCycleLogTarget, "host starting", debug("version", core::kProductVersion),
            display("protocol", kHostProtocol));

  const SessionMutex mutex = deps.acquire_mutex();
  switch (mutex.kind) {
    case SessionMutex::Kind::HeldElsewhere:
      write_busy_presence(deps);
      return core::ExitCode::Busy;
    case SessionMutex::Kind::Unavailable:
      ZARN_ERROR(kHostLifeCycleLogTarget, "session mutex unavailable; refusing to capture",
                 display("error", mutex.error ? mutex.error->message() : std::string()));
      return core::ExitCode::Failed;
    case SessionMutex::Kind::Acquired:
      break;  // held until the process ends
  }

  TrayStatusCell tray_cell = make_tray_status_cell();
  std::optional<TrayHandle> tray;
  if (core::Result<TrayHandle> started = deps.start_tray(tray_cell.reader)) {
    tray = std::move(*started);
  } else {
    ZARN_ERROR(kHostLifeCycleLogTarget, "tray unavailable",
               display("error", started.error().message()));
  }

  core::Result<runtime::Runtime> built = runtime::Runtime::build(
      kRuntimeWorkers, std::string(kRuntimeThreadName),
      [](std::string_view name) { platform::set_current_thread_name(name); });
  if (!built) {
    ZARN_ERROR(kHostLifeCycleLogTarget, "could not build the asynchronous runtime",
               display("error", built.error().message()));
    if (tray) stop_tray(std::move(*tray));
    return core::ExitCode::Failed;
  }
  runtime::Runtime runtime = std::move(*built);

  ApiHostAllowlist allowlist = load_api_host_allowlist();
  ZARN_INFO(kHostLifeCycleLogTarget, "allowlist", display("hosts", hosts_text(allowlist)),
            debug("source", to_string(allowlist.source)));
  std::shared_ptr<CaptureServices> sources = new_source_selector();

  StdoutWriter writer = deps.output ? spawn_stdout_writer(deps.output()) : spawn_stdout_writer();
  runtime::QueueReceiver<StdinEvent> stdin_events =
      deps.input ? spawn_stdin_reader(deps.input()) : spawn_stdin_reader();

  PoolExecutor blocking(runtime.blocking_pool());
  core::ExitCode exit = core::ExitCode::Clean;
  {
    SessionEnv env;
    env.blocking = &blocking;
    env.server = server_socket::make_server_connector(runtime);
    env.diagnostics = diagnose::make_diagnostics_service(runtime);
    Session session = build_session(std::move(allowlist), std::move(sources), writer.host_io,
                                    std::move(stdin_events), std::move(env));
    session.tray = tray_cell.sender;
    exit = run_host_loop(session);
  }  // the session goes with everything it still holds

  close_outbox(std::move(writer));
  runtime.shutdown(kRuntimeShutdownGrace);
  ZARN_INFO(kHostLifeCycleLogTarget, "host exiting", display("exit", to_string(exit)));
  if (tray) stop_tray(std::move(*tray));
  return exit;
}

}  // namespace zarn::host
