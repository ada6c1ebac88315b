// The server's counters and gauges, and their page in the Prometheus text
// exposition format (version 0.0.4).
//
// Metrics exists only when `metrics_bind_addr` is configured; every place
// that counts holds a pointer that is null otherwise, so a server without it
// does no counting at all.
//
// Thread-safety: every member is safe to call from any thread. Counters are
// relaxed atomics (one cache line per layer), so counting takes no lock; a
// page rendered while requests run may show a request in one counter and
// not yet in another, never a torn value.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "outcome.hpp"

namespace gravlin {

// What one attempt to fetch a tile from an upstream source got.
enum class FetchResult : std::uint8_t {
  Ok,           // 2xx with its body
  NotFound,     // 404
  RateLimited,  // 429 (retried after a back-off unless it was the last attempt)
  Error,        // no response, a body that failed to arrive, any other status
};

// The counters of one layer.
class alignas(64) LayerMetrics {
 public:
  // Upper bounds, in seconds, of the upstream fetch time histogram's buckets
  // (the implicit last bucket is +Inf).
  static constexpr std::array<double, 12> kFetchBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1,    2.5,   5,    10,  30};

  explicit LayerMetrics(std::string name) : name_(std::move(name)) {}
  LayerMetrics(const LayerMetrics&) = delete;
  LayerMetrics& operator=(const LayerMetrics&) = delete;

  const std::string& name() const { return name_; }

  // One answered tile request of this layer and the body bytes sent with it.
  // REQUIRES: outcome != Outcome::None.
  void count_request(Outcome outcome, std::uint64_t body_bytes);
  // One upstream attempt and how long it took.
  void count_fetch(FetchResult result, std::chrono::steady_clock::duration took);
  // A fetched tile that could not be stored.
  void count_store_failure() { store_failures_.fetch_add(1, std::memory_order_relaxed); }
  // One eviction pass: what it deleted and the recorded size it left.
  void count_eviction_pass(std::uint64_t tiles, std::uint64_t bytes, std::uint64_t recorded_bytes);
  // Whether the source of `role` ("primary" or "fallback") answers. A source
  // appears on the page once it has been set (only sources whose failures
  // are remembered are).
  void set_source_up(std::string_view role, bool up);
  // Shows the layer's conditional refreshes on the page (from start-up, when
  // they are on), counted by count_not_modified.
  void show_refreshes() { refreshes_shown_.store(true, std::memory_order_relaxed); }
  // A refresh of a stored tile that the source answered 304: `saved_bytes`
  // is the size of the copy it did not send again.
  void count_not_modified(std::uint64_t saved_bytes) {
    not_modified_.fetch_add(1, std::memory_order_relaxed);
    saved_bytes_.fetch_add(saved_bytes, std::memory_order_relaxed);
  }

 private:
  friend class Metrics;
  static constexpr std::size_t kOutcomes = 9;  // every Outcome, None included
  static constexpr std::size_t kResults = 4;   // every FetchResult
  using Counter = std::atomic<std::uint64_t>;

  const std::string name_;
  std::array<Counter, kOutcomes> requests_{};
  Counter response_bytes_{0};
  std::array<Counter, kResults> fetches_{};
  std::array<Counter, kFetchBuckets.size() + 1> fetch_buckets_{};  // not cumulative
  Counter fetch_micros_{0};
  Counter store_failures_{0};
  Counter evicted_tiles_{0};
  Counter evicted_bytes_{0};
  Counter passes_{0};
  Counter recorded_bytes_{0};  // valid once passes_ > 0
  // Primary and fallback: -1 never set, else 0 down or 1 up.
  std::array<std::atomic<int>, 2> source_up_{-1, -1};
  std::atomic<bool> refreshes_shown_{false};
  Counter not_modified_{0};
  Counter saved_bytes_{0};
};

class Metrics {
 public:
  // One LayerMetrics per name; `byte_limit` is every layer's size limit.
  Metrics(const std::vector<std::string>& layer_names, std::uint64_t byte_limit);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The layer named exactly `name`, or null.
  LayerMetrics* layer(std::string_view name) const;

  // Connections of the tile listener, from accept to close.
  void connection_opened() { open_connections_.fetch_add(1, std::memory_order_relaxed); }
  void connection_closed() { open_connections_.fetch_sub(1, std::memory_order_relaxed); }

  // The whole page: every family with its HELP and TYPE lines, layers in
  // name order, label values escaped. It opens with the build's version and
  // commit (gravlin_build_info). A layer's recorded size appears once its
  // first eviction pass has run.
  std::string render() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::vector<std::unique_ptr<LayerMetrics>> layers_;  // sorted by name
  std::unordered_map<std::string_view, LayerMetrics*, Hash, std::equal_to<>> by_name_;
  const std::uint64_t byte_limit_;
  std::atomic<std::int64_t> open_connections_{0};
};

// The label value an outcome is counted under ("hit", "not_found", ...);
// empty for Outcome::None.
std::string_view outcome_label(Outcome outcome);

// Counts a tile listener connection for as long as it lives; does nothing
// when `metrics` is null.
class ConnectionGauge {
 public:
  explicit ConnectionGauge(Metrics* metrics) : metrics_(metrics) {
    if (metrics_) metrics_->connection_opened();
  }
  // The moved-from gauge counts nothing.
  ConnectionGauge(ConnectionGauge&& other) noexcept
      : metrics_(std::exchange(other.metrics_, nullptr)) {}
  ConnectionGauge& operator=(ConnectionGauge&&) = delete;
  ~ConnectionGauge() {
    if (metrics_) metrics_->connection_closed();
  }

 private:
  Metrics* metrics_;
};

}  // namespace gravlin
