// Owning wrappers of an LMDB environment and transaction, for the store's indexes (lmdb_index.hpp,
// blob_index.hpp). Every index operation opens its environment, works in transactions and closes it
// again before it returns, on every path: the objects below do the closing.
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "zvm_install/groundwork.hpp"

namespace zvm::install {

// The LMDB library's text for a return code.
[[nodiscard]] std::unexpected<std::string> lmdb_error(int rc);

[[nodiscard]] inline MDB_val as_val(std::string_view text) {
    return MDB_val{text.size(), const_cast<char*>(text.data())};
}

[[nodiscard]] inline std::string_view as_text(const MDB_val& val) {
    return {static_cast<const char*>(val.mv_data), val.mv_size};
}

// One open environment, closed (and fully released) when the object goes.
class Environment {
public:
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    Environment(Environment&& other) noexcept : env_(std::exchange(other.env_, nullptr)) {}
    Environment& operator=(Environment&&) = delete;
    ~Environment();

    // The environment in the folder `dir` (which must exist), its files 0600, mapped at `map_size`
    // bytes with room for `max_databases` named databases, opened with `flags` (mdb_env_open's).
    // Errors: the LMDB library's text.
    [[nodiscard]] static Result<Environment> open(const std::filesystem::path& dir, std::size_t map_size,
                                                  unsigned max_databases, unsigned flags = 0);

    [[nodiscard]] MDB_env* get() const noexcept { return env_; }

private:
    Environment() = default;
    MDB_env* env_ = nullptr;
};

// One transaction, aborted when the object goes unless it was committed.
class Transaction {
public:
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&& other) noexcept : txn_(std::exchange(other.txn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    // Errors: the LMDB library's text.
    [[nodiscard]] static Result<Transaction> begin(const Environment& env, unsigned flags);
    // Errors: the LMDB library's text (the transaction is freed either way).
    [[nodiscard]] Result<void> commit();

    [[nodiscard]] MDB_txn* get() const noexcept { return txn_; }

private:
    Transaction() = default;
    MDB_txn* txn_ = nullptr;
};

}  // namespace zvm::install
