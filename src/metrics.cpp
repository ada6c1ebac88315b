/*
 * Counts tile requests, upstream fetches, evictions, refreshes and connections in per-layer
 * relaxed atomics, and renders them as a Prometheus text page. The Metrics constructor creates one
 * LayerMetrics per distinct layer name and indexes each one by name, in a map whose keys view the
 * object's own name. render() reads each counter with relaxed loads and writes one family after
 * another through Page, which emits the HELP and TYPE lines and the labelled samples. The
 * source-up and refresh families appear only once some layer has set their state. A layer's
 * recorded size appears only after its first eviction pass, signalled by release and acquire on
 * its pass count.
 */
#include "metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "version.hpp"

namespace gravlin {
namespace {

// The counters need atomicity but no ordering; passes_ alone uses stronger orders.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The outcomes a tile request is counted under, in page order.
constexpr Outcome kCountedOutcomes[] = {
    Outcome::Hit,      Outcome::Miss,       Outcome::Stale,         Outcome::Fallback,
    Outcome::NotFound, Outcome::BadRequest, Outcome::InternalError, Outcome::Unavailable,
};

// Result and label pairs in page order. Each result indexes fetches_, which holds one counter per
// FetchResult.
constexpr std::pair<FetchResult, std::string_view> kFetchResults[] = {
    {FetchResult::Ok, "ok"},
    {FetchResult::NotFound, "not_found"},
    {FetchResult::RateLimited, "rate_limited"},
    {FetchResult::Error, "error"},
};

// Appends `v` as a label value: backslash, double quote and line feed escaped.
void append_label_value(std::string& out, std::string_view v) {
  // Escapes exactly the three characters that the text format requires in label values; a"b, for
  // example, becomes a\"b.
  for (const char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

// Writes the page one family at a time.
class Page {
 public:
  // Writes the two header lines that precede a family's samples, "# HELP name text" and then "#
  // TYPE name type".
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }

  // One sample: `name{layer="...",extra} value`; `extra` is a ready label
  // list (`outcome="hit"`) or empty, `layer` may be null for none.
  template <class V>
  void sample(std::string_view name, const LayerMetrics* layer, std::string_view extra, V value) {
    out_ += name;
    // Braces appear only when there is a label. Layer "roads" with extra `outcome="hit"` and value
    // 5 gives `name{layer="roads",outcome="hit"} 5`; no layer and no extra give `name 5`.
    if (layer != nullptr || !extra.empty()) {
      out_ += '{';
      if (layer != nullptr) {
        out_ += "layer=\"";
        append_label_value(out_, layer->name());
        out_ += '"';
        if (!extra.empty()) out_ += ',';
      }
      out_ += extra;
      out_ += '}';
    }
    fmt::format_to(std::back_inserter(out_), " {}\n", value);
  }

  // Moves the text out, so it is meant to be called once, after the last family.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::uint64_t load(const std::atomic<std::uint64_t>& c) { return c.load(kRelaxed); }

}  // namespace

std::string_view outcome_label(Outcome outcome) {
  switch (outcome) {
    // None has no label; render() never asks for it because kCountedOutcomes leaves it out.
    case Outcome::None: return {};
    case Outcome::Hit: return "hit";
    case Outcome::Miss: return "miss";
    case Outcome::Stale: return "stale";
    case Outcome::Fallback: return "fallback";
    case Outcome::NotFound: return "not_found";
    case Outcome::BadRequest: return "bad_request";
    case Outcome::InternalError: return "internal_error";
    case Outcome::Unavailable: return "unavailable";
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

void LayerMetrics::count_request(Outcome outcome, std::uint64_t body_bytes) {
  // The outcome indexes requests_, which has a slot for all nine outcomes, None included, although
  // the page shows only the eight counted ones.
  requests_[static_cast<std::size_t>(outcome)].fetch_add(1, kRelaxed);
  // Zero bytes, as with HEAD answers, skip the atomic add.
  if (body_bytes != 0) response_bytes_.fetch_add(body_bytes, kRelaxed);
}

void LayerMetrics::count_fetch(FetchResult result, std::chrono::steady_clock::duration took) {
  fetches_[static_cast<std::size_t>(result)].fetch_add(1, kRelaxed);
  const double secs = std::chrono::duration<double>(took).count();
  // lower_bound finds the first bound not below secs, so a bucket holds times up to and including
  // its bound. 0.03 s goes to index 3 (0.05), exactly 0.025 s to index 2, and anything over 30 s
  // to index 12, the +Inf slot.
  const auto bucket = static_cast<std::size_t>(std::ranges::lower_bound(kFetchBuckets, secs) -
                                               kFetchBuckets.begin());
  fetch_buckets_[bucket].fetch_add(1, kRelaxed);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  // A negative duration adds zero microseconds to the sum.
  fetch_micros_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0)), kRelaxed);
}

void LayerMetrics::count_eviction_pass(std::uint64_t tiles, std::uint64_t bytes,
                                       std::uint64_t recorded_bytes) {
  evicted_tiles_.fetch_add(tiles, kRelaxed);
  evicted_bytes_.fetch_add(bytes, kRelaxed);
  // A gauge, so the value is stored rather than added.
  recorded_bytes_.store(recorded_bytes, kRelaxed);
  // Released after the size, so a page that sees the pass sees its size.
  passes_.fetch_add(1, std::memory_order_release);
}

void LayerMetrics::set_source_up(std::string_view role, bool up) {
  // Any role other than "fallback" goes to slot 0, the primary. Storing 0 or 1 replaces the
  // initial -1, which puts the source on the page.
  source_up_[role == "fallback" ? 1 : 0].store(up ? 1 : 0, kRelaxed);
}

Metrics::Metrics(const std::vector<std::string>& layer_names, std::uint64_t byte_limit)
    : byte_limit_(byte_limit) {
  std::vector<std::string> names = layer_names;
  // Sorting and removing duplicates gives one LayerMetrics per distinct name and leaves layers_ in
  // name order, which render() follows.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  layers_.reserve(names.size());
  for (auto& name : names) {
    layers_.push_back(std::make_unique<LayerMetrics>(std::move(name)));
    // The key views the name stored inside the heap-allocated LayerMetrics. The object never moves
    // when layers_ grows, so the view stays valid.
    by_name_.emplace(layers_.back()->name(), layers_.back().get());
  }
}

LayerMetrics* Metrics::layer(std::string_view name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::string Metrics::render() const {
  Page page;

  // Version and commit are escaped like any label value, because their text is not checked here.
  page.family("gravlin_build_info", "gauge", "The running build: its version and commit, always 1.");
  {
    std::string labels = "version=\"";
    append_label_value(labels, version());
    labels += "\",commit=\"";
    append_label_value(labels, commit());
    labels += '"';
    page.sample("gravlin_build_info", nullptr, labels, 1);
  }

  page.family("gravlin_tile_requests_total", "counter",
              "Tile requests answered, by layer and outcome.");
  for (const auto& l : layers_) {
    // Every counted outcome is written for every layer, zeros included, so each series exists
    // before any request arrives.
    for (const Outcome o : kCountedOutcomes) {
      page.sample("gravlin_tile_requests_total", l.get(),
                  fmt::format("outcome=\"{}\"", outcome_label(o)),
                  load(l->requests_[static_cast<std::size_t>(o)]));
    }
  }

  page.family("gravlin_tile_response_bytes_total", "counter",
              "Body bytes of the tile answers sent (HEAD answers send none).");
  for (const auto& l : layers_) {
    page.sample("gravlin_tile_response_bytes_total", l.get(), {}, load(l->response_bytes_));
  }

  page.family("gravlin_upstream_fetches_total", "counter",
              "Requests to the upstream sources, by layer and result.");
  for (const auto& l : layers_) {
    for (const auto& [result, label] : kFetchResults) {
      page.sample("gravlin_upstream_fetches_total", l.get(), fmt::format("result=\"{}\"", label),
                  load(l->fetches_[static_cast<std::size_t>(result)]));
    }
  }

  page.family("gravlin_upstream_fetch_duration_seconds", "histogram",
              "Time of each request to an upstream source, until its body arrived or it failed.");
  for (const auto& l : layers_) {
    std::uint64_t cumulative = 0;
    // fetch_buckets_ holds per-bucket counts, and the running sum turns them into the cumulative
    // counts the format expects. Per-bucket counts 2, 0, 1 give le 0.005 = 2, le 0.01 = 2 and le
    // 0.025 = 3. The last slot, beyond kFetchBuckets, is +Inf.
    for (std::size_t i = 0; i < l->fetch_buckets_.size(); ++i) {
      cumulative += load(l->fetch_buckets_[i]);
      const std::string le = i < LayerMetrics::kFetchBuckets.size()
                                 ? fmt::format("le=\"{}\"", LayerMetrics::kFetchBuckets[i])
                                 : std::string("le=\"+Inf\"");
      page.sample("gravlin_upstream_fetch_duration_seconds_bucket", l.get(), le, cumulative);
    }
    // The sum is kept in microseconds and converted here, so 1500000 becomes 1.5.
    page.sample("gravlin_upstream_fetch_duration_seconds_sum", l.get(), {},
                static_cast<double>(load(l->fetch_micros_)) / 1e6);
    // _count reuses the final cumulative total instead of loading again, so on one page it always
    // equals the +Inf bucket.
    page.sample("gravlin_upstream_fetch_duration_seconds_count", l.get(), {}, cumulative);
  }

  // Only when some source's failures are remembered (source_down_secs).
  const bool sources_tracked = std::ranges::any_of(layers_, [](const auto& l) {
    // -1 marks a source that was never set. The family appears only if some layer has set a
    // source, and even then each unset source is skipped.
    return std::ranges::any_of(l->source_up_, [](const auto& v) { return v.load(kRelaxed) >= 0; });
  });
  if (sources_tracked) {
    page.family("gravlin_upstream_source_up", "gauge",
                "Whether an upstream source answers (0 while it is remembered as down).");
    for (const auto& l : layers_) {
      static constexpr std::array<std::string_view, 2> kRoles = {"primary", "fallback"};
      for (std::size_t i = 0; i < kRoles.size(); ++i) {
        const int up = l->source_up_[i].load(kRelaxed);
        if (up < 0) continue;
        page.sample("gravlin_upstream_source_up", l.get(), fmt::format("source=\"{}\"", kRoles[i]),
                    static_cast<std::uint64_t>(up));
      }
    }
  }

  // Only when some layer refreshes conditionally (conditional_refresh).
  const bool refreshes_shown =
      std::ranges::any_of(layers_, [](const auto& l) { return l->refreshes_shown_.load(kRelaxed); });
  if (refreshes_shown) {
    page.family("gravlin_refreshes_not_modified_total", "counter",
                "Refreshes of expired tiles that the source answered 304 Not Modified.");
    for (const auto& l : layers_) {
      // Layers that never called show_refreshes() are left out of both refresh families.
      if (!l->refreshes_shown_.load(kRelaxed)) continue;
      page.sample("gravlin_refreshes_not_modified_total", l.get(), {}, load(l->not_modified_));
    }
    page.family("gravlin_refresh_saved_bytes_total", "counter",
                "Bytes of the stored copies that refreshes answered 304 did not download again.");
    for (const auto& l : layers_) {
      if (!l->refreshes_shown_.load(kRelaxed)) continue;
      page.sample("gravlin_refresh_saved_bytes_total", l.get(), {}, load(l->saved_bytes_));
    }
  }

  page.family("gravlin_tile_store_failures_total", "counter",
              "Fetched tiles that could not be stored (they were still answered).");
  for (const auto& l : layers_) {
    page.sample("gravlin_tile_store_failures_total", l.get(), {}, load(l->store_failures_));
  }

  page.family("gravlin_eviction_passes_total", "counter", "Eviction passes completed.");
  for (const auto& l : layers_) {
    page.sample("gravlin_eviction_passes_total", l.get(), {}, load(l->passes_));
  }
  page.family("gravlin_evicted_tiles_total", "counter", "Tiles deleted by eviction.");
  for (const auto& l : layers_) {
    page.sample("gravlin_evicted_tiles_total", l.get(), {}, load(l->evicted_tiles_));
  }
  page.family("gravlin_evicted_bytes_total", "counter",
              "Recorded bytes of the tiles deleted by eviction.");
  for (const auto& l : layers_) {
    page.sample("gravlin_evicted_bytes_total", l.get(), {}, load(l->evicted_bytes_));
  }

  page.family("gravlin_cache_recorded_bytes", "gauge",
              "Recorded size of the layer's tiles after the last eviction pass.");
  for (const auto& l : layers_) {
    // Acquire pairs with the release in count_eviction_pass: once a pass is seen, the recorded
    // size stored before it is seen too.
    if (l->passes_.load(std::memory_order_acquire) == 0) continue;
    page.sample("gravlin_cache_recorded_bytes", l.get(), {}, load(l->recorded_bytes_));
  }
  page.family("gravlin_cache_limit_bytes", "gauge", "Size limit of each layer's cache.");
  // The same byte_limit_ is reported for every layer.
  for (const auto& l : layers_) page.sample("gravlin_cache_limit_bytes", l.get(), {}, byte_limit_);

  page.family("gravlin_open_connections", "gauge", "Open connections of the tile listener.");
  // The count covers the whole listener, so it has no layer label.
  page.sample("gravlin_open_connections", nullptr, {}, open_connections_.load(kRelaxed));

  return page.take();
}

}  // namespace gravlin
