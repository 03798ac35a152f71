// Reads typed values off the front of a fuzz input. Every read succeeds: past the end it yields
// zeros and empty texts, so a target never has to check for running out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zorvane::fuzz {

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t remaining() const { return size_ - pos_; }

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }

    /// A value in lo..hi (inclusive), taking as few bytes as the range needs.
    int intIn(int lo, int hi) {
        std::uint32_t span = std::uint32_t(hi - lo);
        std::uint32_t v = 0;
        for (std::uint32_t s = span; s != 0; s >>= 8) v = (v << 8) | byte();
        return lo + int(span == 0xFFFFFFFFu ? v : v % (span + 1));
    }

    bool flag() { return (byte() & 1) != 0; }

    /// A text of at most `maxLength` bytes: a length byte, then that many bytes.
    std::string text(std::size_t maxLength) {
        std::size_t n = std::min<std::size_t>(byte(), maxLength);
        n = std::min(n, remaining());
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }

    /// Everything not read yet.
    std::string rest() {
        std::string s(reinterpret_cast<const char*>(data_ + pos_), remaining());
        pos_ = size_;
        return s;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace zorvane::fuzz
