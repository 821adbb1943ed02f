// The library's printf formatter against the C library's vsnprintf: the same bytes and the same
// result for the cases that break formatters, and the same inside a signal handler on a small
// alternate stack, where it must not allocate or change errno.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "pipelineLogFormat.h"
#include "testSupport.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
        __has_feature(memory_sanitizer)
#define PLOG_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLOG_TEST_SANITIZED 1
#endif

// ---- The allocator, interposed: any call aborts while gNoAllocation is set ----------------------
// The sanitizers bring allocators of their own, which a program cannot replace: there the
// handler's test checks the text, the stack and errno only.

namespace {
// Declared outside the allocator block so that the handler's stores compile in sanitized builds
// too. Relaxed order is enough: the flag orders no other data.
std::atomic<bool> gNoAllocation{false};
}  // namespace

#if !defined(PLOG_TEST_SANITIZED) && defined(__GLIBC__)
namespace {
// Reports with write() and abort() because stdio may itself allocate, which would come straight
// back here while the flag is still set.
void refuseAllocation() {
    if (gNoAllocation.load(std::memory_order_relaxed)) {
        // An array, not a pointer, so that sizeof gives the text's length; the minus 1 leaves out
        // the NUL.
        const char kText[] = "formatTest: the formatter allocated in a signal handler\n";
        (void)!write(STDERR_FILENO, kText, sizeof kText - 1);
        std::abort();
    }
}
}  // namespace

extern "C" {
// glibc's own entry points. The replacements below must forward to these: calling malloc() there
// would reach the replacement again and recurse without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) {
    refuseAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    refuseAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    refuseAllocation();
    return __libc_realloc(pointer, size);
}
// Refused like the allocating calls: free() may take the allocator's locks, so it is no more
// allowed in a signal handler than malloc().
void free(void* pointer) {
    refuseAllocation();
    __libc_free(pointer);
}
}

// Goes to glibc directly, so its blocks must be released through __libc_free, as the delete
// operators below do.
void* operator new(size_t size) {
    refuseAllocation();
    // new must return a non-null pointer even for zero bytes, while malloc(0) may return null, so
    // a size of 0 asks for 1.
    if (void* block = __libc_malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    return operator new(size);
}
void operator delete(void* block) noexcept {
    refuseAllocation();
    __libc_free(block);
}
void operator delete[](void* block) noexcept {
    operator delete(block);
}
// The compiler may pick the sized forms by itself. They drop the size and forward, so a sized
// delete meets the same check.
void operator delete(void* block, size_t) noexcept {
    operator delete(block);
}
void operator delete[](void* block, size_t) noexcept {
    operator delete(block);
}
// Selects the death test at the end and drops the skip from the handler's test.
#define PLOG_TEST_ALLOCATOR_INTERPOSED 1
#endif

namespace {

// The library's formatter (formatBytes) and the C library's (snprintf) share one signature.

using Formatter = int (*)(char* text, size_t size, const char* format, ...);

constexpr size_t kLarge = 8192;  // room for every case's whole text

// One row: a call of the formatter it is given, with a literal format and its arguments, into
// `text` of `size` bytes.
struct FormatCase {
    const char* label;
    // Lambdas without captures convert to this pointer. Taking the formatter as a parameter keeps
    // one format and one argument list for both sides, so they cannot drift apart.
    int (*call)(Formatter format, char* text, size_t size);
    // Such rows are still compared with the platform in the ordinary tests; only the handler, and
    // the check of what it stored, pass them over.
    bool leftToPlatform = false;  // the formatter hands it to vsnprintf: not signal-safe
};

// Each case's text and result from both formatters for one buffer size; the bytes past the text
// are compared too, so a write past the NUL shows.
void expectSameAsPlatform(const FormatCase& row, size_t size) {
    // Both buffers start with the same fill, so any byte that only one formatter touches makes
    // them differ. At size 0 both must still be all fill.
    std::vector<char> own(kLarge, '\x5a'), platform(kLarge, '\x5a');
    const int ownResult = row.call(plog_internal::formatBytes, own.data(), size);
    const int platformResult = row.call(std::snprintf, platform.data(), size);
    // The result is the length of the whole text, not of what fitted, so a cut text must report
    // the same number as an uncut one.
    EXPECT_EQ(ownResult, platformResult) << row.label << ", size " << size;
    // Compares all 8192 bytes, not strings: one row writes a NUL in mid-text, where a string
    // comparison would stop. The message shows at most 300 bytes of each.
    EXPECT_EQ(own, platform) << row.label << ", size " << size << "\nown:      "
                             << std::string(own.data(), std::min<size_t>(size, 300))
                             << "\nplatform: "
                             << std::string(platform.data(), std::min<size_t>(size, 300));
}

const char* const kNullText = nullptr;
void* const kNullPointer = nullptr;

// The table is built once, at the first call, and building it allocates. That first call must
// therefore happen before any signal handler asks for the rows.
const std::vector<FormatCase>& formatCases() {
    static const std::vector<FormatCase> sCases = {
            {"IntMin",
             [](Formatter f, char* t, size_t n) {
                 // The magnitude 2147483648 does not fit an int, so plain negation would overflow.
                 // %015d gives -00002147483648, the sign counted in the width, and %.12d gives
                 // -002147483648, the sign not counted in the precision.
                 return f(t, n, "%d|%i|%+d|% d|%15d|%-15d|%015d|%.12d", INT_MIN, INT_MIN, INT_MIN,
                          INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN);
             }},
            {"LlongMin",
             [](Formatter f, char* t, size_t n) {
                 // The same edge at 64 bits: as unsigned, %llx gives 8000000000000000 and %llo a 1
                 // followed by 21 zeros, the longest digit string of a 64-bit value.
                 return f(t, n, "%lld|%llx|%llo|%+lld|%jd|%ld", LLONG_MIN,
                          static_cast<unsigned long long>(LLONG_MIN),
                          static_cast<unsigned long long>(LLONG_MIN), LLONG_MIN, INTMAX_MIN,
                          LONG_MIN);
             }},
            {"ZeroWithPrecisionZero",
             [](Formatter f, char* t, size_t n) {
                 // Zero with precision 0 has no digits: %.0d gives nothing, %+.0d only the sign,
                 // %5.0d five spaces. %#.0o still gives 0, since # demands a leading zero in
                 // octal; %#x of 0 gets no 0x.
                 return f(t, n, "[%.0d][%.0x][%#.0o][%#o][%#x][%#.0x][%+.0d][% .0d][%5.0d][%-5.0u]",
                          0, 0u, 0u, 0u, 0u, 0u, 0, 0, 0, 0u);
             }},
            {"PlusAndSpaceTogether",
             [](Formatter f, char* t, size_t n) {
                 // Plus wins over space in either order, so %+ d and % +d both give +42. Unsigned
                 // conversions take no sign: %+u of 9 is 9.
                 return f(t, n, "%+ d|% +d|%+ 5d|%+ .3d|% 05d|%+u|% x", 42, 42, 0, -7, 3, 9u, 10u);
             }},
            {"Lengths",
             [](Formatter f, char* t, size_t n) {
                 // The value is narrowed to the named type before printing: 300 as hh is 44, 70000
                 // as h is 4464, 0x1ff as %hhx is ff and 0x1abcd as %hX is ABCD.
                 return f(t, n, "%hhd %hhu %hd %hu %lu %zd %zu %ju %td %tu %hhx %hX", 300, 300u,
                          70000, 70000u, ULONG_MAX, static_cast<ptrdiff_t>(-5), SIZE_MAX,
                          UINTMAX_MAX, PTRDIFF_MIN, static_cast<size_t>(PTRDIFF_MAX) + 1, 0x1ffu,
                          0x1abcdu);
             }},
            {"AlternateOctalAndHex",
             [](Formatter f, char* t, size_t n) {
                 // In octal, # adds a zero only where none leads already: %#o of 8 gives 010, and
                 // so does %#.3o, whose precision has supplied it. In hex the 0x counts in the
                 // width but not in the precision: %#10.4x of 17 is four spaces and 0x0011.
                 return f(t, n, "%#o|%#x|%#X|%#10.4x|%#-10o|%#010x|%#.3o|%#5o|%#lx", 8u, 255u, 255u,
                          17u, 8u, 17u, 8u, 0u, ULONG_MAX);
             }},
            {"WidthPrecisionAndZeroFlag",
             [](Formatter f, char* t, size_t n) {
                 // For integers a precision cancels the 0 flag, so %08.3d of 5 is five spaces and
                 // 005; the minus flag cancels it as well. A width never cuts: %2d of 12345 prints
                 // all five digits.
                 return f(t, n, "%8.3d|%-8.3d|%08.3d|%08d|%-08d|%08x|%8.0d|%2d", -5, 5, 5, -5, 5,
                          0xabu, 0, 12345);
             }},
            {"StarWidthAndPrecision",
             [](Formatter f, char* t, size_t n) {
                 // A negative star width means left-justify, so -6 with 3 gives 3 and five spaces.
                 // A negative star precision counts as none given, so -1 with 6 gives plain 6.
                 return f(t, n, "%*d|%-*d|%*d|%.*d|%.*d|%*.*f|%.*s", 6, 1, 6, 2, -6, 3, 4, 5, -1, 6,
                          9, 2, 3.14159, 3, "camera");
             }},
            {"Characters",
             [](Formatter f, char* t, size_t n) {
                 // %c with 0 puts a real NUL into the text, and formatting must go on after it.
                 // 0xff41 is narrowed to unsigned char 0x41, the letter A.
                 return f(t, n, "%c%c%5c%-3c|%05c|%.0c|%c", 'a', 0, 'b', 'c', 'd', 'e', 0xff41);
             }},
            {"Strings",
             [](Formatter f, char* t, size_t n) {
                 // The precision is a maximum number of bytes, applied before the width: %10.2s
                 // gives eight spaces and ca, while %.20s of a shorter string prints just that
                 // string.
                 return f(t, n, "%s|%10s|%-10s|%.2s|%10.2s|%.0s|%010s|%.20s|", "camera", "camera",
                          "camera", "camera", "camera", "camera", "ab", "short");
             }},
            {"NullString",
             [](Formatter f, char* t, size_t n) {
                 // glibc writes (null), six characters, and nothing at all when the precision is
                 // below six, hence the precisions 3, 5, 6 and 10 around that edge.
                 return f(t, n, "%s|%10s|%-8s|%.3s|%.5s|%.6s|%.10s|%8.2s|", kNullText, kNullText,
                          kNullText, kNullText, kNullText, kNullText, kNullText, kNullText);
             }},
            {"Pointers",
             [](Formatter f, char* t, size_t n) {
                 void* p = reinterpret_cast<void*>(uintptr_t{0x7f12ab00});
                 return f(t, n, "%p|%20p|%-20p|%.12p|%020p|%#p|%p", p, p, p, p, p, p,
                          reinterpret_cast<void*>(UINTPTR_MAX));
             }},
            {"FlaggedPointers",
             [](Formatter f, char* t, size_t n) {
                 // The C standard gives + and space no meaning for %p, so the platform's text is
                 // the only reference here.
                 void* p = reinterpret_cast<void*>(uintptr_t{0x1234});
                 return f(t, n, "%+p|% p|%+20p|%-+8p", p, p, p, p);
             }},
            {"NullPointer",
             [](Formatter f, char* t, size_t n) {
                 return f(t, n, "%p|%10p|%-10p|%.2p|%010p|%+p", kNullPointer, kNullPointer,
                          kNullPointer, kNullPointer, kNullPointer, kNullPointer);
             }},
            {"Percent",
             [](Formatter f, char* t, size_t n) { return f(t, n, "100%% done %%d %%%d", 5); }},
            {"LoneTrailingPercent",
             [](Formatter f, char* t, size_t n) { return f(t, n, "tail %"); }, true},
            {"TrailingFlagsWithoutConversion",
             [](Formatter f, char* t, size_t n) { return f(t, n, "x %-05.3l"); }, true},
            {"LeftToThePlatform",
             [](Formatter f, char* t, size_t n) {
                 return f(t, n, "%ls|%lc|%a|%A|%La|%Lf|%'d|%5%|%y|%1$s", L"wide", wint_t{'w'}, 1.5,
                          -0.1, 2.5L, 1.5L, 1234567);
             },
             true},
            {"Positional",
             [](Formatter f, char* t, size_t n) { return f(t, n, "%2$s %1$d %2$s", 7, "seven"); },
             true},
            {"PositionalStar",
             [](Formatter f, char* t, size_t n) { return f(t, n, "%1$*2$d|", 7, 5); }, true},
            {"ErrnoText",
             [](Formatter f, char* t, size_t n) {
                 // Set inside the call so that each formatter finds the same errno, whatever ran
                 // before. %m takes no argument; the 2 belongs to %d.
                 errno = ENOENT;
                 return f(t, n, "open: %m (%d)", 2);
             },
             true},
            {"NegativeZero",
             [](Formatter f, char* t, size_t n) {
                 // Negative zero compares equal to zero, so the sign has to come from the sign
                 // bit: %f gives -0.000000 and %08.2f gives -0000.00.
                 return f(t, n, "%f|%e|%g|%+.0f|%.3e|%G|%#g|%08.2f", -0.0, -0.0, -0.0, -0.0, -0.0,
                          -0.0, -0.0, -0.0);
             }},
            {"InfinitiesAndNans",
             [](Formatter f, char* t, size_t n) {
                 // The 0 flag does not apply to infinities and NaNs: %010f of infinity is padded
                 // with seven spaces, not zeros. A NaN carries a sign too, and %F, %E and %G write
                 // capitals.
                 const double inf = __builtin_inf(), nan = __builtin_nan("");
                 return f(t, n,
                          "%f|%F|%e|%E|%g|%G|%+f|% f|%10f|%-10F|%010f|%+010.3e|%#g|%.0f|%5.1g", inf,
                          -inf, nan, -nan, inf, nan, inf, nan, -inf, nan, inf, -nan, inf, nan,
                          -inf);
             }},
            {"SmallestSubnormal",
             [](Formatter f, char* t, size_t n) {
                 // This is 2 to the power -1074, with 751 significant digits. %.760e asks for 761,
                 // so all of them must be exact and ten zeros follow; %f rounds the value to
                 // 0.000000.
                 const double tiny = 4.9406564584124654e-324;
                 return f(t, n, "%e|%g|%.20e|%.40g|%f|%.760e|%#.3g", tiny, tiny, tiny, tiny, tiny,
                          tiny, tiny);
             }},
            {"SubnormalFixedWhole",
             [](Formatter f, char* t, size_t n) {
                 // The first value has exactly 1074 decimals, so the last digit printed is its
                 // last nonzero one. DBL_MIN has 1022, so 78 zeros must follow them.
                 return f(t, n, "%.1074f|%.1100f", 4.9406564584124654e-324, DBL_MIN);
             }},
            {"LargeValues",
             [](Formatter f, char* t, size_t n) {
                 // 1e308 has 309 digits before the point. The last value is 2 to the power 64, one
                 // more than a 64-bit unsigned integer can hold.
                 return f(t, n, "%f|%.0f|%e|%g|%.17g|%f|%.3f", 1e308, 1e308, DBL_MAX, DBL_MAX,
                          DBL_MAX, 1e22, 18446744073709551616.0);
             }},
            {"HalfwayCases",
             [](Formatter f, char* t, size_t n) {
                 // Exact ties go to the even digit: 0.125 gives 0.12, 0.5 gives 0, 1.5 and 2.5
                 // both give 2. 2.675 is no tie, as its double lies just below, so it gives 2.67.
                 return f(t, n, "%.2f %.0f %.0f %.0f %.1f %.2e %.0e %.3g %.1f %.2f %.0f %.3f",
                          0.125, 0.5, 1.5, 2.5, 0.25, 1.125, 2.5, 1.0005, 0.35, 2.675, 3.5, 1.0005);
             }},
            {"RoundingCarries",
             [](Formatter f, char* t, size_t n) {
                 // Rounding up can lengthen the number or raise its exponent: 9.999 gives 10.00,
                 // 9.96 as %.1e gives 1.0e+01, and 999999.5 as %g gives 1e+06.
                 return f(t, n, "%.2f %.0f %.3f %.1e %.2g %g %.0e %.1f", 9.999, 9.5, 99.9995, 9.96,
                          9.96, 999999.5, 9.5, 0.96);
             }},
            {"GeneralAtItsExponentSwitch",
             [](Formatter f, char* t, size_t n) {
                 // %g chooses its style by the exponent after rounding: fixed from -4 up to below
                 // the precision. So 1e-4 stays 0.0001 but 1e-5 becomes 1e-05, and 999.5 at three
                 // digits rounds to 1000 and prints 1e+03. Precision 0 counts as 1.
                 return f(t, n, "%g %g %g %g %g %g %.3g %.3g %#g %#.3g %#g %g %.0g %#.0g %G %g",
                          1e-4, 1e-5, 123456.0, 1234567.0, 999999.5, 0.0001234, 999.5, 1000.0, 1.0,
                          100.0, 0.0, 100.0, 15.0, 15.0, 1e-10, 1e100);
             }},
            {"GeneralCarriesIntoAnotherDigit",
             [](Formatter f, char* t, size_t n) {
                 // With # the trailing zeros stay, so a carry must not leave one digit too many:
                 // 99.95 at two digits is 1.0e+02, and 999.7 at three is 1.00e+03.
                 return f(t, n, "%#.2g|%#.3g|%#.5g|%#g|%.2g|%#.2g|%#.2G|%#.1g", 99.95, 999.7,
                          99999.95, 999999.5, 99.95, 995.0, 99.95, 9.96);
             }},
            {"FloatFlags",
             [](Formatter f, char* t, size_t n) {
                 // With # the point stays even without decimals: 2.0 gives 2. and 2.e+00. Zero
                 // padding goes between sign and digits, so -1.5 as %08.3f is -001.500.
                 return f(t, n,
                          "%+.3f|% .3f|%08.3f|%-8.3f|%#.0f|%#.0e|%+08.2e|%#.3g|%010g|%-+12.4E|%lf",
                          1.5, 1.5, -1.5, 1.5, 2.0, 2.0, 31.4, 1.0, 2.5, 12345.678, 0.1);
             }},
            {"CameraLines",
             [](Formatter f, char* t, size_t n) {
                 return f(t, n,
                          "frame %d: %d buffers, exposure %.3f ms|req %u: stream %d %dx%d fmt 0x%x|"
                          "%s: state %s -> %s|AE: gain %.2f exp %lld ns lux %.1f|buffer %p fd %d "
                          "size %zu",
                          1042, 4, 33.3333, 77u, 1, 4032, 3024, 0x23u, "Camera3Device", "IDLE",
                          "ACTIVE", 2.5, 33333333LL, 412.75,
                          reinterpret_cast<void*>(uintptr_t{0x7a5c001000}), 71, size_t{12441600});
             }},
            {"WidthsPastTheCut",
             [](Formatter f, char* t, size_t n) {
                 // The whole text is 2000 + 1500 + 1200 + 3000 characters and three bars, 7703 in
                 // all. With 1024 bytes the cut falls within the first field's padding, yet 7703
                 // must be returned.
                 return f(t, n, "%2000d|%-1500s|%1200.3f|%*d", 7, "x", 1.5, 3000, 1);
             }},
            {"FiveThousandBytes",
             [](Formatter f, char* t, size_t n) {
                 // 5000 + 4002 + 4990 characters and two bars make 13994, which both must return
                 // although the text is cut at each size tried.
                 return f(t, n, "%-5000d|%.4000f|%4990s", 5, 0.1, "end");
             }},
            {"PercentWithFlagsAndWidths",
             [](Formatter f, char* t, size_t n) {
                 // The star before a percent sign still takes an argument, here 4; the closing %d
                 // shows it by printing 9.
                 return f(t, n, "%5%|%-5%|%05%|%+ #.3%|%l%|%*%|%d", 4, 9);
             }},
            {"LargePrecisions",
             [](Formatter f, char* t, size_t n) {
                 // 0.1 as a double has 55 significant digits. %.900g drops the zeros after them,
                 // while %#.900g of 1e300 keeps 599 zeros after the point to reach 900 digits.
                 return f(t, n, "%.900e|%.900g|%#.900g|%.200f|%.3000d", 0.1, 0.1, 1e300, 1e-5, 42);
             }},
    };
    return sCases;
}

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, SameTextAndResultAsVsnprintf) {
    // The library's buffer, the whole text, tiny buffers and none at all.
    for (const size_t size : {size_t{1024}, kLarge, size_t{1}, size_t{0}, size_t{17}}) {
        // Size 1 has room for the NUL alone and size 0 not even for that, so there the buffer must
        // stay untouched while the full length is still returned.
        expectSameAsPlatform(GetParam(), size);
    }
}

INSTANTIATE_TEST_SUITE_P(, FormatTest, ::testing::ValuesIn(formatCases()), RowName());

TEST(FormatPrecisionTest, PrecisionsZeroToFortyMatchVsnprintf) {
    // Through pointers: the formats come from a list.
    const Formatter kOwn = plog_internal::formatBytes;
    const Formatter kPlatform = std::snprintf;
    // Zero, exact ties, values near the style switch of %g, and one that carries:
    // 9.999999999999999e22 gives 1e+23 at low precision and its nines at high.
    const double values[] = {0.0,
                             1.0,
                             0.1,
                             2.5,
                             1e-7,
                             123456.789,
                             1e21,
                             9.999999999999999e22,
                             4.9406564584124654e-324,
                             0.125,
                             5e-5};
    // The longest text here stays well below 512 bytes, so nothing is cut and a string comparison
    // sees it whole.
    char own[512], platform[512];
    for (int precision = 0; precision <= 40; ++precision) {
        for (const double value : values) {
            for (const char* format : {"%.*f", "%.*e", "%.*g", "%#.*g", "%+.*E", "%#.*f"}) {
                const int ownResult = kOwn(own, sizeof own, format, precision, value);
                const int platformResult =
                        kPlatform(platform, sizeof platform, format, precision, value);
                // Fatal, so that a fault common to many of the 41 x 11 x 6 combinations is
                // reported once.
                ASSERT_EQ(ownResult, platformResult) << format << " " << precision << " " << value;
                ASSERT_STREQ(own, platform) << format << " " << precision << " " << value;
            }
        }
        for (const char* format : {"%.*d|%.*x|%.*s|%#.*o|%.*d"}) {
            // Each star takes the precision ahead of its value. -12345 gains zeros from precision
            // 6 on, the text is whole from 6 on, and the last 0 vanishes at precision 0.
            const int ownResult = kOwn(own, sizeof own, format, precision, -12345, precision,
                                       0xbeefu, precision, "camera", precision, 8u, precision, 0);
            const int platformResult =
                    kPlatform(platform, sizeof platform, format, precision, -12345, precision,
                              0xbeefu, precision, "camera", precision, 8u, precision, 0);
            ASSERT_EQ(ownResult, platformResult) << precision;
            ASSERT_STREQ(own, platform) << precision;
        }
    }
}

// ---- In a signal handler ------------------------------------------------------------------------

// What the handler saw: each case's text and result, errno after the calls, and whether it ran
// on the alternate stack.
struct HandlerResults {
    // Fixed arrays in static storage: the handler may not allocate, and these 64 KiB would not fit
    // its stack.
    char texts[64][1024];
    int results[64];
    int errnoAfter;
    bool onAlternateStack;
};
HandlerResults gHandler;
char* gStackLow = nullptr;
size_t gStackSize = 0;

void formatInHandler(int) {
    char local;
    // A local variable lies on whichever stack is running, so its address tells which one that is.
    gHandler.onAlternateStack = &local >= gStackLow && &local < gStackLow + gStackSize;
    gNoAllocation.store(true, std::memory_order_relaxed);
    // A marker that must survive the calls. The row that sets errno itself is flagged as left to
    // the platform, so it does not run here.
    errno = 4242;
    const std::vector<FormatCase>& rows = formatCases();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].leftToPlatform) {
            // Stored at the row's own index, so skipped rows leave gaps and the test can match
            // results to rows directly.
            gHandler.results[i] = rows[i].call(plog_internal::formatBytes, gHandler.texts[i], 1024);
        }
    }
    gHandler.errnoAfter = errno;
    gNoAllocation.store(false, std::memory_order_relaxed);
}

// Installs the handler on an alternate stack with a guard page below it, and puts back the
// previous handler and stack.
class FormatSignalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#if defined(PLOG_TEST_SANITIZED)
        // Instrumented code takes many times the stack.
        const size_t want = 64 * 1024;
#else
        // The kernel's signal frame, then 6 KiB for the handler and the formatter.
        long frame = sysconf(_SC_SIGSTKSZ);
        // sysconf() returns -1 when it does not know the value, so the constant serves as a floor.
        if (frame < MINSIGSTKSZ) frame = MINSIGSTKSZ;
        const size_t want = static_cast<size_t>(frame) + 6 * 1024;
#endif
        // Rounded up to whole pages, as mprotect() works on pages: with 4096-byte pages, 14336
        // bytes become 16384.
        gStackSize = (want + page - 1) / page * page;
        // One page more than the stack, at the low end: stacks grow downwards here, so that is
        // where an overflow goes.
        mMapping = static_cast<char*>(mmap(nullptr, gStackSize + page, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(mMapping, MAP_FAILED);
        ASSERT_EQ(mprotect(mMapping, page, PROT_NONE), 0);  // an overflow faults
        gStackLow = mMapping + page;
        stack_t stack{};
        stack.ss_sp = gStackLow;
        stack.ss_size = gStackSize;
        ASSERT_EQ(sigaltstack(&stack, &mOldStack), 0);
        struct sigaction action {};
        action.sa_handler = formatInHandler;
        // Without this flag the handler would run on the thread's ordinary stack, however small
        // the alternate one is.
        action.sa_flags = SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &action, &mOldAction), 0);
    }
    void TearDown() override {
        // The old handler returns first and the mapping goes last, so our handler is never
        // installed over a stack that is already gone.
        sigaction(SIGUSR1, &mOldAction, nullptr);
        stack_t disabled{};
        disabled.ss_flags = SS_DISABLE;
        // When there was no alternate stack before, the saved flags say SS_DISABLE, and a plain
        // disabling entry is passed.
        sigaltstack(mOldStack.ss_flags & SS_DISABLE ? &disabled : &mOldStack, nullptr);
        // GoogleTest runs TearDown() even after a fatal failure in SetUp(), so the mapping may
        // have failed.
        if (mMapping != MAP_FAILED && mMapping != nullptr) {
            munmap(mMapping, gStackSize + static_cast<size_t>(sysconf(_SC_PAGESIZE)));
        }
    }
    char* mMapping = nullptr;
    stack_t mOldStack{};
    struct sigaction mOldAction {};
};

TEST_F(FormatSignalTest, FormatsInAHandlerOnASmallStackWithoutAllocatingOrErrno) {
    // Also ensures that the table exists before the signal: building it inside the handler would
    // allocate and abort.
    const std::vector<FormatCase>& rows = formatCases();
    ASSERT_LE(rows.size(), sizeof gHandler.results / sizeof gHandler.results[0]);
    // Zeroed like the platform buffer below, so that the bytes after the text can be compared as
    // well.
    std::memset(&gHandler, 0, sizeof gHandler);
    // raise() returns only after the handler has run on this thread, so its plain globals can be
    // read without synchronization.
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_TRUE(gHandler.onAlternateStack);
    EXPECT_EQ(gHandler.errnoAfter, 4242);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].leftToPlatform) continue;
        char platform[1024] = {};
        const int platformResult = rows[i].call(std::snprintf, platform, sizeof platform);
        EXPECT_EQ(gHandler.results[i], platformResult) << rows[i].label;
        EXPECT_EQ(0, std::memcmp(gHandler.texts[i], platform, sizeof platform)) << rows[i].label;
    }
#if !defined(PLOG_TEST_ALLOCATOR_INTERPOSED)
    // The checks above have already run, and a failure among them still fails the test.
    GTEST_SKIP() << "the allocator cannot be interposed here: text, stack and errno checked only";
#endif
}

#if defined(PLOG_TEST_ALLOCATOR_INTERPOSED)
// The interposed allocator must itself be able to fail the test.
TEST(FormatSignalDeathTest, InterposedAllocatorAbortsWhileRefused) {
    // The block runs in a child process, so the flag stays clear in this one. The volatile pointer
    // keeps the compiler from removing the unused malloc() and free() pair.
    EXPECT_DEATH(
            {
                gNoAllocation.store(true);
                void* volatile block = std::malloc(16);
                std::free(block);
            },
            "allocated in a signal handler");
}
#endif

}  // namespace
