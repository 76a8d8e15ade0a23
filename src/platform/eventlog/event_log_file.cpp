// File channels: the Event Log stand-in used where there is no Event Log.
// Each channel is "<dir>/<Channel>.xml", one rendered record per line,
// appended by whoever plays the system (tests, a developer's script).
#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/util.h"
#include "platform/eventlog/event_log.h"
#include "platform/files/paths.h"

namespace kestrom::platform {

namespace {

// How often a waiting reader looks at the file again.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// The EventID values named in an XPath query ("EventID=4625"); empty when
// it names none.
std::set<std::string> QueryEventIDs(std::string_view query) {
  std::set<std::string> ids;
  static constexpr std::string_view kKey = "EventID=";
  for (size_t pos = query.find(kKey); pos != std::string_view::npos;
       pos = query.find(kKey, pos + 1)) {
    size_t start = pos + kKey.size();
    size_t end = start;
    while (end < query.size() && query[end] >= '0' && query[end] <= '9') ++end;
    if (end > start) ids.insert(std::string(query.substr(start, end - start)));
  }
  return ids;
}

// The text of the record's <EventID ...>N</EventID> element.
std::string LineEventID(std::string_view line) {
  size_t open = line.find("<EventID");
  if (open == std::string_view::npos) return "";
  size_t gt = line.find('>', open);
  if (gt == std::string_view::npos) return "";
  size_t close = line.find("</EventID>", gt);
  if (close == std::string_view::npos) return "";
  return std::string(base::TrimSpace(line.substr(gt + 1, close - gt - 1)));
}

// The size of the file, or -1 when it does not exist.
int64_t FileSize(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return -1;
  return static_cast<int64_t>(f.tellg());
}

class FileSubscription : public EventLogSubscription {
 public:
  FileSubscription(std::string path, std::set<std::string> ids)
      : path_(std::move(path)), ids_(std::move(ids)) {
    offset_ = std::max<int64_t>(FileSize(path_), 0);
  }

  EventWaitResult Wait(int timeout_ms) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (HasNewData()) return EventWaitResult::kSignaled;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return EventWaitResult::kTimeout;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          kPollInterval, deadline - now));
    }
  }

  base::Result<size_t> Next(std::span<EventRecordHandle> slots, int /*timeout_ms*/) override {
    if (closed_) return base::Error::New("event log: subscription closed");
    size_t n = 0;
    if (HasNewData()) {
      std::ifstream f(path_, std::ios::binary);
      if (!f) return size_t{0};
      f.seekg(offset_);
      std::string line;
      while (n < slots.size() && std::getline(f, line)) {
        if (f.eof()) break;  // An unfinished last line waits for its line feed.
        offset_ += static_cast<int64_t>(line.size()) + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (base::TrimSpace(line).empty()) continue;
        if (!ids_.empty() && ids_.count(LineEventID(line)) == 0) continue;
        EventRecordHandle h = ++last_handle_;
        records_[h] = std::move(line);
        slots[n++] = h;
      }
    }
    return n;
  }

  EventRenderResult Render(EventRecordHandle record, std::span<char16_t> buffer) override {
    EventRenderResult r;
    auto it = records_.find(record);
    if (it == records_.end()) {
      r.error_code = 6;  // ERROR_INVALID_HANDLE
      r.error = base::Error::New("event log: render: invalid handle");
      return r;
    }
    std::u16string text = Utf8ToUtf16(it->second);
    text.push_back(u'\0');
    r.bytes_used = static_cast<uint32_t>(text.size() * 2);
    if (text.size() > buffer.size()) {
      r.error_code = kErrorInsufficientBuffer;
      r.error = base::Error::New("event log: render: the data area passed is too small");
      return r;
    }
    std::copy(text.begin(), text.end(), buffer.begin());
    r.ok = true;
    return r;
  }

  void CloseRecord(EventRecordHandle record) override { records_.erase(record); }

  void Close() override {
    closed_ = true;
    records_.clear();
  }

 private:
  // True when the file holds bytes beyond what was read. A file that shrank
  // was replaced: reading starts again at its beginning.
  bool HasNewData() {
    int64_t size = FileSize(path_);
    if (size < 0) return false;
    if (size < offset_) offset_ = 0;
    return size > offset_;
  }

  const std::string path_;
  const std::set<std::string> ids_;
  int64_t offset_ = 0;
  bool closed_ = false;
  EventRecordHandle last_handle_ = 0;
  std::map<EventRecordHandle, std::string> records_;
};

bool ValidChannel(const std::string& channel) {
  return !channel.empty() && channel.find_first_of("\\:%") == std::string::npos &&
         channel.find("..") == std::string::npos && channel.front() != '/' &&
         channel.back() != '/' && channel.find("//") == std::string::npos;
}

// Channels such as "Microsoft-Windows-X/Operational" are kept in one file
// each, named as Windows names their .evtx files: "/" written as "%4".
std::string FileChannelName(const std::string& channel) {
  std::string out;
  for (char c : channel) {
    if (c == '/') {
      out += "%4";
    } else {
      out += c;
    }
  }
  return out;
}

class FileEventLogImpl : public EventLog {
 public:
  explicit FileEventLogImpl(std::string dir) : dir_(std::move(dir)) {}

  base::Result<std::unique_ptr<EventLogSubscription>> Subscribe(
      const std::string& channel, const std::string& query) override {
    if (!ValidChannel(channel)) return base::Errorf("event log: invalid channel %q", channel);
    return std::unique_ptr<EventLogSubscription>(
        new FileSubscription(JoinPath(dir_, FileChannelName(channel) + ".xml"),
                             QueryEventIDs(query)));
  }

  base::Result<std::vector<std::string>> QueryRecent(const std::string& channel,
                                                     const std::string& query,
                                                     size_t max_records) override {
    if (!ValidChannel(channel)) return base::Errorf("event log: invalid channel %q", channel);
    std::ifstream f(JoinPath(dir_, FileChannelName(channel) + ".xml"), std::ios::binary);
    if (!f) return std::vector<std::string>{};  // no file: no records yet
    const std::set<std::string> ids = QueryEventIDs(query);
    // Keeps the newest max_records matches while reading forward.
    std::deque<std::string> kept;
    std::string line;
    while (max_records > 0 && std::getline(f, line)) {
      if (f.eof()) break;  // an unfinished last line is no record yet
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (base::TrimSpace(line).empty()) continue;
      if (!ids.empty() && ids.count(LineEventID(line)) == 0) continue;
      kept.push_back(std::move(line));
      if (kept.size() > max_records) kept.pop_front();
    }
    return std::vector<std::string>(kept.rbegin(), kept.rend());
  }

 private:
  const std::string dir_;
};

}  // namespace

std::shared_ptr<EventLog> FileEventLog(std::string dir) {
  return std::make_shared<FileEventLogImpl>(std::move(dir));
}

}  // namespace kestrom::platform
