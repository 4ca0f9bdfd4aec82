// zvm-connector: the long-running process of one participant.
#include <string_view>
#include <vector>

#include "zvm-connector/startup.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return zvm::connector::run(args);
}
