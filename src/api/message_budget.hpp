#pragma once
// The memory budget that the endpoint's connections share for the messages they read and handle,
// and one connection's account of it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tavro::api {

class MessageBudget {
  public:
    explicit MessageBudget(std::size_t limit) : limit_(limit) {}
    MessageBudget(const MessageBudget&) = delete;
    MessageBudget& operator=(const MessageBudget&) = delete;

    // Takes n bytes: at once when they are free, else as soon as others give back enough, for at
    // most `wait` (zero: no waiting). False when they could not be had, and always after Stop.
    bool Take(std::size_t n, std::chrono::milliseconds wait);
    void Give(std::size_t n);
    // Ends every wait; nothing is granted from then on.
    void Stop();
    std::size_t InUse() const;

  private:
    mutable std::mutex mu_;
    std::condition_variable given_;
    const std::size_t limit_;
    std::size_t used_ = 0;
    bool stopped_ = false;
};

// What one connection's message blocks hold of a budget: the bytes above its allowance.
class BudgetAccount {
  public:
    BudgetAccount(MessageBudget& budget, std::size_t allowance, std::chrono::milliseconds wait)
        : budget_(budget), allowance_(allowance), wait_(wait) {}
    BudgetAccount(const BudgetAccount&) = delete;
    BudgetAccount& operator=(const BudgetAccount&) = delete;
    ~BudgetAccount() { budget_.Give(held_); }

    // Makes the account cover blocks of `bytes` in all. Less than before gives the rest back and
    // always succeeds. More is waited for only while the account holds nothing: a holder that
    // waited could wait for another holder that waits for it. False when not granted; the account
    // then holds what it held.
    bool Cover(std::size_t bytes);
    // Bytes held of the budget.
    std::size_t Held() const { return held_; }

  private:
    MessageBudget& budget_;
    const std::size_t allowance_;
    const std::chrono::milliseconds wait_;
    std::size_t held_ = 0;
};

}  // namespace tavro::api
