// JSON forms of the portfolio service's records, for telemetry and files (keys frozen; see
// portfolio_service.hpp).
#include "stelvo/platform/portfolio_service.hpp"

namespace stelvo::platform::portfolio_service {

Json PositionRecord::to_json() const {
  Json j = Json::object();
  j["symbol"] = symbol;
  j["qty"] = qty;
  j["avg_cost"] = avg_cost;
  return j;
}

Json PortfolioSummary::to_json() const {
  Json j = Json::object();
  j["cash"] = cash;
  Json rows = Json::array();
  // Starting from an array makes an account without positions write an empty list and not null.
  // The rows keep the order of positions.
  for (const auto& p : positions) rows.push_back(p.to_json());
  j["positions"] = std::move(rows);
  j["unrealized_pnl"] = unrealized_pnl;
  j["realized_pnl"] = realized_pnl;
  j["equity"] = equity;
  // An account with no time of last change still gets the key, holding null, so a reader finds the
  // same keys in every summary.
  j["last_updated"] = last_updated ? Json(last_updated->isoformat()) : Json(nullptr);
  return j;
}

Json PositionValuation::to_json() const {
  Json j = Json::object();
  j["symbol"] = symbol;
  j["qty"] = qty;
  j["avg_cost"] = avg_cost;
  j["current_price"] = current_price;
  j["market_value"] = market_value;
  j["unrealized_pnl"] = unrealized_pnl;
  return j;
}

Json Trade::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["ts"] = ts.isoformat();
  j["symbol"] = symbol;
  j["side"] = side;
  j["quantity"] = quantity;
  j["price"] = price;
  j["cost"] = cost;
  j["pnl_realized"] = pnl_realized;
  j["fees"] = fees;
  j["slippage_bps"] = slippage_bps;
  return j;
}

Json EquityPoint::to_json() const {
  Json j = Json::object();
  // The time goes out as "timestamp" here, whereas Trade writes its own ts under "ts". A reader of
  // both records has to use both keys.
  j["timestamp"] = ts.isoformat();
  j["equity"] = equity;
  j["cash"] = cash;
  j["positions_value"] = positions_value;
  j["realized_pnl"] = realized_pnl;
  j["unrealized_pnl"] = unrealized_pnl;
  return j;
}

// Keeps the order of the span; an empty span gives an empty array.
Json to_json(std::span<const Trade> trades) {
  Json out = Json::array();
  for (const auto& t : trades) out.push_back(t.to_json());
  return out;
}

// PortfolioMetrics::to_json writes its equity curve through this overload, so the oldest-first
// order of the points carries over into the JSON.
Json to_json(std::span<const EquityPoint> points) {
  Json out = Json::array();
  for (const auto& p : points) out.push_back(p.to_json());
  return out;
}

}  // namespace stelvo::platform::portfolio_service
