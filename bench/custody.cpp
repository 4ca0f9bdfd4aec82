// The long-term key derivation (Argon2id, 64 MiB, 3 passes, 1 lane) against the reference
// implementation's command-line tool (Debian package argon2), timed in the same run:
//
//   echo -n "amber harbor lantern" | argon2 zvmsaltzvmsalt16 -id -t 3 -m 16 -p 1 -l 32 -r
//
// The tool's figure includes starting a process; BM_StartProcess shows that share (`true`). Only the
// ratio DeriveLongTermKey / ReferenceArgon2Tool means anything on these shared machines.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "base/bytes.hpp"
#include "os/process.hpp"
#include "zvm_install/custody/phrase.hpp"

namespace {

using namespace zvm;

constexpr std::string_view kPhrase = "amber harbor lantern";
constexpr std::string_view kSalt = "zvmsaltzvmsalt16";

void BM_DeriveLongTermKey(benchmark::State& state) {
    const auto salt = std::span<const std::uint8_t, install::kKdfSaltSize>(install::byte_view(kSalt).data(),
                                                                           install::kKdfSaltSize);
    for (auto _ : state) {
        auto key = install::derive_long_term_key(kPhrase, salt);
        if (!key) std::abort();
        benchmark::DoNotOptimize(key->expose().data());
    }
}
BENCHMARK(BM_DeriveLongTermKey)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceArgon2Tool(benchmark::State& state) {
    os::Command command;
    command.program = "argon2";
    command.arguments = {std::string(kSalt), "-id", "-t", "3", "-m", "16", "-p", "1", "-l", "32", "-r"};
    command.input = install::byte_view(kPhrase);
    for (auto _ : state) {
        auto done = os::run(command);
        if (!done || !done->succeeded()) {
            state.SkipWithError("argon2 cannot be run");
            break;
        }
    }
}
BENCHMARK(BM_ReferenceArgon2Tool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartProcess(benchmark::State& state) {
    os::Command command;
    command.program = "true";
    for (auto _ : state) {
        auto done = os::run(command);
        if (!done) std::abort();
    }
}
BENCHMARK(BM_StartProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
