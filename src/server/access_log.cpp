/*
 * Formats one access event per answered request. An IPv4 client seen on an IPv6 socket is logged
 * in plain IPv4 form, and each outcome maps to one `served` word. write() fills a fixed array of
 * up to ten fields and keeps their order: method, path, status, bytes, served, stored, refreshed,
 * ms, client, agent.
 */
#include "server/access_log.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

namespace gravlin::access_log {

std::string client_address(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

std::string_view served_word(Outcome outcome, unsigned status) {
  switch (outcome) {
    case Outcome::Hit: return "hit";
    case Outcome::Miss:
    case Outcome::NotFound: return "miss";
    case Outcome::Stale: return "stale";
    case Outcome::Fallback: return "fallback";
    case Outcome::BadRequest:
    case Outcome::InternalError:
    case Outcome::Unavailable: return "error";
    case Outcome::None: break;
  }
  // Reached only for Outcome::None or a value outside the enum, so the status decides: 404 gives
  // "error", 200 gives "none".
  return status >= 400 ? "error" : "none";
}

void write(std::string_view method, std::string_view path, unsigned status,
           std::uint64_t body_bytes, Outcome outcome, std::chrono::steady_clock::duration took,
           bool store_failed, bool not_modified, const Client& client) {
  // Milliseconds with three decimals: a hit takes a small fraction of one.
  std::array<char, 32> ms_buf;
  // Whole microseconds split into milliseconds and a zero-padded remainder: 213 µs prints "0.213",
  // 1500 µs prints "1.500".
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  const auto end =
      fmt::format_to_n(ms_buf.data(), ms_buf.size(), "{}.{:03}", micros / 1000, micros % 1000);
  std::array<log::Field, 10> fields = {
      log::display("method", method.empty() ? std::string_view("-") : method),
      log::text("path", path),
      log::num("status", std::uint64_t{status}),
      log::num("bytes", body_bytes),
      log::display("served", served_word(outcome, status)),
  };
  // n counts the filled slots. The two optional fields go before ms, so the relative order never
  // changes, and ten slots fit every field at once.
  std::size_t n = 5;
  if (store_failed) fields[n++] = log::display("stored", "failed");
  if (not_modified) fields[n++] = log::display("refreshed", "304");
  fields[n++] = log::display("ms", std::string_view(ms_buf.data(), end.size));
  fields[n++] = log::display("client", client.address.empty() ? std::string_view("-") : client.address);
  fields[n++] = client.agent ? log::text("agent", *client.agent) : log::display("agent", "-");
  // Only the first n fields are passed; unused slots are never read.
  log::write(log::Level::Info, log::kAccess, "request", std::span(fields.data(), n));
}

}  // namespace gravlin::access_log
