#include "server.hpp"

namespace gravlin {

boost::asio::awaitable<Result<void>> assemble_and_serve(std::shared_ptr<const Config> config,
                                                        Runtime& runtime) {
  // The HTTP client, shared state, eviction and listener come next.
  (void)config;
  (void)runtime;
  co_return Result<void>{};
}

}  // namespace gravlin
