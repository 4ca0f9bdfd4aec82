#include "zvm_install/installer/record_file.hpp"

#include <fcntl.h>

#include <cstdint>
#include <span>

#include "base/os_error.hpp"

namespace zvm::install {

Result<void> write_record_file(const std::filesystem::path& path, std::string_view text) {
    auto fd = TRY(sys_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    TRY(write_all(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    return fd.close();
}

}  // namespace zvm::install
