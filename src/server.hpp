// The HTTP side of start-up: builds the shared client and state, starts
// eviction, binds `bind_addr` and serves HTTP/1.1 until the process ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "config.hpp"
#include "error.hpp"
#include "runtime.hpp"

namespace gravlin {

// Runs on the main thread's io_context; connections are served on the
// runtime's workers. Returns only on a start-up error (or if serving ends).
boost::asio::awaitable<Result<void>> assemble_and_serve(std::shared_ptr<const Config> config,
                                                        Runtime& runtime);

}  // namespace gravlin
