// The content delivery network of the release tools played by tests/support/fake_cdn.py: a real
// HTTPS server on 127.0.0.1 with a certificate from a test authority made at start, which the
// object makes trusted by setting CURL_CA_BUNDLE for its life (children inherit it). The server is
// stopped by its own pid when the object goes.
//
// Host names: "localhost:PORT" for the API and the release site, "storage.localhost:PORT" for
// storage uploads (and "ny.storage.localhost:PORT" and so on for regions). curl resolves every
// *.localhost name to the loopback address itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "support/child_process.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

namespace zvm::test {

// One request as the server received it.
struct CdnRequest {
    std::string method;
    std::string path;
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::size_t body_size = 0;
    std::string body_sha256;

    // The value of a header (names compared ignoring case), or "(absent)".
    [[nodiscard]] std::string header(std::string_view name) const;
    // "METHOD HOST PATH".
    [[nodiscard]] std::string line() const;
};

class FakeCdn {
public:
    FakeCdn();
    ~FakeCdn();
    FakeCdn(const FakeCdn&) = delete;
    FakeCdn& operator=(const FakeCdn&) = delete;

    [[nodiscard]] std::uint16_t https_port() const noexcept { return https_port_; }
    [[nodiscard]] std::uint16_t http_port() const noexcept { return http_port_; }
    // NAME:PORT of the HTTPS listener.
    [[nodiscard]] std::string host(std::string_view name = "localhost") const;
    [[nodiscard]] std::filesystem::path ca_bundle() const { return dir_ / "ca.pem"; }
    // Where uploads land: storage()/ZONE/PATH.
    [[nodiscard]] std::filesystem::path storage() const { return dir_ / "storage"; }

    // Replaces the scenario the server answers from (see fake_cdn.py).
    void set_scenario(const base::Json& scenario);
    // Every request so far, in order; and forgets them.
    [[nodiscard]] std::vector<CdnRequest> take_requests();
    // Writes a file into the storage zone the site serves from ("zvm-info" unless the scenario
    // says otherwise).
    void put_site_file(std::string_view path, std::string_view bytes, std::string_view zone = "zvm-info");

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> server_;
    std::uint16_t https_port_ = 0;
    std::uint16_t http_port_ = 0;
    ScopedEnvironment environment_;
};

}  // namespace zvm::test
