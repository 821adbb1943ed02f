// The library's own printf formatter. One pass over the format writes each conversion straight
// into the caller's buffer; a conversion it does not handle sends the whole format to vsnprintf
// with the arguments from the start, so that text never differs from the C library's.

#include "pipelineLogFormat.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "pipelineLogPlatform.h"

#ifndef PLOG_PLATFORM_PRINTF
#define PLOG_PLATFORM_PRINTF 0
#endif

namespace {

// The text being written: bytes past the room are counted, not stored, as vsnprintf counts them.
// Short copies and fills, the most of a message, are fixed-size moves instead of calls.
struct Sink {
    char* text;
    size_t room;  // bytes that may hold text: the buffer's size less the NUL
    size_t count;

    void bytes(const char* from, size_t n) {
        if (__builtin_expect(count <= room && n <= room - count, 1)) {
            char* to = text + count;
            count += n;
            if (n > 32) {
                std::memcpy(to, from, n);
                return;
            }
            for (; n >= 8; n -= 8, to += 8, from += 8) std::memcpy(to, from, 8);
            if ((n & 4) != 0) {
                std::memcpy(to, from, 4);
                to += 4;
                from += 4;
            }
            if ((n & 2) != 0) {
                std::memcpy(to, from, 2);
                to += 2;
                from += 2;
            }
            if ((n & 1) != 0) *to = *from;
            return;
        }
        if (count < room) std::memcpy(text + count, from, room - count);
        count += n;
    }
    void fill(char c, size_t n) {
        if (n == 0) return;
        if (count < room) std::memset(text + count, c, n < room - count ? n : room - count);
        count += n;
    }
};

// A va_list that helpers advance by reference, whatever the ABI's va_list type (an array on
// x86-64, a structure passed by value on 64-bit Arm).
struct Arguments {
    va_list list;
};

struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    size_t width = 0;
    int precision = -1;  // -1: none given
    char length = 0;     // 0, 'H' (hh), 'h', 'l', 'q' (ll), 'z', 'j', 't'
    char conversion = 0;
};

// Widths and precisions above this go to vsnprintf, which reports a text past INT_MAX bytes.
constexpr size_t kMaxField = 1u << 20;

// One field: `prefix` (a sign, "0x"), `zeros` leading zeros, then the body's pieces, padded to
// the width with spaces, or with zeros after the prefix when `zeroPad`.
struct Piece {
    const char* bytes;  // null: `length` zeros
    size_t length;
};

void emitField(Sink& out, const Directive& directive, const char* prefix, size_t prefixLength,
               const Piece* pieces, size_t pieceCount, bool zeroPad) {
    size_t length = prefixLength;
    for (size_t i = 0; i < pieceCount; ++i) length += pieces[i].length;
    const size_t pad = directive.width > length ? directive.width - length : 0;
    if (!directive.left && !zeroPad) out.fill(' ', pad);
    out.bytes(prefix, prefixLength);
    if (!directive.left && zeroPad) out.fill('0', pad);
    for (size_t i = 0; i < pieceCount; ++i) {
        if (pieces[i].bytes == nullptr) {
            out.fill('0', pieces[i].length);
        } else {
            out.bytes(pieces[i].bytes, pieces[i].length);
        }
    }
    if (directive.left) out.fill(' ', pad);
}

void emitString(Sink& out, const Directive& directive, const char* text, size_t length) {
    const Piece body{text, length};
    emitField(out, directive, nullptr, 0, &body, 1, false);
}

// ---- Integers ----

// An integer argument of type T; types narrower than int arrive promoted.
template <typename T>
T integerArgument(Arguments& args) {
    if constexpr (sizeof(T) < sizeof(int)) {
        using Promoted = std::conditional_t<std::is_signed_v<T>, int, unsigned>;
        return static_cast<T>(va_arg(args.list, Promoted));
    } else {
        return va_arg(args.list, T);
    }
}

intmax_t takeSigned(Arguments& args, char length) {
    switch (length) {
        case 'H':
            return integerArgument<signed char>(args);
        case 'h':
            return integerArgument<short>(args);
        case 'l':
            return integerArgument<long>(args);
        case 'q':
            return integerArgument<long long>(args);
        case 'z':
            return integerArgument<std::make_signed_t<size_t>>(args);
        case 'j':
            return integerArgument<intmax_t>(args);
        case 't':
            return integerArgument<ptrdiff_t>(args);
        default:
            return integerArgument<int>(args);
    }
}

uintmax_t takeUnsigned(Arguments& args, char length) {
    switch (length) {
        case 'H':
            return integerArgument<unsigned char>(args);
        case 'h':
            return integerArgument<unsigned short>(args);
        case 'l':
            return integerArgument<unsigned long>(args);
        case 'q':
            return integerArgument<unsigned long long>(args);
        case 'z':
            return integerArgument<size_t>(args);
        case 'j':
            return integerArgument<uintmax_t>(args);
        case 't':
            return integerArgument<std::make_unsigned_t<ptrdiff_t>>(args);
        default:
            return integerArgument<unsigned>(args);
    }
}

// Writes `value`'s digits in `base` to end at `end`; returns where they start.
char* writeDigits(char* end, uintmax_t value, unsigned base, bool upper) {
    char* at = end;
    if (base == 10) {
        static constexpr char kPairs[] =
                "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                "8081828384858687888990919293949596979899";
        while (value >= 100) {
            const size_t pair = static_cast<size_t>(value % 100) * 2;
            value /= 100;
            at -= 2;
            std::memcpy(at, kPairs + pair, 2);
        }
        if (value >= 10) {
            at -= 2;
            std::memcpy(at, kPairs + value * 2, 2);
        } else {
            *--at = static_cast<char>('0' + value);
        }
    } else {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        const unsigned shift = base == 16 ? 4 : 3;
        do {
            *--at = digits[value & (base - 1)];
            value >>= shift;
        } while (value != 0);
    }
    return at;
}

// An integer conversion: `sign` is 0 or the sign character, `prefixX` adds "0x" or "0X".
void emitInteger(Sink& out, const Directive& directive, uintmax_t magnitude, char sign,
                 unsigned base, bool prefixX) {
    char buffer[24];
    char* end = buffer + sizeof buffer;
    char* start = end;
    // A precision of 0 prints no digits for 0.
    if (magnitude != 0 || directive.precision != 0) {
        start = writeDigits(end, magnitude, base, directive.conversion == 'X');
    }
    const size_t digitCount = static_cast<size_t>(end - start);
    size_t zeros = directive.precision > 0 && static_cast<size_t>(directive.precision) > digitCount
                           ? static_cast<size_t>(directive.precision) - digitCount
                           : 0;
    // '#' with o: the first digit is 0.
    if (base == 8 && directive.alt && zeros == 0 && (digitCount == 0 || *start != '0')) zeros = 1;
    char prefix[3];  // a sign (glibc's %+p) and "0x"
    size_t prefixLength = 0;
    if (sign != 0) prefix[prefixLength++] = sign;
    if (prefixX) {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = directive.conversion == 'X' ? 'X' : 'x';
    }
    const Piece body[2] = {{nullptr, zeros}, {start, digitCount}};
    emitField(out, directive, prefix, prefixLength, body, 2,
              directive.zero && directive.precision < 0);
}

// The plain forms: %d %u %x, and %p as "0x" and its digits, with no flag, width or precision.
void emitPlainUnsigned(Sink& out, uintmax_t value) {
    char buffer[24];
    char* end = buffer + sizeof buffer;
    const char* start = writeDigits(end, value, 10, false);
    out.bytes(start, static_cast<size_t>(end - start));
}

void emitPlainSigned(Sink& out, intmax_t value) {
    char buffer[24];
    char* end = buffer + sizeof buffer;
    char* start = writeDigits(end,
                              value < 0 ? uintmax_t{0} - static_cast<uintmax_t>(value)
                                        : static_cast<uintmax_t>(value),
                              10, false);
    if (value < 0) *--start = '-';
    out.bytes(start, static_cast<size_t>(end - start));
}

void emitPlainHex(Sink& out, uintmax_t value, bool prefix = false) {
    char buffer[24];
    char* end = buffer + sizeof buffer;
    char* start = writeDigits(end, value, 16, false);
    if (prefix) {
        *--start = 'x';
        *--start = '0';
    }
    out.bytes(start, static_cast<size_t>(end - start));
}

// ---- Floating point ----

// Digits of a double, as to_chars gives them with a precision: exact, rounded half to even on
// an exact tie, as printf rounds in the default rounding mode.
constexpr int kMaxFixedFraction = 1074;  // a double's fraction has at most this many digits
constexpr int kMaxSignificant = 770;     // and at most 767 significant digits
// Integer part, point and every fraction digit of the largest or smallest double.
constexpr size_t kFloatBuffer = 310 + 1 + kMaxFixedFraction + 8;

struct Decomposed {
    uint64_t mantissa;  // value = mantissa * 2^exponent
    int exponent;
};

Decomposed decompose(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0) return {fraction, -1074};
    return {fraction | uint64_t{1} << 52, biased - 1075};
}

constexpr uint64_t kPowersOf10[] = {1u,
                                    10u,
                                    100u,
                                    1000u,
                                    10000u,
                                    100000u,
                                    1000000u,
                                    10000000u,
                                    100000000u,
                                    1000000000u,
                                    10000000000u,
                                    100000000000u,
                                    1000000000000u,
                                    10000000000000u,
                                    100000000000000u,
                                    1000000000000000u,
                                    10000000000000000u,
                                    100000000000000000u,
                                    1000000000000000000u,
                                    10000000000000000000u};

// The fixed-point text of `value` (finite, not negative) with `precision` fraction digits, in
// exact integer arithmetic, when value * 10^precision rounds to less than 2^64; else false.
bool fixedByIntegers(double value, int precision, char* buffer, size_t& length) {
    if (precision > 19) return false;
    const Decomposed d = decompose(value);
    __extension__ typedef unsigned __int128 u128;
    const uint64_t scale = kPowersOf10[precision];
    uint64_t scaled;
    if (d.mantissa == 0) {
        scaled = 0;
    } else if (d.exponent >= 0) {
        if (d.exponent > 11) return false;
        const u128 product = (static_cast<u128>(d.mantissa) << d.exponent) * scale;
        if (product >> 64 != 0) return false;
        scaled = static_cast<uint64_t>(product);
    } else {
        const u128 product = static_cast<u128>(d.mantissa) * scale;  // below 2^117
        const int shift = -d.exponent;
        if (shift >= 118) {
            scaled = 0;  // below half a unit of the last digit
        } else {
            const u128 quotient = product >> shift;
            if (quotient >> 64 != 0 || static_cast<uint64_t>(quotient) == UINT64_MAX) {
                return false;
            }
            scaled = static_cast<uint64_t>(quotient);
            const u128 rest = product & ((static_cast<u128>(1) << shift) - 1);
            const u128 half = static_cast<u128>(1) << (shift - 1);
            if (rest > half || (rest == half && (scaled & 1) != 0)) ++scaled;
        }
    }
    char digits[24];
    char* end = digits + sizeof digits;
    char* start = writeDigits(end, scaled, 10, false);
    size_t count = static_cast<size_t>(end - start);
    const size_t fraction = static_cast<size_t>(precision);
    // At least one integer digit: 0.005 is "0.005".
    while (count < fraction + 1) {
        *--start = '0';
        ++count;
    }
    const size_t integerDigits = count - fraction;
    std::memcpy(buffer, start, integerDigits);
    length = integerDigits;
    if (fraction > 0) {
        buffer[length++] = '.';
        std::memcpy(buffer + length, start + integerDigits, fraction);
        length += fraction;
    }
    return true;
}

// Fraction digits that `value` (finite) has before its expansion ends in zeros.
int fractionDigits(double value) {
    Decomposed d = decompose(value);
    if (d.mantissa == 0) return 0;
    d.exponent += __builtin_ctzll(d.mantissa);
    return d.exponent < 0 ? -d.exponent : 0;
}

size_t toChars(char* buffer, size_t size, double value, std::chars_format style, int precision) {
    const std::to_chars_result result =
            std::to_chars(buffer, buffer + size, value, style, precision);
    return static_cast<size_t>(result.ptr - buffer);
}

// %e's parts for `value` (finite, not negative) with `precision` digits after the point, in
// `digits` of `size` bytes: the significant digits without the point, `available` of them
// computed (past those the digits are zeros); returns the decimal exponent.
int scientificDigits(double value, int precision, char* digits, size_t size, size_t& available) {
    const int computed = precision < kMaxSignificant ? precision : kMaxSignificant;
    const char* end =
            digits + toChars(digits, size, value, std::chars_format::scientific, computed);
    const char* e = end;
    while (*--e != 'e') {
    }
    int exponent = 0;
    for (const char* at = e + 2; at < end; ++at) exponent = exponent * 10 + (*at - '0');
    if (e[1] == '-') exponent = -exponent;
    // "d.ddd": the point dropped.
    available = static_cast<size_t>(computed) + 1;
    if (computed > 0) std::memmove(digits + 1, digits + 2, available - 1);
    return exponent;
}

// The decimal exponent of `value` (finite, positive) before any rounding to fewer digits: 40
// digits are past every carry, as two doubles differ by more than one in 10^17.
int exactExponent(double value) {
    char buffer[64];
    size_t available;
    return scientificDigits(value, 40, buffer, sizeof buffer, available);
}

// Appends "e+XX" (at least two exponent digits) to `to`; returns its length.
size_t exponentText(char* to, int exponent, bool upper) {
    size_t length = 0;
    to[length++] = upper ? 'E' : 'e';
    to[length++] = exponent < 0 ? '-' : '+';
    const unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    if (magnitude >= 100) to[length++] = static_cast<char>('0' + magnitude / 100);
    to[length++] = static_cast<char>('0' + magnitude / 10 % 10);
    to[length++] = static_cast<char>('0' + magnitude % 10);
    return length;
}

// f F e E g G of a finite value or an infinity or NaN. False: left to vsnprintf.
bool emitFloat(Sink& out, const Directive& directive, double value) {
    const bool upper = directive.conversion == 'F' || directive.conversion == 'E' ||
                       directive.conversion == 'G';
    char prefix[1];
    size_t prefixLength = 0;
    if (__builtin_signbit(value)) {
        prefix[prefixLength++] = '-';
    } else if (directive.plus) {
        prefix[prefixLength++] = '+';
    } else if (directive.space) {
        prefix[prefixLength++] = ' ';
    }
    if (__builtin_isnan(value) || __builtin_isinf(value)) {
        // bionic prints a NaN's sign differently: left to its vsnprintf.
        if (kPlatformPrintfIsBionic) return false;
        const char* text =
                __builtin_isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        const Piece body{text, 3};
        emitField(out, directive, prefix, prefixLength, &body, 1, false);
        return true;
    }
    const double magnitude = __builtin_fabs(value);
    const int precision = directive.precision < 0 ? 6 : directive.precision;
    char buffer[kFloatBuffer];
    Piece pieces[5];
    size_t pieceCount = 0;
    char tail[8];  // a point or an exponent

    if (directive.conversion == 'f' || directive.conversion == 'F') {
        size_t length;
        if (!fixedByIntegers(magnitude, precision, buffer, length)) {
            // Past its last non-zero digit the expansion is zeros: computed up to there only.
            const int exact = fractionDigits(magnitude);
            const int computed = precision < exact ? precision : exact;
            length = toChars(buffer, sizeof buffer, magnitude, std::chars_format::fixed, computed);
            pieces[pieceCount++] = {buffer, length};
            if (computed < precision) {
                if (computed == 0) pieces[pieceCount++] = {".", 1};
                pieces[pieceCount++] = {nullptr, static_cast<size_t>(precision - computed)};
            }
        } else {
            pieces[pieceCount++] = {buffer, length};
        }
        if (precision == 0 && directive.alt) pieces[pieceCount++] = {".", 1};
    } else {
        const bool general = directive.conversion == 'g' || directive.conversion == 'G';
        // %g: P significant digits; style e when the exponent X < -4 or X >= P, else f with
        // P - 1 - X fraction digits: the same P digits either way.
        const int significant = general ? (precision == 0 ? 1 : precision) : precision + 1;
        size_t available;
        const int exponent =
                scientificDigits(magnitude, significant - 1, buffer, sizeof buffer, available);
        size_t shown = static_cast<size_t>(significant);  // digits shown, trailing zeros included
        if (general && directive.alt && exponent == significant &&
            exactExponent(magnitude) == significant - 1) {
            // Rounding carried into one more digit (%#.2g of 99.95): glibc chose the style by the
            // exponent before rounding and prints no digits after the point ("1.e+02").
            if (kPlatformPrintfIsBionic) return false;
            shown = 1;
        }
        if (general && !directive.alt) {
            // Trailing zeros dropped; zeros past the computed digits are dropped with them.
            shown = available < shown ? available : shown;
            while (shown > 1 && buffer[shown - 1] == '0') --shown;
        }
        const bool fixedStyle = general && exponent >= -4 && exponent < significant;
        // Zeros of the integer part stay.
        if (fixedStyle && exponent >= 0 && shown < static_cast<size_t>(exponent) + 1) {
            shown = static_cast<size_t>(exponent) + 1;
        }
        const size_t written = shown < available ? shown : available;
        const size_t zeros = shown - written;
        if (fixedStyle) {
            if (exponent >= 0) {
                const size_t integerDigits = static_cast<size_t>(exponent) + 1;  // <= written
                pieces[pieceCount++] = {buffer, integerDigits};
                if (shown > integerDigits || directive.alt) pieces[pieceCount++] = {".", 1};
                pieces[pieceCount++] = {buffer + integerDigits, written - integerDigits};
            } else {
                pieces[pieceCount++] = {"0.", 2};
                pieces[pieceCount++] = {nullptr, static_cast<size_t>(-exponent - 1)};
                pieces[pieceCount++] = {buffer, written};
            }
            pieces[pieceCount++] = {nullptr, zeros};
        } else {
            pieces[pieceCount++] = {buffer, 1};
            if (shown > 1 || directive.alt) pieces[pieceCount++] = {".", 1};
            pieces[pieceCount++] = {buffer + 1, written - 1};
            pieces[pieceCount++] = {nullptr, zeros};
            pieces[pieceCount++] = {tail, exponentText(tail, exponent, upper)};
        }
    }
    emitField(out, directive, prefix, prefixLength, pieces, pieceCount, directive.zero);
    return true;
}

// ---- The format ----

// Reads a width or precision written in digits; false when it is too large to handle here.
bool readNumber(const char*& at, size_t& number) {
    number = 0;
    while (*at >= '0' && *at <= '9') {
        number = number * 10 + static_cast<size_t>(*at++ - '0');
        if (number > kMaxField) return false;
    }
    return true;
}

// Formats the whole format; false when it holds anything left to vsnprintf. Inline into each of
// its two callers: the message's formatting is the library's hottest loop, and a call and the
// loss of the caller's constants cost it more than the second copy costs in size.
[[gnu::always_inline]] inline bool formatOwn(Sink& out, const char* format, Arguments& args) {
    const char* at = format;
    for (;;) {
        // No call for the empty runs, at the format's ends and between conversions.
        if (*at != '%' && *at != '\0') {
            const char* literal = at;
            at = strchrnul(at + 1, '%');
            out.bytes(literal, static_cast<size_t>(at - literal));
        }
        if (*at == '\0') return true;
        ++at;  // the '%'
        // The conversions camera lines use most, with no flag, width or precision: straight to
        // their digits. Every other form takes the general road below.
        switch (*at) {
            case 'd':
            case 'i':
                ++at;
                emitPlainSigned(out, va_arg(args.list, int));
                continue;
            case 'u':
                ++at;
                emitPlainUnsigned(out, va_arg(args.list, unsigned));
                continue;
            case 'x':
                ++at;
                emitPlainHex(out, va_arg(args.list, unsigned));
                continue;
            case 's': {
                ++at;
                // Both C libraries print a null string as "(null)" where no precision cuts it.
                const char* text = va_arg(args.list, const char*);
                if (text == nullptr) text = "(null)";
                out.bytes(text, std::strlen(text));
                continue;
            }
            case 'p': {
                ++at;
                const uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(args.list, void*));
                if (value == 0 && !kPlatformPrintfIsBionic) {
                    out.bytes("(nil)", 5);  // glibc's null pointer; bionic prints 0x0
                } else {
                    emitPlainHex(out, value, true);
                }
                continue;
            }
            case 'l':
            case 'z':
                // %ld %lu %lld %llu %zd %zu
                if (const char* next = at[0] == 'l' && at[1] == 'l' ? at + 2 : at + 1;
                    *next == 'd' || *next == 'u') {
                    const bool longLong = next == at + 2;
                    const char length = longLong ? 'q' : *at;
                    at = next + 1;
                    if (*next == 'd') {
                        emitPlainSigned(out, takeSigned(args, length));
                    } else {
                        emitPlainUnsigned(out, takeUnsigned(args, length));
                    }
                    continue;
                }
                break;
            case '%':
                out.bytes("%", 1);
                ++at;
                continue;
            default:
                break;
        }
        Directive directive;
        for (;; ++at) {
            if (*at == '-') {
                directive.left = true;
            } else if (*at == '+') {
                directive.plus = true;
            } else if (*at == ' ') {
                directive.space = true;
            } else if (*at == '#') {
                directive.alt = true;
            } else if (*at == '0') {
                directive.zero = true;
            } else {
                break;
            }
        }
        if (*at == '*') {
            ++at;
            if (*at >= '0' && *at <= '9') return false;  // a positional width
            const int width = va_arg(args.list, int);
            if (width < 0) {
                if (width == INT_MIN) return false;
                directive.left = true;
            }
            directive.width = static_cast<size_t>(width < 0 ? -width : width);
            if (directive.width > kMaxField) return false;
        } else {
            if (!readNumber(at, directive.width)) return false;
            if (*at == '$') return false;  // a positional argument
        }
        if (*at == '.') {
            ++at;
            if (*at == '*') {
                ++at;
                if (*at >= '0' && *at <= '9') return false;
                const int precision = va_arg(args.list, int);
                if (precision > static_cast<int>(kMaxField)) return false;
                directive.precision = precision < 0 ? -1 : precision;
            } else {
                size_t precision;
                if (!readNumber(at, precision)) return false;
                directive.precision = static_cast<int>(precision);
            }
        }
        switch (*at) {
            case 'h':
                directive.length = at[1] == 'h' ? 'H' : 'h';
                at += at[1] == 'h' ? 2 : 1;
                break;
            case 'l':
                directive.length = at[1] == 'l' ? 'q' : 'l';
                at += at[1] == 'l' ? 2 : 1;
                break;
            case 'z':
            case 'j':
            case 't':
                directive.length = *at++;
                break;
            default:
                break;
        }
        directive.conversion = *at++;
        if (directive.left) directive.zero = false;
        switch (directive.conversion) {
            case 'd':
            case 'i': {
                if (kPlatformPrintfIsBionic && directive.alt) return false;
                const intmax_t value = takeSigned(args, directive.length);
                const char sign = value < 0         ? '-'
                                  : directive.plus  ? '+'
                                  : directive.space ? ' '
                                                    : '\0';
                const uintmax_t magnitude = value < 0 ? uintmax_t{0} - static_cast<uintmax_t>(value)
                                                      : static_cast<uintmax_t>(value);
                emitInteger(out, directive, magnitude, sign, 10, false);
                break;
            }
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                if (kPlatformPrintfIsBionic && directive.alt && directive.conversion == 'u')
                    return false;
                const uintmax_t value = takeUnsigned(args, directive.length);
                const unsigned base = directive.conversion == 'u'   ? 10
                                      : directive.conversion == 'o' ? 8
                                                                    : 16;
                emitInteger(out, directive, value, 0, base,
                            directive.alt && base == 16 && value != 0);
                break;
            }
            case 'c': {
                if (directive.length != 0) return false;  // a wide character
                if (kPlatformPrintfIsBionic && (directive.zero || directive.alt)) return false;
                const char c = static_cast<char>(va_arg(args.list, int));
                emitString(out, directive, &c, 1);
                break;
            }
            case 's': {
                if (directive.length != 0) return false;  // a wide string
                if (kPlatformPrintfIsBionic && (directive.zero || directive.alt)) return false;
                const char* text = va_arg(args.list, const char*);
                if (text == nullptr) {
                    // glibc prints "(null)" only where its precision lets it whole, else
                    // nothing; bionic's cut of it is left to its vsnprintf.
                    if (kPlatformPrintfIsBionic && directive.precision >= 0) return false;
                    text = directive.precision < 0 || directive.precision >= 6 ? "(null)" : "";
                    emitString(out, directive, text, std::strlen(text));
                } else {
                    const size_t length =
                            directive.precision < 0
                                    ? std::strlen(text)
                                    : strnlen(text, static_cast<size_t>(directive.precision));
                    emitString(out, directive, text, length);
                }
                break;
            }
            case 'p': {
                if (directive.length != 0) return false;
                const uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(args.list, void*));
                if (kPlatformPrintfIsBionic) {
                    // bionic: "0x" and the hex digits, 0x0 for null; its flags left to it.
                    if (directive.plus || directive.space || directive.alt || directive.zero ||
                        directive.precision >= 0) {
                        return false;
                    }
                    directive.alt = true;
                    directive.conversion = 'x';
                    emitInteger(out, directive, value, 0, 16, true);
                } else if (value == 0) {
                    // glibc: "(nil)", whole whatever the precision.
                    emitString(out, directive, "(nil)", 5);
                } else {
                    // glibc: %#lx that takes the + and space flags.
                    const char sign = directive.plus ? '+' : directive.space ? ' ' : '\0';
                    directive.conversion = 'x';
                    emitInteger(out, directive, value, sign, 16, true);
                }
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G': {
                if (directive.length != 0 && directive.length != 'l') return false;  // long double
                if (!emitFloat(out, directive, va_arg(args.list, double))) return false;
                break;
            }
            case '%':
                // glibc writes the '%' alone whatever its flags, width, precision or length (a
                // '*' still takes its argument); bionic's padding of it is left to its vsnprintf.
                if (kPlatformPrintfIsBionic) return false;
                out.bytes("%", 1);
                break;
            default:
                return false;  // %n, %m, %a, a length not handled, a lone '%' at the end
        }
    }
}

// The text by the library's own formatter alone, or -1 where it leaves the format to vsnprintf.
// `args` is the caller's copy: a function that copies a va_list is never inlined.
[[gnu::always_inline]] inline int formatOwnOnly(char* text, size_t size, const char* format,
                                                Arguments& args) {
    Sink out{text, size > 0 ? size - 1 : 0, 0};
    if (!formatOwn(out, format, args) || out.count > INT_MAX) return -1;
    if (size > 0) text[out.count < out.room ? out.count : out.room] = '\0';
    return static_cast<int>(out.count);
}

}  // namespace

int plog_internal::formatPrintf(char* text, size_t size, const char* format, va_list args) {
    if (!PLOG_PLATFORM_PRINTF) {
        Arguments own;
        va_copy(own.list, args);
        const int length = formatOwnOnly(text, size, format, own);
        va_end(own.list);
        if (length >= 0) return length;
    }
    // Left to the C library, with the arguments from the start.
    return std::vsnprintf(text, size, format, args);
}

int plog_internal::formatPrintfSignalSafe(char* text, size_t size, const char* format,
                                          va_list args) {
    Arguments own;
    va_copy(own.list, args);
    const int length = formatOwnOnly(text, size, format, own);
    va_end(own.list);
    return length;
}

int plog_internal::formatBytes(char* text, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = formatPrintf(text, size, format, args);
    va_end(args);
    return result;
}
