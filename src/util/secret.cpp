/*
 * Wipes memory through OPENSSL_cleanse and builds SecretBuffer on top of that: a byte vector whose
 * shrinks, clears, reallocations and destruction overwrite the bytes first. Growth goes through
 * grow, which copies into a block reserved in advance and wipes the old one. resize, reserve and
 * append all make room through grow before they change the size, so the vector is never left to
 * reallocate by itself.
 */
#include "util/secret.hpp"

#include <algorithm>

#include <openssl/crypto.h>

namespace tavro::util {

void WipeMemory(void* p, std::size_t n) noexcept {
    // Null pointers and empty ranges are skipped before OPENSSL_cleanse is called.
    if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void WipeString(std::string& s) noexcept {
    // Fill up to capacity first so the bytes past the size are overwritten too, whether the
    // buffer is on the heap or inside the object.
    s.resize(s.capacity());
    WipeMemory(s.data(), s.size());
    s.clear();
}

void WipeBytes(std::vector<std::uint8_t>& v) noexcept {
    v.resize(v.capacity());
    WipeMemory(v.data(), v.size());
    v.clear();
}

SecretBuffer::SecretBuffer(std::size_t n) : bytes_(n, 0) {}

SecretBuffer::SecretBuffer(const std::uint8_t* p, std::size_t n) : bytes_(p, p + n) {}

SecretBuffer::SecretBuffer(std::string_view s)
    : bytes_(reinterpret_cast<const std::uint8_t*>(s.data()),
             reinterpret_cast<const std::uint8_t*>(s.data()) + s.size()) {}

SecretBuffer::SecretBuffer(const SecretBuffer& other) : bytes_(other.bytes_) {}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
    if (this != &other) {
        SecretBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SecretBuffer::~SecretBuffer() {
    clear();
}

void SecretBuffer::grow(std::size_t capacity) {
    // Reallocate by hand so the old block is wiped before it is freed.
    std::vector<std::uint8_t> bigger;
    bigger.reserve(capacity);
    bigger.assign(bytes_.begin(), bytes_.end());
    WipeBytes(bytes_);
    bytes_ = std::move(bigger);
}

void SecretBuffer::reserve(std::size_t n) {
    if (n > bytes_.capacity()) grow(n);
}

void SecretBuffer::append(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    const std::size_t need = bytes_.size() + n;
    // Doubling keeps appends amortized. For example, with size 5 and capacity 8, appending 10
    // bytes grows the capacity to max(15, 16) = 16, so the insert fits without the vector
    // reallocating.
    if (need > bytes_.capacity()) grow(std::max(need, bytes_.capacity() * 2));
    bytes_.insert(bytes_.end(), p, p + n);
}

void SecretBuffer::append(std::string_view s) {
    append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void SecretBuffer::resize(std::size_t n) {
    if (n > bytes_.capacity()) grow(n);
    // Bytes being cut off are wiped before the vector forgets them. After grow the capacity is at
    // least n, so the resize below doesn't reallocate.
    if (n < bytes_.size()) WipeMemory(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n, 0);
}

void SecretBuffer::clear() noexcept {
    WipeBytes(bytes_);
}

}  // namespace tavro::util
