// Runs a fuzz target without libFuzzer, on inputs from a fixed pseudo-random sequence: for
// toolchains without libFuzzer (the 64-bit Arm cross build, run under qemu).
// Usage: <target>Replay [EXECUTIONS] [SEED]
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    const unsigned long long executions = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    uint64_t state = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    state = state * 0x9E3779B97F4A7C15u + 1;
    uint8_t input[192];
    for (unsigned long long run = 0; run < executions; ++run) {
        // xorshift64*: cheap, and the same sequence on every machine.
        auto next = [&state] {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            return state * 0x2545F4914F6CDD1Du;
        };
        const size_t size = next() % sizeof input;
        for (size_t i = 0; i < size; ++i) input[i] = static_cast<uint8_t>(next() >> 56);
        LLVMFuzzerTestOneInput(input, size);
    }
    std::printf("%llu executions, none differing\n", executions);
    return 0;
}
