/*
 * Native-messaging framing over standard input and output: each frame is a 4-byte little-endian
 * body length followed by the body, capped at kMaxFrameBytes. read_native_frame and
 * write_native_frame work on any ByteSource or ByteSink. spawn_stdin_reader runs a detached thread
 * that turns stdin into StdinEvent values on a bounded queue. That stream ends with one StdinEof
 * or StdinFramingError, or stops early when the queue closes. Interrupted reads and writes are
 * retried, and a reader thread that cannot start ends the process.
 */
#include "native_messaging/stdio.hpp"

#include <array>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/byte_order.hpp"
#include "core/exit_code.hpp"
#include "core/log.hpp"
#include "core/output.hpp"
#include "platform/api/process.hpp"
#include "platform/api/stdio.hpp"
#include "platform/api/thread.hpp"

namespace zarn::host {
namespace {

// A native-messaging frame starts with its body's length as a 32-bit integer.
constexpr std::size_t kHeaderBytes = 4;

// Every OS error becomes IoErrorKind::Other, so the Interrupted retries in fill and write_all
// never fire for the standard-stream adapters.
[[nodiscard]] IoError os_failure(platform::OsError error) {
  return IoError{IoErrorKind::Other, platform::to_error(error).full()};
}

class StandardInput final : public ByteSource {
 public:
  [[nodiscard]] IoResult<std::size_t> read(std::span<char> out) override {
    auto got = platform::read_stdin(out);
    if (!got) return std::unexpected(os_failure(got.error()));
    return *got;
  }
};

class StandardOutput final : public ByteSink {
 public:
  [[nodiscard]] IoResult<std::size_t> write(std::string_view bytes) override {
    auto put = platform::write_stdout(bytes);
    if (!put) return std::unexpected(os_failure(put.error()));
    return *put;
  }
  // Writes go straight to the handle; there is nothing to push out.
  [[nodiscard]] IoResult<void> flush() override { return {}; }
};

// How filling a buffer ended: complete, or at the end of the stream before its first
// byte or inside it.
enum class Fill : std::uint8_t { Complete, EndBeforeFirstByte, EndInside };

// Reads until the span is full, retrying Interrupted and treating a zero-byte read as end of
// stream. For example, a 4-byte header that gets 2 bytes and then 0 gives EndInside. An empty span
// returns Complete without reading.
[[nodiscard]] IoResult<Fill> fill(ByteSource& source, std::span<char> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    auto got = source.read(out.subspan(have));
    if (!got) {
      if (got.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) return have == 0 ? Fill::EndBeforeFirstByte : Fill::EndInside;
    have += *got;
  }
  return Fill::Complete;
}

// A zero-byte write is turned into an error so the loop cannot spin forever on a sink that accepts
// nothing.
[[nodiscard]] IoResult<void> write_all(ByteSink& sink, std::string_view bytes) {
  while (!bytes.empty()) {
    auto put = sink.write(bytes);
    if (!put) {
      if (put.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(put.error()));
    }
    if (*put == 0)
      return std::unexpected(IoError{IoErrorKind::Other, "failed to write whole buffer"});
    bytes.remove_prefix(*put);
  }
  return {};
}

// A clean end becomes StdinEof, and an oversized length (InvalidData) becomes StdinFramingError.
// Any other failure, including a stream cut inside a header or body and OS read errors, is logged
// and also reported as StdinEof.
StdinEvent next_stdin_event(ByteSource& source) {
  auto frame = read_native_frame(source);
  if (frame) {
    if (!*frame) return StdinEof{};
    return StdinFrame{std::move(**frame)};
  }
  if (frame.error().kind == IoErrorKind::InvalidData) {
    return StdinFramingError{std::move(frame.error())};
  }
  ZARN_WARN(kStdioLogTarget, "stdin ended inside a frame; treating as EOF",
            display("error", frame.error().text));
  return StdinEof{};
}

}  // namespace

std::unique_ptr<ByteSource> standard_input() {
  return std::make_unique<StandardInput>();
}

std::unique_ptr<ByteSink> standard_output() {
  return std::make_unique<StandardOutput>();
}

IoError frame_too_large(std::uint64_t length) {
  return IoError{IoErrorKind::InvalidData,
                 fmt::format("native messaging frame of {} bytes exceeds the {}-byte limit", length,
                             kMaxFrameBytes)};
}

// Returns nullopt only when the stream ends before the first header byte. Ending anywhere later is
// UnexpectedEof.
IoResult<std::optional<std::string>> read_native_frame(ByteSource& source) {
  std::array<char, kHeaderBytes> header{};
  auto header_read = fill(source, header);
  if (!header_read) return std::unexpected(std::move(header_read.error()));
  switch (*header_read) {
    case Fill::EndBeforeFirstByte:
      return std::nullopt;
    case Fill::EndInside:
      return std::unexpected(
          IoError{IoErrorKind::UnexpectedEof, "stream ended inside a native messaging header"});
    case Fill::Complete:
      break;
  }
  // For example, header bytes 05 00 00 00 give a length of 5.
  const std::uint32_t length =
      core::read_le32({reinterpret_cast<const std::uint8_t*>(header.data()), header.size()});
  // The limit is checked before allocating, so a hostile length such as 0xFFFFFFFF never reserves
  // memory.
  if (length > kMaxFrameBytes) return std::unexpected(frame_too_large(length));

  // A zero length yields an empty body; fill returns Complete without reading.
  std::string body(length, '\0');
  auto body_read = fill(source, body);
  if (!body_read) return std::unexpected(std::move(body_read.error()));
  if (*body_read != Fill::Complete) {
    return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
  }
  return body;
}

IoResult<void> write_native_frame(ByteSink& sink, std::string_view body) {
  // An oversized body is refused before anything is written, so the stream is left untouched.
  if (body.size() > kMaxFrameBytes) return std::unexpected(frame_too_large(body.size()));
  const auto length = static_cast<std::uint32_t>(body.size());
  // Header and body go out in one write: a writer abandoned at exit while blocked in a
  // write then never leaves a header on the pipe whose body was not even offered.
  std::array<std::uint8_t, kHeaderBytes> header{};
  core::write_le32(header, 0, length);
  std::string frame;
  frame.reserve(kHeaderBytes + body.size());
  frame.append(reinterpret_cast<const char*>(header.data()), header.size());
  frame += body;
  if (auto put = write_all(sink, frame); !put) return put;
  return sink.flush();
}

// Stops after forwarding the first non-frame event, so the receiver sees at most one terminal
// event and never a frame after it.
void read_stdin_frames(ByteSource& source, runtime::QueueSender<StdinEvent> events) {
  for (;;) {
    StdinEvent event = next_stdin_event(source);
    const bool last = !std::holds_alternative<StdinFrame>(event);
    // A closed queue means the session has gone: drop the item and end quietly.
    if (events.send(std::move(event)).status != runtime::SendStatus::Sent) return;
    if (last) return;
  }
}

runtime::QueueReceiver<StdinEvent> spawn_stdin_reader() {
  return spawn_stdin_reader(standard_input());
}

runtime::QueueReceiver<StdinEvent> spawn_stdin_reader(std::unique_ptr<ByteSource> source) {
  auto queue = runtime::BoundedQueue<StdinEvent>::make(kStdinQueueCapacity);
  try {
    // The thread owns the source and the sender and is detached, so nothing joins it.
    std::thread([source = std::move(source), events = std::move(queue.sender)]() mutable {
      platform::set_current_thread_name("zarn-stdin");
      read_stdin_frames(*source, std::move(events));
    }).detach();
  } catch (const std::system_error& error) {
    // std::thread reports a failed start with std::system_error; without the reader no frame would
    // ever arrive, so the process is stopped.
    stop_on_fatal_error(fmt::format("spawn stdin reader thread: {}", error.code().message()));
  }
  return std::move(queue.receiver);
}

// Writes to stderr, since stdout carries the frames, then exits with the Failed status.
void stop_on_fatal_error(std::string_view text) {
  core::write_line_to_stderr(text);
  platform::exit_process(exit_status(core::ExitCode::Failed));
}

}  // namespace zarn::host
