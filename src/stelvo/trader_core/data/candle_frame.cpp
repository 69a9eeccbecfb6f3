/*
 * Stores bars as parallel columns, where index i across all of them is one bar, and keeps such
 * tables in a list by symbol. Adding a row extends every column in the same call, which keeps them
 * equally long; check_shape() tests this for columns filled directly. The list is searched from
 * the front, so it keeps insertion order, and a lookup takes longer the more symbols it holds.
 */
#include "stelvo/trader_core/data/candle_frame.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace stelvo::trader_core::data::candle_frame {

void CandleFrame::reserve(std::size_t rows) {
  datetime.reserve(rows);
  open.reserve(rows);
  high.reserve(rows);
  low.reserve(rows);
  close.reserve(rows);
  volume.reserve(rows);
}

void CandleFrame::push_back(CandleRow row) {
  datetime.push_back(std::move(row.datetime));
  open.push_back(row.open);
  high.push_back(row.high);
  low.push_back(row.low);
  close.push_back(row.close);
  volume.push_back(row.volume);
}

// Reads are unchecked, so `i` must lie within each column of `other`, not just `datetime`.
void CandleFrame::append_row(const CandleFrame& other, std::size_t i) {
  datetime.push_back(other.datetime[i]);
  open.push_back(other.open[i]);
  high.push_back(other.high[i]);
  low.push_back(other.low[i]);
  close.push_back(other.close[i]);
  volume.push_back(other.volume[i]);
}

CandleRow CandleFrame::row(std::size_t i) const {
  return CandleRow{datetime[i], open[i], high[i], low[i], close[i], volume[i]};
}

void CandleFrame::check_shape() const {
  // `datetime` is the yardstick because size() and empty() read it.
  const std::size_t n = datetime.size();
  auto check = [n](std::size_t got, std::string_view name) {
    if (got != n)
      throw std::logic_error(fmt::format(
          "CandleFrame column '{}' holds {} values, but 'datetime' holds {}", name, got, n));
  };
  check(open.size(), "open");
  check(high.size(), "high");
  check(low.size(), "low");
  check(close.size(), "close");
  check(volume.size(), "volume");
}

// Setting A, B and then A again leaves the order A, B. Adding a new symbol may move the entries in
// memory, so pointers and references from find() and at() must not be kept across it.
void CandleFrameMap::set(std::string symbol, CandleFrame frame) {
  for (auto& [key, value] : entries_) {
    if (key == symbol) {
      value = std::move(frame);
      return;
    }
  }
  entries_.emplace_back(std::move(symbol), std::move(frame));
}

const CandleFrame* CandleFrameMap::find(std::string_view symbol) const {
  for (const auto& [key, value] : entries_)
    if (key == symbol) return &value;
  return nullptr;
}

const CandleFrame& CandleFrameMap::at(std::string_view symbol) const {
  if (const CandleFrame* f = find(symbol)) return *f;
  throw std::out_of_range(fmt::format("No bars were requested for the symbol '{}'", symbol));
}

std::vector<std::string> CandleFrameMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

}  // namespace stelvo::trader_core::data::candle_frame
