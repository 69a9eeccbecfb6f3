#include "stelvo/utils/currency.hpp"

#include "stelvo/common/numbers.hpp"

namespace stelvo::utils::currency {

// The one place money is rounded; price and balance only name the kind of amount.
double format_pkr(double amount) { return common::numbers::round_half_even(amount, 2); }

double format_price(double price) { return format_pkr(price); }

double format_balance(double balance) { return format_pkr(balance); }

}  // namespace stelvo::utils::currency
