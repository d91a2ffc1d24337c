#pragma once

// The support ZIP's file name: "zarn-tavrel-logs-<machine label>-<yyyyMMdd-HHmmss>.zip".

#include <string>
#include <string_view>

namespace zarn::host::support_zip {

// The machine name reduced to ASCII letters, digits, "-" and "_": every run of other
// characters between two kept ones becomes one "-" (none when the label already ends
// with "-" or the run is followed by a "-" of the name), runs at either end leave nothing, trailing
// "-" are removed, and an empty result is "unknown-machine".
std::string machine_label(std::string_view machine_name);

// Whether the text has the form yyyyMMdd-HHmmss: 8 ASCII digits, "-", 6 ASCII digits
// (the digits are not checked for being a real date).
bool is_bundle_timestamp(std::string_view timestamp);

// The bundle timestamp of a UTC time text "YYYY-MM-DDTHH:MM:SS.mmmZ": the date's digits,
// "-", the time of day's digits.
std::string bundle_timestamp_from_utc(std::string_view utc_time_text);

std::string bundle_file_name(std::string_view machine_name, std::string_view timestamp);

}  // namespace zarn::host::support_zip
