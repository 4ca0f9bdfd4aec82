#include "support/fake_cdn.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace zvm::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
const std::string kScript = std::string(ZVM_TEST_SOURCE_DIR) + "/support/fake_cdn.py";

// Takes a line such as "https_port=8443" and returns 8443. A missing line or another key throws,
// with the line in the message.
std::uint16_t port_from(const std::optional<std::string>& line, std::string_view key) {
    const std::string prefix = std::string(key) + "=";
    if (!line || line->rfind(prefix, 0) != 0)
        throw std::runtime_error("fake CDN did not start: " + line.value_or("(no output)"));
    return static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Header names are compared without regard to ASCII case, independent of the locale.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string CdnRequest::header(std::string_view name) const {
    // The first header of that name wins when it occurs more than once.
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return "(absent)";
}

std::string CdnRequest::line() const {
    return method + " " + host + " " + path;
}

FakeCdn::FakeCdn() {
    server_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{kPython, kScript, dir_.path().string()});
    if (!server_->started()) throw std::runtime_error("cannot start " + kScript);
    // The ports are read in the order the script must print them, https_port before http_port.
    https_port_ = port_from(server_->receive(std::chrono::seconds(30)), "https_port");
    http_port_ = port_from(server_->receive(std::chrono::seconds(30)), "http_port");
    environment_.set("CURL_CA_BUNDLE", ca_bundle().string());
}

FakeCdn::~FakeCdn() {
    if (server_) server_->kill();
}

std::string FakeCdn::host(std::string_view name) const {
    return std::string(name) + ":" + std::to_string(https_port_);
}

void FakeCdn::set_scenario(const base::Json& scenario) {
    // Written beside the target and renamed over it, so that a reader finds either the old
    // scenario or the new one, never half a file.
    const fs::path temporary = dir_ / "scenario.json.tmp";
    write_file_or_fail(temporary, scenario.dump());
    fs::rename(temporary, dir_ / "scenario.json");
}

std::vector<CdnRequest> FakeCdn::take_requests() {
    std::vector<CdnRequest> requests;
    const fs::path log = dir_ / "requests.jsonl";
    // The log holds one JSON object per line. Without a log the loop does not run and the result
    // is empty.
    std::ifstream in(log);
    std::string text;
    while (std::getline(in, text)) {
        const base::Json entry = base::Json::parse(text);
        CdnRequest request;
        request.method = entry.at("method").get<std::string>();
        request.path = entry.at("path").get<std::string>();
        request.host = entry.at("host").get<std::string>();
        for (const auto& pair : entry.at("headers"))
            request.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
        request.body_size = entry.at("body_size").get<std::size_t>();
        request.body_sha256 = entry.at("body_sha256").get<std::string>();
        requests.push_back(std::move(request));
    }
    in.close();
    // Removed so that the next call does not return the same requests again.
    fs::remove(log);
    return requests;
}

void FakeCdn::put_site_file(std::string_view path, std::string_view bytes, std::string_view zone) {
    // Both zone and path must be relative, as an absolute operand of / replaces everything before
    // it.
    const fs::path target = storage() / zone / path;
    fs::create_directories(target.parent_path());
    write_file_or_fail(target, bytes);
}

}  // namespace zvm::test
