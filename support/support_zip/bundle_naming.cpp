#include "support/support_zip/bundle_naming.hpp"

#include <algorithm>

namespace zarn::host::support_zip {
namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' ||
         c == '_';
}

std::string without(std::string_view text, char dropped) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out),
               [dropped](char c) { return c != dropped; });
  return out;
}

}  // namespace

std::string machine_label(std::string_view machine_name) {
  std::string label;
  bool pending_separator = false;
  for (const char c : machine_name) {
    // Every byte of a non-ASCII character is outside the kept set.
    if (!is_label_char(c)) {
      pending_separator = !label.empty();
      continue;
    }
    // A run becomes one "-" unless the label already ends with one; a "-" of the name
    // right after a run is not added to the "-" the label then ends with.
    if (pending_separator) {
      pending_separator = false;
      if (label.back() != '-') label.push_back('-');
      if (c == '-') continue;
    }
    label.push_back(c);
  }
  while (!label.empty() && label.back() == '-') label.pop_back();
  return label.empty() ? "unknown-machine" : label;
}

bool is_bundle_timestamp(std::string_view timestamp) {
  if (timestamp.size() != 15) return false;
  for (std::size_t i = 0; i < timestamp.size(); ++i) {
    if (i == 8 ? timestamp[i] != '-' : !is_ascii_digit(timestamp[i])) return false;
  }
  return true;
}

std::string bundle_timestamp_from_utc(std::string_view utc_time_text) {
  return without(utc_time_text.substr(0, 10), '-') + "-" +
         without(utc_time_text.substr(std::min<std::size_t>(11, utc_time_text.size()), 8), ':');
}

std::string bundle_file_name(std::string_view machine_name, std::string_view timestamp) {
  return "zarn-tavrel-logs-" + machine_label(machine_name) + "-" + std::string(timestamp) + ".zip";
}

}  // namespace zarn::host::support_zip
