// Request method and target through Router::handle to its Reply, with one
// layer on a real database in a temp dir and a fake upstream, no sockets.
// Properties: every answer is one the server can give for that method, and a
// tile answer carries its bytes.
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "server/app_state.hpp"
#include "check.hpp"
#include "db/db.hpp"
#include "log.hpp"
#include "server/routes.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using gravlin::HttpReply;

// Answers a tile for zooms up to 4 (so the cache stays small however long
// the run), 404 above.
class FakeClient final : public gravlin::HttpClient {
 public:
  asio::awaitable<HttpReply> get(std::string url, std::string) override {
    const auto z = url.find("/z");
    const bool small = z != std::string::npos && url.size() > z + 2 && url[z + 2] >= '0' &&
                       url[z + 2] <= '4' && (url.size() == z + 3 || url[z + 3] == '/');
    if (small) co_return HttpReply{200, std::make_shared<const std::string>("tile"), {}};
    co_return HttpReply{404, nullptr, {}};
  }
};

// A fresh directory, removed with everything in it when the run ends (libFuzzer
// ends a run that found nothing with exit(), which destroys statics; a
// finding's abort leaves it for a look).
class TempDir {
 public:
  TempDir() {
    if (::mkdtemp(path_) == nullptr) std::abort();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const char* path() const { return path_; }

 private:
  char path_[32] = "/tmp/gravlin-router-fuzz-XXXXXX";
};

struct World {
  TempDir temp;  // first, so that it goes last: after the database is closed
  asio::io_context io;
  std::unique_ptr<gravlin::Router> router;

  World() {
    // Requests for unknown layers log a warning each: keep the run quiet.
    gravlin::log::install({.filter = *gravlin::log::Filter::parse("off"), .color = false, .fd = 2});
    const char* dir = temp.path();
    auto config = std::make_shared<gravlin::Config>();
    config->cache_dir = dir;
    config->tile_ttl_days = 30;
    config->user_agent = "fuzz";
    auto conn = gravlin::db::open_db(std::string(dir) + "/osm/meta.db");
    if (!conn) std::abort();
    auto layer = std::make_shared<gravlin::TileStore>(std::move(*conn), std::string(dir) + "/osm", 30 * 86400);
    auto layers = std::make_shared<gravlin::LayerMap>();
    layers->emplace("osm", std::make_shared<const gravlin::Layer>(
                               "osm", layer, gravlin::LayerConfig{"http://up.test/z{z}/{x}/{y}.png", std::nullopt},
                               gravlin::Layer::Options{.fetch = {std::make_shared<FakeClient>(), config->user_agent,
                                                                 gravlin::Backoff{std::chrono::milliseconds(0)}}}));
    router = std::make_unique<gravlin::Router>(gravlin::AppState{layers, config});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size < 1) return 0;
  static constexpr http::verb kMethods[] = {http::verb::get, http::verb::head, http::verb::post,
                                            http::verb::options};
  const http::verb method = kMethods[data[0] % 4];
  const std::string target(reinterpret_cast<const char*>(data + 1), size - 1);

  std::optional<gravlin::Reply> reply;
  asio::co_spawn(world.io, world.router->handle(method, target),
                 [&](std::exception_ptr e, gravlin::Reply r) {
                   if (e) std::abort();  // handlers answer, they do not throw
                   reply.emplace(std::move(r));
                 });
  world.io.restart();
  world.io.run();
  FUZZ_CHECK(reply.has_value());
  const unsigned s = reply->status;
  FUZZ_CHECK(s == 200 || s == 400 || s == 404 || s == 405 || s == 500 || s == 503);
  const bool get_or_head = method == http::verb::get || method == http::verb::head;
  FUZZ_CHECK((s == 405) == (!get_or_head && reply->kind == gravlin::Reply::Kind::MethodNotAllowed));
  if (reply->kind == gravlin::Reply::Kind::Tile) {
    FUZZ_CHECK(s == 200);
    FUZZ_CHECK(reply->file.has_value() || reply->tile != nullptr);
  }
  if (reply->kind == gravlin::Reply::Kind::Text) FUZZ_CHECK(s == 400);
  return 0;
}
