// A shared ceiling on the memory that file stream receivers hold while streams are collected:
// partial frames, frame metadata, and bodies kept in memory. Each receiver holds a Charge for what
// it holds now; a charge that would take the total over the ceiling is refused, and the receiver
// gives up its stream. Single-threaded, like the receivers.
#pragma once

#include <cstddef>
#include <utility>

namespace zvm::install {

class ReassemblyBudget {
public:
    explicit ReassemblyBudget(std::size_t capacity) noexcept : capacity_(capacity) {}
    ReassemblyBudget(const ReassemblyBudget&) = delete;
    ReassemblyBudget& operator=(const ReassemblyBudget&) = delete;

    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::size_t used() const noexcept { return used_; }

    // What one holder has booked; released when it is dropped. Move-only.
    class Charge {
    public:
        Charge() noexcept = default;
        explicit Charge(ReassemblyBudget* budget) noexcept : budget_(budget) {}
        ~Charge() { release(); }
        Charge(Charge&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), amount_(std::exchange(other.amount_, 0)) {}
        Charge& operator=(Charge&& other) noexcept {
            if (this != &other) {
                release();
                budget_ = std::exchange(other.budget_, nullptr);
                amount_ = std::exchange(other.amount_, 0);
            }
            return *this;
        }
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;

        // Books `amount` in place of what was booked. False, with nothing changed, when the budget
        // cannot hold it. Without a budget every amount fits.
        [[nodiscard]] bool set(std::size_t amount) noexcept {
            if (budget_ == nullptr) {
                amount_ = amount;
                return true;
            }
            const std::size_t others = budget_->used_ - amount_;
            if (amount > budget_->capacity_ - others) return false;
            budget_->used_ = others + amount;
            amount_ = amount;
            return true;
        }
        void release() noexcept {
            if (budget_ != nullptr) budget_->used_ -= amount_;
            amount_ = 0;
        }
        [[nodiscard]] std::size_t amount() const noexcept { return amount_; }

    private:
        ReassemblyBudget* budget_ = nullptr;
        std::size_t amount_ = 0;
    };

private:
    std::size_t capacity_;
    std::size_t used_ = 0;
};

}  // namespace zvm::install
