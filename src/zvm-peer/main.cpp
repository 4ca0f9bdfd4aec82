// zvm-peer: the peer side of a Connector session, for tests, benchmarks and integrators.
#include <string_view>
#include <vector>

#include "zvm-peer/peer.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return zvm::peer::run(args);
}
