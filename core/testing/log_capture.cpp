#include "core/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace zarn::core::testing {

namespace {

std::atomic<LogCapture*> g_current{nullptr};

class ForwardingSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return g_current != nullptr; }
  void write(log::Level level, std::string_view target, std::string_view message,
             std::span<const log::Field> fields) override {
    LogCapture* capture = g_current.load();
    if (capture == nullptr) return;
    LogRecord record{level, std::string(target), std::string(message), {}};
    for (const auto& field : fields) record.fields.emplace_back(field.name, field.value);
    capture->add(std::move(record));
  }
};

bool install_forwarding_sink() {
  static ForwardingSink sink;
  static const bool installed = log::install(&sink);
  return installed;
}

}  // namespace

std::string LogRecord::text() const {
  std::string out = message;
  for (const auto& [name, value] : fields) out += " " + name + "=" + value;
  return out;
}

LogCapture::LogCapture() {
  EXPECT_TRUE(install_forwarding_sink()) << "another log sink is installed in this process";
  g_current = this;
}

LogCapture::~LogCapture() {
  g_current = nullptr;
}

void LogCapture::add(LogRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<LogRecord> LogCapture::find(std::string_view message) const {
  std::vector<LogRecord> out;
  for (auto& record : records()) {
    if (record.message == message) out.push_back(std::move(record));
  }
  return out;
}

std::string LogCapture::all_text() const {
  std::string out;
  for (const auto& record : records()) out += record.target + ": " + record.text() + "\n";
  return out;
}

}  // namespace zarn::core::testing
