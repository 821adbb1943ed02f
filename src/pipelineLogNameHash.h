// The name hash: the hash and the compare of every _log() by name, inline into it, and of the
// tables keyed by a tag's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace plog_internal {

// The hash and the compare of every _log() by name, inline into it.
namespace name_hash {

inline uint64_t unalignedWord(const char* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

inline uint64_t unalignedHalf(const char* bytes) {
    uint32_t half;
    std::memcpy(&half, bytes, sizeof(half));
    return half;
}

// One 64 x 64 -> 128-bit multiply folded to 64 bits: the mixing step of the name hash.
inline uint64_t fold(uint64_t a, uint64_t b) {
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

constexpr uint64_t kHashSeed = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kHashStep = 0xE7037ED1A0B428DBULL;

// Equal bytes, compared a word at a time like hashName() reads them: most names are shorter
// than a call into the C library pays for.
inline bool sameBytes(const char* a, const char* b, size_t length) {
    if (length < sizeof(uint64_t)) return std::memcmp(a, b, length) == 0;
    size_t done = 0;
    for (; length - done > sizeof(uint64_t); done += sizeof(uint64_t)) {
        if (unalignedWord(a + done) != unalignedWord(b + done)) return false;
    }
    return unalignedWord(a + length - sizeof(uint64_t)) ==
           unalignedWord(b + length - sizeof(uint64_t));
}

// The words of a name of 4 to 32 bytes that hashName() reads, read once for the hash and for the
// compare with a tag's name: its first and last `kWords / 2` words, overlapping; four-byte
// halves in place of words below 8 bytes (kHalves). A lookup picks the form by the length.
template <size_t kWords, bool kHalves>
struct FewWords {
    uint64_t word[kWords];

    static uint64_t at(const char* bytes, size_t offset) {
        return kHalves ? unalignedHalf(bytes + offset) : unalignedWord(bytes + offset);
    }
    static FewWords of(const char* bytes, size_t length) {
        constexpr size_t kSize = kHalves ? sizeof(uint32_t) : sizeof(uint64_t);
        if constexpr (kWords == 4) {
            return {{at(bytes, 0), at(bytes, kSize), at(bytes, length - 2 * kSize),
                     at(bytes, length - kSize)}};
        } else {
            return {{at(bytes, 0), at(bytes, length - kSize)}};
        }
    }
    // hashName() of the name.
    uint64_t hash(size_t length) const {
        uint64_t mixed = kHashSeed ^ length;
        if constexpr (kWords == 4) mixed = fold(word[0] ^ kHashStep, word[1] ^ mixed);
        return fold(word[kWords - 2] ^ kHashStep, word[kWords - 1] ^ mixed);
    }
    // Whether `other`, of the name's length, holds the name's bytes: no loop and no call.
    bool same(const char* other, size_t length) const {
        const FewWords theirs = of(other, length);
        uint64_t differ = (word[0] ^ theirs.word[0]) | (word[1] ^ theirs.word[1]);
        if constexpr (kWords == 4) {
            differ |= (word[2] ^ theirs.word[2]) | (word[3] ^ theirs.word[3]);
        }
        return differ == 0;
    }
};
using FourWords = FewWords<4, false>;  // 17 to 32 bytes
using TwoWords = FewWords<2, false>;   // 8 to 16 bytes
using TwoHalves = FewWords<2, true>;   // 4 to 7 bytes

// fold() leaves the low bits well mixed already.
inline size_t nameSlotOf(uint64_t hash, size_t mask) {
    return static_cast<size_t>(hash ^ (hash >> 32)) & mask;
}

}  // namespace name_hash

// A hash of a name's bytes, sixteen at a time as two words, the last ones overlapping those
// before: no byte loop, and one multiply up to 16 bytes.
inline uint64_t hashName(const char* bytes, size_t length) {
    using namespace name_hash;
    uint64_t first = 0;
    uint64_t second = 0;
    uint64_t hash = kHashSeed ^ length;
    if (length > 2 * sizeof(uint64_t)) {
        size_t done = 0;
        for (; length - done > 2 * sizeof(uint64_t); done += 2 * sizeof(uint64_t)) {
            hash = fold(unalignedWord(bytes + done) ^ kHashStep,
                        unalignedWord(bytes + done + sizeof(uint64_t)) ^ hash);
        }
        first = unalignedWord(bytes + length - 2 * sizeof(uint64_t));
        second = unalignedWord(bytes + length - sizeof(uint64_t));
    } else if (length >= sizeof(uint64_t)) {
        first = unalignedWord(bytes);
        second = unalignedWord(bytes + length - sizeof(uint64_t));
    } else if (length >= sizeof(uint32_t)) {
        first = unalignedHalf(bytes);
        second = unalignedHalf(bytes + length - sizeof(uint32_t));
    } else if (length > 0) {
        const auto byte = [bytes](size_t at) {
            return uint64_t{static_cast<unsigned char>(bytes[at])};
        };
        first = byte(0) << 16 | byte(length / 2) << 8 | byte(length - 1);
    }
    return fold(first ^ kHashStep, second ^ hash);
}

}  // namespace plog_internal
