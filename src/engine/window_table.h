// The engine's sliding windows of recent failures, one per (service,
// address), kept compact because an attack from many addresses creates one
// window per address.
//
// A window is keyed by the text "service|address" of the event. For the
// usual case (a known service and an address written in its canonical text)
// the key is stored in binary form in an open-addressing table per address
// family: an IPv4 slot is 16 bytes, an IPv6 slot 28, each holding one
// timestamp inline when it fits in 32 bits (a pool of timestamp lists holds
// the rest); any other key (an address written in a non-canonical way, or
// an unusual number of service names) lives in a plain map keyed by its
// text. All give the same counts as one map from key text to window.
//
// The window width is not stored: the engine passes the width in force on
// every hit, which is what the window would have been set to anyway.
//
// Thread-safety: none; the engine's lock guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/netip.h"

namespace kestrom::engine {

// A 64-bit hash of two words keyed by a per-process secret drawn once from
// the system's random source. The engine's tables hash addresses chosen by
// attackers (anyone who owns a /64 picks 2^64 of them); without a secret
// key they could pick addresses whose slots collide and make every lookup
// walk a long probe run under the engine lock. Only table layout depends
// on the key, never a decision.
uint64_t KeyedHash(uint64_t a, uint64_t b);

// Timestamps (Unix seconds) of recent failures, ascending.
class slidingWindow {
 public:
  slidingWindow() = default;
  ~slidingWindow() { Clear(); }
  slidingWindow(const slidingWindow&) = delete;
  slidingWindow& operator=(const slidingWindow&) = delete;
  slidingWindow(slidingWindow&& other) noexcept { *this = std::move(other); }
  slidingWindow& operator=(slidingWindow&& other) noexcept;

  // Drops timestamps older than t - window (t - window itself stays),
  // inserts t in order (after equal ones) and returns the number kept.
  int64_t hit(int64_t t, int64_t window);
  // Newest timestamp; only meaningful when size() > 0.
  int64_t newest() const;
  size_t size() const { return n_ > 1 ? many_->size() : n_; }
  void Clear();

 private:
  // One timestamp inline; from two on they live in a heap vector.
  union {
    int64_t one_;
    std::vector<int64_t>* many_;
  };
  uint32_t n_ = 0;
};

class WindowTable {
 public:
  WindowTable();
  ~WindowTable();
  WindowTable(const WindowTable&) = delete;
  WindowTable& operator=(const WindowTable&) = delete;

  // Records a failure at t for `service` from `ip_text` (`ip` is its parse)
  // and returns the window count (slidingWindow::hit).
  int64_t Hit(std::string_view service, std::string_view ip_text, const base::IPAddr& ip,
              int64_t t, int64_t window);
  // A hint that Hit() for this key follows soon: starts loading its slot so
  // the memory access overlaps other work. No effect on results.
  void Prefetch(std::string_view service, const base::IPAddr& ip) const;
  // Deletes the window of that key, if any.
  void Erase(std::string_view service, std::string_view ip_text, const base::IPAddr& ip);
  // Deletes every window whose newest failure is older than `cutoff`;
  // returns how many were deleted. Shrinks the table when it is mostly empty.
  size_t DropOlderThan(int64_t cutoff);
  size_t size() const;
  // Number of slots of the binary tables.
  size_t Capacity() const;

 private:
  template <size_t N>
  class binaryTable;

  // The service's index among the interned names, or -1.
  int FindService(std::string_view service) const;
  // The same, adding the name when there is room; -1 when the text key
  // must be used.
  int InternService(std::string_view service);
  static std::string TextKey(std::string_view service, std::string_view ip_text);
  // Whether the address's text is its canonical text (only then does the
  // binary key map one-to-one to the text key).
  static bool Canonical(std::string_view ip_text, const base::IPAddr& ip);

  std::vector<std::string> services_;  // interned service names (index = svc)
  std::unique_ptr<binaryTable<4>> v4_;
  std::unique_ptr<binaryTable<16>> v6_;
  std::unordered_map<std::string, slidingWindow> text_;
};

}  // namespace kestrom::engine
