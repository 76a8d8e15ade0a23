// An in-memory pipe connection for tests and fuzzing: reads come from a
// scripted list of chunks (each Read returns at most one chunk, so a test
// controls how a message is split), writes are collected, and the peer's
// tier is fixed.
//
// Thread-safety: one thread at a time, like a real connection.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/pipe/pipe.h"

namespace kestrom::testing {

class MemoryConn : public platform::PipeConn {
 public:
  explicit MemoryConn(std::vector<std::string> chunks = {},
                      platform::CallerTier tier = platform::CallerTier::kElevated)
      : chunks_(chunks.begin(), chunks.end()), tier_(tier) {}

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    if (ctx.Done()) return ctx.Err();
    ++reads_;
    if (chunks_.empty()) return size_t{0};
    std::string& front = chunks_.front();
    size_t take = std::min(n, front.size());
    std::memcpy(buf, front.data(), take);
    front.erase(0, take);
    bytes_read_ += take;
    if (front.empty()) chunks_.pop_front();
    return take;
  }

  base::Error Write(const base::Context& ctx, std::string_view data) override {
    if (ctx.Done()) return ctx.Err();
    if (fail_writes_) return base::Error::New("write failed");
    written_.append(data);
    ++writes_;
    return {};
  }

  base::Result<platform::CallerTier> PeerTier() override { return tier_; }

  void AddChunk(std::string chunk) { chunks_.push_back(std::move(chunk)); }
  void FailWrites() { fail_writes_ = true; }

  const std::string& written() const { return written_; }
  int writes() const { return writes_; }
  int reads() const { return reads_; }
  size_t bytes_read() const { return bytes_read_; }

 private:
  std::deque<std::string> chunks_;
  platform::CallerTier tier_;
  std::string written_;
  int writes_ = 0;
  int reads_ = 0;
  size_t bytes_read_ = 0;
  bool fail_writes_ = false;
};

}  // namespace kestrom::testing
