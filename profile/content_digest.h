// A running digest of file content, to tell whether a file still holds the
// bytes a write was computed from.

#ifndef PROFILE_CONTENT_DIGEST_H_
#define PROFILE_CONTENT_DIGEST_H_

#include <cstddef>
#include <cstdint>

namespace profile {

// Not cryptographic: it tells a changed file from an unchanged one. Eight
// bytes at a time, since it runs over the whole file several times per
// write.
class ContentDigest {
 public:
  // The same bytes give the same digest however they are split into calls:
  // words are the bytes in order, least significant first, as a
  // little-endian load reads them.
  void Add(const char* data, size_t size) {
    length_ += size;
    while (pending_bytes_ != 0 && size > 0) {
      AddByte(static_cast<unsigned char>(*data++));
      --size;
    }
    for (; size >= 8; data += 8, size -= 8) {
      uint64_t word = 0;
      for (int i = 0; i < 8; ++i)
        word |= uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
      Mix(word);
    }
    for (; size > 0; ++data, --size)
      AddByte(static_cast<unsigned char>(*data));
  }
  // How many bytes were added.
  uint64_t length() const { return length_; }
  uint64_t Finish() const {
    uint64_t hash = hash_;
    if (pending_bytes_ != 0)
      hash = (hash ^ pending_) * kMultiplier;
    return hash ^ length_;
  }

 private:
  static constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;

  void AddByte(unsigned char byte) {
    pending_ |= uint64_t{byte} << (8 * pending_bytes_);
    if (++pending_bytes_ == 8) {
      Mix(pending_);
      pending_ = 0;
      pending_bytes_ = 0;
    }
  }
  void Mix(uint64_t word) {
    hash_ = (hash_ ^ word) * kMultiplier;
    hash_ ^= hash_ >> 29;
  }

  uint64_t hash_ = 14695981039346656037ull;
  uint64_t length_ = 0;
  uint64_t pending_ = 0;
  int pending_bytes_ = 0;
};

}  // namespace profile

#endif  // PROFILE_CONTENT_DIGEST_H_
