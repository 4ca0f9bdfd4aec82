/*
 * Hands record text to write_file_atomic with one fixed mode that callers cannot vary.
 */
#include "zvm_install/installer/record_file.hpp"

#include "base/temporary_file.hpp"

namespace zvm::install {

Result<void> write_record_file(const std::filesystem::path& path, std::string_view text) {
    return write_file_atomic(path, text, kRecordFileMode);
}

}  // namespace zvm::install
