// zvm-release-sign: the maintainer's release signing tool. Exit status 0 on success (and for
// --help), 1 when signing or generating fails, 2 for a command line it does not understand.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "zvm_install/release/release_signing.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  zvm-release-sign MANIFEST     sign a release manifest.json (the archive it names lies beside it)\n"
    "  zvm-release-sign --generate   print a new signing key and its public key\n"
    "  zvm-release-sign --help\n"
    "\n"
    "The signing key (64 hex digits) comes from the environment variable ZVM_RELEASE_SIGNING_KEY,\n"
    "or else from the long-term store under release.signing_key after asking for the long-term\n"
    "phrase. It is never taken from the command line.\n";

constexpr int kUsageStatus = 2;

void write(std::FILE* stream, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stream);  // a failure to print is ignored
    std::fflush(stream);
}

int finish(const zvm::install::Result<void>& outcome) {
    std::fflush(stdout);
    if (outcome) return 0;
    write(stderr, "zvm-release-sign: " + outcome.error() + "\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        write(stdout, kUsage);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--generate") return finish(zvm::install::generate_signing_key());
    // A manifest path that looks like an option is most likely a mistyped option.
    if (args.size() == 1 && !args[0].empty() && args[0].front() != '-')
        return finish(zvm::install::sign_release_manifest(std::string(args[0])));
    write(stderr, kUsage);
    return kUsageStatus;
}
