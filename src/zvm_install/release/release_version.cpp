/*
 * Decides whether a manifest's version may be installed: by exact text when a version was
 * requested, else by numeric order against the installer's own. check picks the rule, is_older
 * compares component by component, and dotted_numbers supplies the components.
 */
#include "zvm_install/release/release_version.hpp"

#include <algorithm>
#include <limits>

#include "base/single_line.hpp"

namespace zvm::install::release_version {

std::string not_the_requested(std::string_view signed_version, std::string_view requested) {
    return "release manifest version " + base::single_line(signed_version) + " is not the requested " +
           std::string(requested);
}

std::string older_than_installer(std::string_view signed_version, std::string_view installer) {
    return "release version " + base::single_line(signed_version) + " is older than this installer (" +
           std::string(installer) + "); name the version to install it";
}

std::optional<std::vector<std::uint64_t>> dotted_numbers(std::string_view version) {
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    for (;;) {
        // find gives npos when no dot is left; min turns that into the end of the text, so the
        // last component is cut like the others.
        const std::size_t dot = std::min(version.find('.', start), version.size());
        const std::string_view part = version.substr(start, dot - start);
        // Refuses "", "1..2" and "1."; after a trailing dot start equals the size, where substr is
        // still allowed and gives an empty part.
        if (part.empty()) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 is
            // accepted and gives the 64-bit maximum, while 6 lowers the limit to
            // 1844674407370955160 and is refused.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        numbers.push_back(value);
        if (dot == version.size()) return numbers;
        start = dot + 1;
    }
}

bool is_older(std::string_view version, std::string_view than) {
    const auto ours = dotted_numbers(version);
    const auto theirs = dotted_numbers(than);
    // An unreadable `than` gives true as well.
    if (!ours || !theirs) return true;
    const std::size_t length = std::max(ours->size(), theirs->size());
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint64_t a = i < ours->size() ? (*ours)[i] : 0;
        const std::uint64_t b = i < theirs->size() ? (*theirs)[i] : 0;
        // The first difference decides: for 0.9.2 against 0.10.0 the leading zeros tie, then 9 <
        // 10 gives true.
        if (a != b) return a < b;
    }
    return false;
}

base::Result<void> check(const std::optional<std::string>& signed_version,
                         const std::optional<std::string>& requested, std::string_view installer_version) {
    const std::string_view version = signed_version ? std::string_view(*signed_version) : std::string_view();
    if (requested) {
        // This compares text, so a request for 0.1 refuses 0.1.0, although is_older holds them
        // equal.
        if (version != *requested) return base::fail(not_the_requested(version, *requested));
        return {};
    }
    if (is_older(version, installer_version)) return base::fail(older_than_installer(version, installer_version));
    return {};
}

}  // namespace zvm::install::release_version
