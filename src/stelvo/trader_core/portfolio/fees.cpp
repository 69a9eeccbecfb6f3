#include "stelvo/trader_core/portfolio/fees.hpp"

namespace stelvo::trader_core::portfolio::fees {

double calc_commission(double trade_value, double rate) { return trade_value * rate; }

std::pair<double, bool> calc_cdc_transaction_fee(double trade_value,
                                                 bool cdc_floor_already_applied) {
  const double raw = trade_value * CDC_TRANSACTION_FEE_RATE;
  if (cdc_floor_already_applied) return {raw, true};
  // Written so that a NaN trade value stays NaN rather than turning into the floor.
  return {CDC_TRANSACTION_FEE_FLOOR > raw ? CDC_TRANSACTION_FEE_FLOOR : raw, true};
}

double calc_cgt(double profit, bool is_filer) {
  if (profit <= 0.0) return 0.0;
  return profit * (is_filer ? CGT_FILER_RATE : CGT_NON_FILER_RATE);
}

double calc_daily_custody_fee(double invested_value) {
  return invested_value * CDC_CUSTODY_DAILY_RATE;
}

}  // namespace stelvo::trader_core::portfolio::fees
