#include "db/coverage.hpp"

namespace gravlin::db {

const std::string_view kCoverageColumnSql =
    "SELECT x, y, fetched_at FROM tiles\n"
    "         WHERE z = ?1 AND x = ?2 AND y BETWEEN ?3 AND ?4";

const std::string_view kCoverageColumnsSql =
    "SELECT x, y, fetched_at FROM tiles\n"
    "         WHERE z = ?1 AND x BETWEEN ?2 AND ?3 AND y BETWEEN ?4 AND ?5";

namespace {

// Steps `stmt` to its end, handing each row to `row`.
Result<void> each_row(Statement& stmt, const std::function<void(const CoverageRow&)>& row) {
  for (;;) {
    auto more = stmt.step();
    if (!more) return pass_error(more);
    if (!*more) return {};
    auto x = stmt.column_int64(0);
    if (!x) return pass_error(x);
    auto y = stmt.column_int64(1);
    if (!y) return pass_error(y);
    auto fetched_at = stmt.column_int64(2);
    if (!fetched_at) return pass_error(fetched_at);
    row({static_cast<std::uint32_t>(*x), static_cast<std::uint32_t>(*y), *fetched_at});
  }
}

Result<void> read_block(Connection& db, const TileBlock& b,
                        const std::function<void(const CoverageRow&)>& row) {
  const std::uint64_t columns = std::uint64_t{b.max_x} - b.min_x + 1;
  if (columns > kCoverageColumnSearches) {
    auto stmt = db.prepare(kCoverageColumnsSql);
    if (!stmt) return pass_error(stmt);
    if (auto ok = stmt->bind({b.z, b.min_x, b.max_x, b.min_y, b.max_y}); !ok) return ok;
    return each_row(*stmt, row);
  }
  auto stmt = db.prepare(kCoverageColumnSql);
  if (!stmt) return pass_error(stmt);
  for (std::uint64_t x = b.min_x; x <= b.max_x; ++x) {
    stmt->reset();
    if (auto ok = stmt->bind({b.z, static_cast<std::int64_t>(x), b.min_y, b.max_y}); !ok) return ok;
    if (auto ok = each_row(*stmt, row); !ok) return ok;
  }
  return {};
}

}  // namespace

Result<void> read_coverage(Connection& db, const TileBlock& block,
                           const std::function<void(const CoverageRow&)>& row) {
  if (auto begun = db.execute("BEGIN", {}); !begun) return begun;
  auto read = read_block(db, block, row);
  // A read transaction has nothing to keep: COMMIT only ends it.
  auto ended = db.execute(read ? "COMMIT" : "ROLLBACK", {});
  if (!read) return read;
  return ended;
}

}  // namespace gravlin::db
