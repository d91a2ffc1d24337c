/*
 * Lists the capture devices and render sessions through the capture services for the page. Each
 * list is filled on its own, so a failed enumeration only logs a warning and leaves that list
 * empty. The job form returns an empty inventory when asked to stop before enumerating.
 */
#include "session/device_inventory.hpp"

#include <utility>

#include "core/log.hpp"
#include "session/session.hpp"

namespace zarn::host {
namespace {

std::vector<CaptureDevice> capture_devices(CaptureServices& sources) {
  core::Result<std::vector<CaptureEndpointInfo>> endpoints = sources.list_capture_endpoints();
  // An empty device list on failure does not stop the render sessions from being listed.
  if (!endpoints) {
    ZARN_WARN(kSessionLogTarget, "capture device enumeration failed",
              display("error", endpoints.error()));
    return {};
  }
  std::vector<CaptureDevice> devices;
  devices.reserve(endpoints->size());
  for (CaptureEndpointInfo& endpoint : *endpoints) {
    // The console role's default is not the page's business.
    devices.push_back(
        CaptureDevice{std::move(endpoint.id), std::move(endpoint.name), endpoint.is_default_comms});
  }
  return devices;
}

std::vector<RenderSession> render_sessions(CaptureServices& sources) {
  core::Result<std::vector<RenderSessionInfo>> sessions = sources.list_render_sessions();
  if (!sessions) {
    ZARN_WARN(kSessionLogTarget, "render session enumeration failed",
              display("error", sessions.error()));
    return {};
  }
  std::vector<RenderSession> listed;
  listed.reserve(sessions->size());
  for (RenderSessionInfo& session : *sessions) {
    listed.push_back(RenderSession{session.pid, std::move(session.image_path),
                                   std::move(session.endpoint_id),
                                   std::move(session.endpoint_name)});
  }
  return listed;
}

}  // namespace

Inventory device_inventory(CaptureServices& sources) {
  Inventory inventory;
  inventory.capture = capture_devices(sources);
  inventory.render_sessions = render_sessions(sources);
  return inventory;
}

Inventory device_inventory_job(CaptureServices& sources, std::stop_token stop) {
  ZARN_INFO(kSessionLogTarget, "device inventory job started");
  audio::read_fake_hooks(stop);
  // A stop requested by this point gives an empty inventory, without calling the capture services.
  if (stop.stop_requested()) return Inventory{};
  return device_inventory(sources);
}

}  // namespace zarn::host
