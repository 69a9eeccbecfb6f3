// The live stream provider: the only live price source in live mode, one backend market
// WebSocket connection turned into ticks, latest and mark-to-market prices and closed bars.
//
// This is the provider's shell: the class the engine recognises as its stream-mode data
// service, and its data mode. The connection, the bar building and the capability
// interfaces (prices, bar history, callbacks, start and stop) are filled in by the change
// that brings the stream itself; until then the engine can be built and guarded in stream
// mode, and nothing streams.
#pragma once

#include "stelvo/data/feed_mode.hpp"
#include "stelvo/platform/data_service.hpp"

namespace stelvo::data::stream_feed {

using feed_mode::TradingMode;

// Owned by its creator (the facade), handed to the engine as its data service. The mode is
// fixed at construction and may be read from any thread.
class StreamFeed : public virtual platform::data_service::DataService {
 public:
  // `mode` is LIVE or WARM_START for a real run.
  explicit StreamFeed(TradingMode mode = TradingMode::LIVE) : mode_(mode) {}
  ~StreamFeed() override = default;

  // The data mode the provider was made for; its text form is feed_mode::to_string(mode()).
  TradingMode mode() const { return mode_; }

 private:
  const TradingMode mode_;
};

}  // namespace stelvo::data::stream_feed
