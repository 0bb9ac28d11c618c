/*
 * Follows frame boundaries in a WebSocket byte stream by gathering each header byte by byte into
 * head_ until its length and mask fields are complete, then skipping the payload by count. A
 * header's first byte is classified as soon as it arrives, so the counts move before the rest of
 * the frame has come.
 */
#include "api/frame_scan.hpp"

#include <algorithm>

namespace tavro::api {

namespace {
constexpr unsigned kContinuation = 0x0;
constexpr unsigned kClose = 0x8;
constexpr unsigned kControl = 0x8;  // this bit set: a control frame
}  // namespace

void FrameScan::header(unsigned char first) {
    const unsigned opcode = first & 0x0fU;
    const bool final = (first & 0x80U) != 0;
    if (opcode == kClose) sawClose_ = true;
    // Control frames, which may come between fragments, leave begun_ and fragmented_ alone; only a
    // data opcode other than continuation starts a message.
    if ((opcode & kControl) != 0) return;  // interleaved: the data message goes on after it
    if (opcode != kContinuation) ++begun_;
    fragmented_ = !final;
}

void FrameScan::Feed(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0 && !bad_) {
        if (skip_ > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, size));
            skip_ -= n;
            p += n;
            size -= n;
            continue;
        }
        if (have_ == 0) header(*p);
        head_[have_++] = *p++;
        --size;
        if (have_ < 2) continue;
        const unsigned len7 = head_[1] & 0x7fU;
        const std::size_t lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        // For example, a second byte of 0xFE has the mask set and a len7 of 126, so the header is
        // 2 + 2 + 4 = 8 bytes.
        const std::size_t need = 2 + lengthBytes + ((head_[1] & 0x80U) != 0 ? 4 : 0);
        if (have_ < need) continue;
        std::uint64_t len = lengthBytes == 0 ? len7 : 0;
        for (std::size_t i = 0; i < lengthBytes; ++i) len = (len << 8) | head_[2 + i];
        // From here on bad_ stops the loop, so nothing further is followed.
        if (len >> 63 != 0) {
            bad_ = true;
            return;
        }
        skip_ = len;
        have_ = 0;
    }
}

}  // namespace tavro::api
