// libFuzzer target for the native-messaging frame reader, run as the "zarn-stdin"
// thread runs it: read_stdin_frames over a byte source, its events taken from the queue.
//
// The first input byte shapes how the source hands out the rest:
//   bits 0-2  the most bytes one read returns (1, 2, 3, 4, 7, 64, 4096, unlimited)
//   bit 3     every other read is interrupted first
//   bit 4     the stream ends with a failed read instead of the end of input
// The events must be those of a plain walk over the bytes: every whole frame in order
// (bodies within the limit), then one end item, the framing error exactly when a
// header announces more than the limit, with nothing read past that header. Each body
// written back by write_native_frame gives the frame's bytes again.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/testing/fuzz_check.hpp"
#include "native_messaging/stdio.hpp"

namespace zarn::host {
namespace {

using core::testing::fuzz_check;

constexpr std::array<std::size_t, 8> kChunkLimits = {
    1, 2, 3, 4, 7, 64, 4096, std::numeric_limits<std::size_t>::max()};

class ShapedSource final : public ByteSource {
 public:
  ShapedSource(std::string_view bytes, std::uint8_t shape)
      : bytes_(bytes),
        chunk_(kChunkLimits[shape & 7u]),
        interrupt_((shape & 8u) != 0),
        fail_at_end_((shape & 16u) != 0) {}

  [[nodiscard]] IoResult<std::size_t> read(std::span<char> out) override {
    fuzz_check(!out.empty(), "read of no bytes");
    fuzz_check(!ended_, "read again after the end of the stream or a failure");
    if (interrupt_) {
      interrupted_ = !interrupted_;
      if (interrupted_) return std::unexpected(IoError{IoErrorKind::Interrupted, "interrupted"});
    }
    if (bytes_.empty()) {
      ended_ = true;
      if (fail_at_end_) return std::unexpected(IoError{IoErrorKind::Other, "read failed"});
      return 0;
    }
    const std::size_t n = std::min({out.size(), bytes_.size(), chunk_});
    bytes_.copy(out.data(), n);
    bytes_.remove_prefix(n);
    consumed_ += n;
    return n;
  }

  std::size_t consumed() const { return consumed_; }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  bool interrupt_;
  bool fail_at_end_;
  bool interrupted_ = false;
  bool ended_ = false;
  std::size_t consumed_ = 0;
};

class StringSink final : public ByteSink {
 public:
  [[nodiscard]] IoResult<std::size_t> write(std::string_view data) override {
    bytes += data;
    return data.size();
  }
  [[nodiscard]] IoResult<void> flush() override { return {}; }

  std::string bytes;
};

// What the reader must produce, from a plain walk over the stream.
struct Walk {
  std::vector<std::string_view> frames;  // whole frames, header included
  std::optional<std::uint32_t> too_large;
  std::size_t consumed = 0;  // bytes the reader takes
};

Walk walk(std::string_view stream) {
  Walk out;
  std::size_t pos = 0;
  while (stream.size() - pos >= 4) {
    std::uint32_t length = 0;
    for (std::size_t i = 4; i-- > 0;) {
      length = (length << 8) | static_cast<unsigned char>(stream[pos + i]);
    }
    if (length > kMaxFrameBytes) {
      out.too_large = length;
      out.consumed = pos + 4;
      return out;
    }
    if (stream.size() - pos - 4 < length) break;
    out.frames.push_back(stream.substr(pos, 4 + length));
    pos += 4 + length;
  }
  out.consumed = stream.size();
  return out;
}

}  // namespace
}  // namespace zarn::host

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::host;
  if (size == 0) return 0;
  const std::uint8_t shape = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  // Every item is a frame of at least 4 bytes, plus the one end item: all fit, so the
  // reader never waits on this thread.
  auto queue = zarn::runtime::BoundedQueue<StdinEvent>::make(stream.size() / 4 + 2);
  ShapedSource source(stream, shape);
  read_stdin_frames(source, std::move(queue.sender));

  std::vector<StdinEvent> events;
  for (;;) {
    auto next = queue.receiver.try_recv();
    if (next.status != zarn::runtime::RecvStatus::Received) break;
    events.push_back(std::move(*next.item));
  }

  const Walk expected = walk(stream);
  fuzz_check(events.size() == expected.frames.size() + 1, "not one item per frame plus the end");
  for (std::size_t i = 0; i < expected.frames.size(); ++i) {
    const auto* frame = std::get_if<StdinFrame>(&events[i]);
    fuzz_check(frame != nullptr, "an end item before the last");
    fuzz_check(frame->body.size() <= kMaxFrameBytes, "a frame body over the limit");
    StringSink sink;
    fuzz_check(write_native_frame(sink, frame->body).has_value(), "a frame read does not write");
    fuzz_check(sink.bytes == expected.frames[i], "a frame differs from its bytes in the stream");
  }
  const StdinEvent& last = events.back();
  if (expected.too_large) {
    const auto* error = std::get_if<StdinFramingError>(&last);
    fuzz_check(error != nullptr, "an over-limit header did not end with the framing error");
    fuzz_check(error->error.kind == IoErrorKind::InvalidData, "framing error of another kind");
    fuzz_check(error->error.text == frame_too_large(*expected.too_large).text,
               "framing error names another length");
  } else {
    fuzz_check(std::holds_alternative<StdinEof>(last), "the stream did not end with Eof");
  }
  fuzz_check(source.consumed() == expected.consumed, "read more or less of the stream than needed");
  return 0;
}
