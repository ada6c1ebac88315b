// The head of a response as Beast's own serializer writes it: the reference
// that reply_head() is checked and measured against.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "server/reply.hpp"

namespace gravlin::test {

// Appends the status line and header fields of `res`, as Beast's serializer
// writes them, to `out`.
inline void append_beast_head(const boost::beast::http::response<boost::beast::http::empty_body>& res,
                              std::string& out) {
  // The serializer writes `res` with its empty body; the loop below drains only the head from it.
  boost::beast::http::response_serializer<boost::beast::http::empty_body> sr{res};
  // Split mode makes the serializer stop once the head is out, so is_header_done() turns true
  // before any body step, and that ends the loop.
  sr.split(true);
  boost::system::error_code ec;
  while (!ec && !sr.is_header_done()) {
    // The visitor copies every buffer onto `out` and consumes exactly the bytes copied, so the
    // next call starts where this one ended; clearing `ec` reports the write as done.
    sr.next(ec, [&](boost::system::error_code& ec, const auto& buffers) {
      ec = {};
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
}

// The head of `reply` as the server wrote it through Beast's field list and
// serializer: the same fields, in the same order, with the same text.
inline std::string beast_reply_head(const Reply& reply, unsigned version, bool keep_alive,
                                    const std::optional<std::string>& allow_origin,
                                    bool cache_status, std::string_view date) {
  namespace http = boost::beast::http;
  // The body only sets content-length. A held tile gives its bytes and the three text kinds give
  // their text; any other reply keeps an empty view.
  std::string_view body;
  if (reply.kind == Reply::Kind::Tile && reply.tile) body = *reply.tile;
  if (reply.kind == Reply::Kind::Text || reply.kind == Reply::Kind::Json ||
      reply.kind == Reply::Kind::Xml) {
    body = reply.text;
  }
  http::response<http::empty_body> res{static_cast<http::status>(reply.status), version};
  res.keep_alive(keep_alive);
  // Fields go in the order the server writes them, date first; each insert names the field both by
  // its enum and by its text.
  res.insert(http::field::date, "date", date);
  switch (reply.kind) {
    case Reply::Kind::Tile:
      res.insert(http::field::content_type, "content-type", "image/png");
      res.insert(http::field::cache_control, "cache-control", "public, max-age=86400");
      break;
    case Reply::Kind::Text:
      res.insert(http::field::content_type, "content-type", "text/plain; charset=utf-8");
      break;
    case Reply::Kind::NotModified:
      res.insert(http::field::cache_control, "cache-control", "public, max-age=86400");
      break;
    case Reply::Kind::MethodNotAllowed: res.insert(http::field::allow, "allow", "GET,HEAD"); break;
    case Reply::Kind::Json:
      res.insert(http::field::content_type, "content-type", "application/json");
      break;
    case Reply::Kind::Xml:
      res.insert(http::field::content_type, "content-type", "application/xml");
      break;
    case Reply::Kind::Empty: break;
  }
  if (!reply.validators.etag.empty()) res.insert(http::field::etag, "etag", reply.validators.etag);
  if (!reply.validators.last_modified.empty()) {
    res.insert(http::field::last_modified, "last-modified", reply.validators.last_modified);
  }
  if (allow_origin) {
    res.insert(http::field::access_control_allow_origin, "access-control-allow-origin",
               *allow_origin);
    // A specific origin makes the head depend on the request's Origin, so caches are told to vary
    // on it; "*" answers every origin alike.
    if (*allow_origin != "*") res.insert(http::field::vary, "vary", "Origin");
  }
  if (cache_status) {
    // Inserted by name alone, having no field enum; left out when cache_status_of() gives an empty
    // string for this reply.
    if (const std::string_view value = cache_status_of(reply); !value.empty()) {
      res.insert("x-cache-status", value);
    }
  }
  // A file reply takes its length from the file, not from `body`: a 2048-byte file gives
  // content-length 2048 though `body` is empty.
  const std::uint64_t length = reply.file ? reply.file->size : body.size();
  // A 304 carries no content-length.
  if (reply.kind != Reply::Kind::NotModified) {
    res.insert(http::field::content_length, "content-length", std::to_string(length));
  }
  std::string out;
  append_beast_head(res, out);
  return out;
}

}  // namespace gravlin::test
