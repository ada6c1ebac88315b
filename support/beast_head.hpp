// The head of a response as Beast's own serializer writes it: the reference
// that serialize_head() is checked and measured against.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include <string>

namespace gravlin::test {

// Appends the status line and header fields of `res`, as Beast's serializer
// writes them, to `out`.
inline void append_beast_head(const boost::beast::http::response<boost::beast::http::empty_body>& res,
                              std::string& out) {
  boost::beast::http::response_serializer<boost::beast::http::empty_body> sr{res};
  sr.split(true);
  boost::system::error_code ec;
  while (!ec && !sr.is_header_done()) {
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

}  // namespace gravlin::test
