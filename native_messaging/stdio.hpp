#pragma once

// Native messaging: the page's messages arrive on standard input and the host's leave
// on standard output, each as one frame:
//
//   offset 0: body length N, 4 bytes, unsigned little-endian
//   offset 4: N bytes of body (the message text; not looked at here)
//
// The "zarn-stdin" thread reads frames and hands them to the session loop as
// `StdinEvent` items on a bounded queue. Reading and writing go through `ByteSource`
// and `ByteSink`, so tests run the same code over memory or pipes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/bounded_queue.hpp"

namespace zarn::host {

// The body limit of a frame in both directions (the browser's own limit for messages
// sent to the page). A header announcing more is refused before anything is
// allocated, so a bad header cannot make the host allocate more than this.
inline constexpr std::size_t kMaxFrameBytes = 1'048'576;

// Frames waiting for the session loop. The reader waits while it is full, so a slow
// loop leaves further messages in the browser's pipe; nothing is dropped.
inline constexpr std::size_t kStdinQueueCapacity = 64;

inline constexpr std::string_view kStdioLogTarget = "tavrel_host::stdio";

enum class IoErrorKind : std::uint8_t {
  UnexpectedEof,  // the stream ended inside a frame
  InvalidData,    // a frame over the size limit; the stream cannot be resynchronised
  Interrupted,    // the call was interrupted; retried by the frame reader and writer
  Other,          // any other failure the stream reported
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;  // the display text, e.g. "failed to fill whole buffer"
};

template <class T>
using IoResult = std::expected<T, IoError>;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `out.size()` (at least 1) bytes, waiting until at least one is there:
  // the count (never more than asked), 0 at the end of the stream, or the error.
  [[nodiscard]] virtual IoResult<std::size_t> read(std::span<char> out) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes a leading part of `bytes` (not empty), waiting until at least one byte is
  // taken: the count or the error.
  [[nodiscard]] virtual IoResult<std::size_t> write(std::string_view bytes) = 0;
  // Pushes buffered bytes out.
  [[nodiscard]] virtual IoResult<void> flush() = 0;
};

// The process's standard input. A broken pipe (the browser closed its end) reads as
// the end of input. Only the "zarn-stdin" thread reads it.
std::unique_ptr<ByteSource> standard_input();
// The process's standard output, unbuffered. Written only by "zarn-stdout", or before
// that thread exists by `write_host_message_now`.
std::unique_ptr<ByteSink> standard_output();

// "native messaging frame of <length> bytes exceeds the 1048576-byte limit".
[[nodiscard]] IoError frame_too_large(std::uint64_t length);

// Reads one frame: its body, nothing at the end of the stream (between frames), or
// the error: UnexpectedEof when the stream ends inside the header or the body,
// InvalidData for a length over kMaxFrameBytes (the body is not read), otherwise the
// stream's own error. Interrupted reads are retried.
[[nodiscard]] IoResult<std::optional<std::string>> read_native_frame(ByteSource& source);

// Writes one frame (length, body) completely, then flushes. A body over kMaxFrameBytes
// is not written and gives the InvalidData error.
[[nodiscard]] IoResult<void> write_native_frame(ByteSink& sink, std::string_view body);

// What the reader hands to the session loop. `StdinEof` or `StdinFramingError` is
// always the last item, and at most one of them is ever queued.
struct StdinFrame {
  std::string body;
};
struct StdinEof {};
struct StdinFramingError {
  IoError error;  // the over-limit error
};
using StdinEvent = std::variant<StdinFrame, StdinEof, StdinFramingError>;

// The body of "zarn-stdin": reads frames from `source` and queues them, waiting while
// the queue is full. Ends after queuing `StdinEof` or `StdinFramingError`, or at the
// first send after the receiver was released (the item is dropped). The end of input
// inside a frame, or a failed read, is logged as WARN and queued as `StdinEof`.
void read_stdin_frames(ByteSource& source, runtime::QueueSender<StdinEvent> events);

// Starts the "zarn-stdin" thread over standard input (or `source`) and returns the
// receiving end of its queue (capacity kStdinQueueCapacity). The thread is never
// joined; the queue closes when it ends. A thread that cannot be created stops the
// process.
runtime::QueueReceiver<StdinEvent> spawn_stdin_reader();
runtime::QueueReceiver<StdinEvent> spawn_stdin_reader(std::unique_ptr<ByteSource> source);

// Stops the process for a failure it cannot run on with (a transport thread that
// could not be started): prints the text on standard error and exits with
// core::ExitCode::Failed.
[[noreturn]] void stop_on_fatal_error(std::string_view text);

}  // namespace zarn::host
