#pragma once
// Follows the frame headers of the bytes a WebSocket peer sends, to find what the WebSocket
// layer reports as something else: a 64-bit payload length with its most significant bit set is
// a protocol error, which the layer takes for a message that is too big.

#include <cstddef>
#include <cstdint>

namespace tavro::api {

class FrameScan {
  public:
    // The next bytes of the stream, in order.
    void Feed(const void* data, std::size_t size);
    // A frame header with such a length was seen; nothing after it is followed.
    bool BadLength() const { return bad_; }

  private:
    unsigned char head_[14] = {};
    std::size_t have_ = 0;
    std::uint64_t skip_ = 0;  // payload bytes of the current frame still to come
    bool bad_ = false;
};

}  // namespace tavro::api
