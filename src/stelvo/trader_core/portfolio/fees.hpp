// Brokerage fee and tax formulas of the Pakistan Stock Exchange.
//
// Plain numbers in, plain numbers out, so a paper or live settlement path and the
// backtester get identical charges. All amounts are PKR; rates are fractions
// except COMMISSION_RATE_DEFAULT_PCT, which is a percent. No function rounds:
// rounding belongs to whoever prints or books the amount.
//
// Thread-safety: pure functions; any thread may call them.
#pragma once

#include <utility>

namespace stelvo::trader_core::portfolio::fees {

// CDC transaction fee as a fraction of the trade value (0.0036 %).
inline constexpr double CDC_TRANSACTION_FEE_RATE = 0.000036;
// Minimum CDC transaction fee in PKR, charged on the first fill of an order only.
inline constexpr double CDC_TRANSACTION_FEE_FLOOR = 5.0;
// CDC custody fee as a fraction of the invested value per year (0.005625 %).
inline constexpr double CDC_CUSTODY_ANNUAL_RATE = 0.00005625;
// Custody fee per calendar day; 365 days in every year, leap years included.
inline constexpr double CDC_CUSTODY_DAILY_RATE = CDC_CUSTODY_ANNUAL_RATE / 365;
// Capital gains tax rate for a tax filer.
inline constexpr double CGT_FILER_RATE = 0.15;
// Capital gains tax rate for a non-filer; kept apart although equal today.
inline constexpr double CGT_NON_FILER_RATE = 0.15;
// Default broker commission in per cent (0.15 %); divide by 100 before calc_commission.
inline constexpr double COMMISSION_RATE_DEFAULT_PCT = 0.15;

// Broker commission: trade_value × rate (a fraction: 0.0015 is 0.15 %). No minimum,
// no sign handling.
double calc_commission(double trade_value, double rate);

// CDC transaction fee of one fill: trade_value × CDC_TRANSACTION_FEE_RATE, raised to
// CDC_TRANSACTION_FEE_FLOOR unless `cdc_floor_already_applied`. Returns (fee, new
// floor state); the state is always true, so passing it back with the next fill of
// the same order charges the floor at most once per order.
std::pair<double, bool> calc_cdc_transaction_fee(double trade_value,
                                                 bool cdc_floor_already_applied);

// Capital gains tax on the realised profit of a lot: 0.0 for a loss or zero profit,
// otherwise profit × the filer or non-filer rate.
double calc_cgt(double profit, bool is_filer);

// Custody fee of one calendar day: invested_value × CDC_CUSTODY_DAILY_RATE. Called
// once per day held; the caller sums the days.
double calc_daily_custody_fee(double invested_value);

}  // namespace stelvo::trader_core::portfolio::fees
