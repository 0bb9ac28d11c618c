/*
 * Counts bytes taken from one shared limit under a mutex, and lets each connection's account
 * charge the budget only for what it holds beyond its own allowance. Give and Stop wake every
 * waiting Take.
 */
#include "api/message_budget.hpp"

namespace tavro::api {

bool MessageBudget::Take(std::size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // n <= limit_ is checked first, so limit_ - n never wraps and used_ + n never overflows.
    const auto fits = [&] { return stopped_ || (n <= limit_ && used_ <= limit_ - n); };
    if (!fits() && wait > std::chrono::milliseconds::zero()) given_.wait_for(lock, wait, fits);
    if (stopped_ || n > limit_ || used_ > limit_ - n) return false;
    used_ += n;
    return true;
}

void MessageBudget::Give(std::size_t n) {
    if (n == 0) return;
    {
        std::lock_guard lock(mu_);
        used_ -= n;
    }
    given_.notify_all();
}

void MessageBudget::Stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    given_.notify_all();
}

std::size_t MessageBudget::InUse() const {
    std::lock_guard lock(mu_);
    return used_;
}

bool BudgetAccount::Cover(std::size_t bytes) {
    // Example: allowance 64 KiB and bytes 100 KiB give a charge of 36 KiB; with 50 KiB held, 14
    // KiB go back.
    const std::size_t charge = bytes > allowance_ ? bytes - allowance_ : 0;
    if (charge <= held_) {
        budget_.Give(held_ - charge);
        held_ = charge;
        return true;
    }
    if (!budget_.Take(charge - held_, held_ == 0 ? wait_ : std::chrono::milliseconds::zero()))
        return false;
    held_ = charge;
    return true;
}

}  // namespace tavro::api
