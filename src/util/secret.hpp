#pragma once
// Wiping secrets (PINs, PUKs, command buffers that hold them) from memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::util {

// Overwrite the memory in place with OPENSSL_cleanse.
void WipeMemory(void* p, std::size_t n) noexcept;
// Overwrite the whole allocation (capacity, not only size) and empty the object. Short strings
// live inside the object itself; that buffer is overwritten as well.
void WipeString(std::string& s) noexcept;
void WipeBytes(std::vector<std::uint8_t>& v) noexcept;

// A byte buffer that wipes itself when destroyed, cleared, assigned over or moved from. It grows
// like a vector but never leaves a copy of its old content behind when it reallocates.
class SecretBuffer {
  public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t n);
    SecretBuffer(const std::uint8_t* p, std::size_t n);
    explicit SecretBuffer(std::string_view s);
    SecretBuffer(const SecretBuffer& other);
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(const SecretBuffer& other);
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    ~SecretBuffer();

    void append(const std::uint8_t* p, std::size_t n);
    void append(std::string_view s);
    void push_back(std::uint8_t b) { append(&b, 1); }
    void resize(std::size_t n);  // new bytes are zero
    void reserve(std::size_t n);
    void clear() noexcept;  // wipes and empties

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
    std::uint8_t* begin() noexcept { return bytes_.data(); }
    std::uint8_t* end() noexcept { return bytes_.data() + bytes_.size(); }
    const std::uint8_t* begin() const noexcept { return bytes_.data(); }
    const std::uint8_t* end() const noexcept { return bytes_.data() + bytes_.size(); }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }

  private:
    void grow(std::size_t capacity);
    std::vector<std::uint8_t> bytes_;
};

inline void Wipe(std::string& s) noexcept {
    WipeString(s);
}
inline void Wipe(std::vector<std::uint8_t>& v) noexcept {
    WipeBytes(v);
}
inline void Wipe(SecretBuffer& b) noexcept {
    b.clear();
}

// Wipes the referenced object when the scope ends, whatever way it ends: a text or a buffer with
// Wipe, a record that holds secrets with its own ClearSensitiveData.
//   std::string pin = ...; ScopedWipe guard(pin);
//   SignatureRequest req; ScopedWipe guard(req);
template <typename T>
class ScopedWipe {
  public:
    explicit ScopedWipe(T& target) noexcept : target_(&target) {}
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;
    ~ScopedWipe() { wipe(); }
    // Wipes now; the guard then does nothing more.
    void wipe() noexcept {
        if (target_ != nullptr) {
            if constexpr (requires(T& t) { t.ClearSensitiveData(); }) {
                target_->ClearSensitiveData();
            } else {
                Wipe(*target_);
            }
        }
        target_ = nullptr;
    }
    // Leaves the object as it is from now on.
    void release() noexcept { target_ = nullptr; }

  private:
    T* target_;
};

}  // namespace tavro::util
