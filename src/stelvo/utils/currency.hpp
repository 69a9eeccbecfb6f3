// PKR currency formatting utilities: rupee amounts, prices and balances rounded to
// the paisa (2 decimals). The results are numbers for further arithmetic; display
// text with separators or a currency sign is made elsewhere.
#pragma once

namespace stelvo::utils::currency {

// `amount` rounded to 2 decimals, half to even, decided on the exact value the
// double holds: 2.675 -> 2.67 (the double lies just below), 0.125 -> 0.12,
// 0.375 -> 0.38, 99.995 -> 100.0 (the double lies just above). Returns the double
// nearest the rounded decimal. NaN and infinities pass unchanged. Never throws.
double format_pkr(double amount);

// A price in rupees per share; exactly format_pkr.
double format_price(double price);

// An account balance in rupees; exactly format_pkr.
double format_balance(double balance);

}  // namespace stelvo::utils::currency
