/*
 * Prints report JSON through nlohmann's dump, pretty or compact, replacing invalid UTF-8 instead
 * of throwing.
 */
#include "support/diagnose/report_text.hpp"

namespace zarn::host::diagnose {

std::string pretty_json_text(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zarn::host::diagnose
