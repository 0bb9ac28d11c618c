#pragma once
// Follows the frame headers of a WebSocket byte stream, for what the WebSocket layer does not
// tell: a 64-bit payload length with its most significant bit set (a protocol error, which the
// layer takes for a message that is too big), how many messages have begun (so that a
// connection whose next message sits partly in a buffer is not taken for idle), whether a close
// frame has come (the page has gone, even while nobody reads its connection), and, for the bytes
// written, whether the stream stands between frames of no unfinished message.

#include <cstddef>
#include <cstdint>

namespace tavro::api {

class FrameScan {
  public:
    // The next bytes of the stream, in order.
    void Feed(const void* data, std::size_t size);

    // A frame header with such a length was seen; nothing after it is followed.
    bool BadLength() const { return bad_; }
    // Data messages whose first byte has been seen.
    std::uint64_t MessagesBegun() const { return begun_; }
    // A close frame's first byte has been seen.
    bool SawClose() const { return sawClose_; }
    // Between two frames, with every data message seen ended.
    bool BetweenMessages() const { return have_ == 0 && skip_ == 0 && !fragmented_; }

  private:
    void header(unsigned char first);

    unsigned char head_[14] = {};
    std::size_t have_ = 0;
    std::uint64_t skip_ = 0;  // payload bytes of the current frame still to come
    std::uint64_t begun_ = 0;
    bool fragmented_ = false;  // a data frame without its final flag came last
    bool sawClose_ = false;
    bool bad_ = false;
};

}  // namespace tavro::api
