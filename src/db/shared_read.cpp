#include "db/shared_read.hpp"

#include <atomic>
#include <cstring>
#include <utility>

namespace gravlin::db {

SharedRead::SharedRead(Connection& db, Clock now)
    : db_(db), now_(std::move(now)), header_(wal_index_header(db)) {}

void SharedRead::begin() {
  if (header_ == nullptr) return;
  // Copied before the snapshot is taken: a commit after this copy changes
  // the header, so the next call starts afresh. A copy torn by a commit
  // being published differs too; it never matches an older header.
  Header header;
  std::memcpy(header.data(), const_cast<const unsigned char*>(header_), header.size());
  std::atomic_thread_fence(std::memory_order_acquire);
  const auto now = now_();
  if (reading_) {
    if (header == read_header_ && now - read_since_ < kReadReuse) return;
    end();
  }
  const bool quiet = header == seen_;
  seen_ = header;
  if (!quiet) return;
  if (begin_read(db_)) {
    reading_ = true;
    read_header_ = header;
    read_since_ = now;
  }
}

void SharedRead::end() {
  if (!reading_) return;
  reading_ = false;
  if (db_.transaction_open()) (void)end_read(db_);
}

}  // namespace gravlin::db
