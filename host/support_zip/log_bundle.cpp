/*
 * Always returns a failure with a fixed text; it reads nothing from the request and writes no
 * archive.
 */
#include "host/support_zip/log_bundle.hpp"

namespace zarn::host::support_zip {

core::Result<std::filesystem::path> write_log_bundle(const LogBundleRequest& /*request*/) {
  return core::fail("the support ZIP is not available in this version");
}

}  // namespace zarn::host::support_zip
