// File channels: the Event Log stand-in used where there is no Event Log.
// Each channel is "<dir>/<Channel>.xml", one rendered record per line,
// appended by whoever plays the system (tests, a developer's script).
// Control files beside it inject the failures a real Event Log shows (see
// event_log.h), so the reader's recovery runs in every build.
#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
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

// What the file channels evaluate of an XPath query: its EventID values,
// its Data[@Name='N']='V' terms (values for one name are alternatives,
// different names must all hold) and a TimeCreated[@SystemTime>='T']
// bound. That covers every query the agent writes; the rest of the
// expression is ignored.
struct QueryFilter {
  std::set<std::string> ids;
  std::map<std::string, std::set<std::string>> data;
  std::string since;  // "YYYY-MM-DDTHH:MM:SS", empty for none
};

// The quoted text starting at `pos` ('...' or "..."), and where it ends.
std::optional<std::string> Quoted(std::string_view s, size_t pos, size_t* end) {
  if (pos >= s.size() || (s[pos] != '\'' && s[pos] != '"')) return std::nullopt;
  size_t close = s.find(s[pos], pos + 1);
  if (close == std::string_view::npos) return std::nullopt;
  *end = close + 1;
  return std::string(s.substr(pos + 1, close - pos - 1));
}

QueryFilter ParseQuery(std::string_view query) {
  QueryFilter f;
  static constexpr std::string_view kKey = "EventID=";
  for (size_t pos = query.find(kKey); pos != std::string_view::npos;
       pos = query.find(kKey, pos + 1)) {
    size_t start = pos + kKey.size();
    size_t end = start;
    while (end < query.size() && query[end] >= '0' && query[end] <= '9') ++end;
    if (end > start) f.ids.insert(std::string(query.substr(start, end - start)));
  }
  static constexpr std::string_view kData = "Data[@Name=";
  for (size_t pos = query.find(kData); pos != std::string_view::npos;
       pos = query.find(kData, pos + 1)) {
    size_t after = 0;
    std::optional<std::string> name = Quoted(query, pos + kData.size(), &after);
    if (!name || after + 2 > query.size() || query.substr(after, 2) != "]=") continue;
    std::optional<std::string> value = Quoted(query, after + 2, &after);
    if (value) f.data[*name].insert(*value);
  }
  static constexpr std::string_view kSince = "@SystemTime>=";
  if (size_t pos = query.find(kSince); pos != std::string_view::npos) {
    size_t after = 0;
    if (std::optional<std::string> t = Quoted(query, pos + kSince.size(), &after)) {
      f.since = t->substr(0, 19);
    }
  }
  return f;
}

// The text of the record's <Element ...>V</Element>, trimmed; "" when the
// element is missing or empty.
std::string ElementText(std::string_view line, std::string_view element) {
  // Built by appending: gcc 12 warns falsely (-Wrestrict) on "<" + string.
  std::string open_tag("<");
  open_tag.append(element);
  size_t open = line.find(open_tag);
  while (open != std::string_view::npos && open + open_tag.size() < line.size() &&
         line[open + open_tag.size()] != '>' && line[open + open_tag.size()] != ' ') {
    open = line.find(open_tag, open + 1);
  }
  if (open == std::string_view::npos) return "";
  size_t gt = line.find('>', open);
  if (gt == std::string_view::npos || line[gt - 1] == '/') return "";
  std::string close_tag("</");
  close_tag.append(element);
  close_tag.push_back('>');
  size_t close = line.find(close_tag, gt);
  if (close == std::string_view::npos) return "";
  return std::string(base::TrimSpace(line.substr(gt + 1, close - gt - 1)));
}

// The value of <Data Name='name'> (either quote style), untrimmed; nullopt
// when the record has no such item.
std::optional<std::string> DataValue(std::string_view line, const std::string& name) {
  for (char q : {'\'', '"'}) {
    const std::string tag = std::string("<Data Name=") + q + name + q + ">";
    size_t pos = line.find(tag);
    if (pos == std::string_view::npos) continue;
    size_t start = pos + tag.size();
    size_t end = line.find("</Data>", start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(start, end - start));
  }
  return std::nullopt;
}

bool Matches(const QueryFilter& f, std::string_view line) {
  if (!f.ids.empty() && f.ids.count(ElementText(line, "EventID")) == 0) return false;
  for (const auto& [name, values] : f.data) {
    std::optional<std::string> v = DataValue(line, name);
    if (!v || values.count(*v) == 0) return false;
  }
  if (!f.since.empty()) {
    static constexpr std::string_view kTime = "SystemTime=";
    size_t pos = line.find(kTime);
    size_t after = 0;
    std::optional<std::string> t =
        pos == std::string_view::npos ? std::nullopt : Quoted(line, pos + kTime.size(), &after);
    if (!t || t->substr(0, 19) < f.since) return false;
  }
  return true;
}

// The record's EventRecordID, or nullopt when it has none.
std::optional<uint64_t> LineRecordID(std::string_view line) {
  std::string text = ElementText(line, "EventRecordID");
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(text);
}

// The size of the file, or -1 when it does not exist.
int64_t FileSize(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return -1;
  return static_cast<int64_t>(f.tellg());
}

// The whole of a small control file, trimmed; empty when it is missing.
std::string ControlText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::string text;
  char buf[256];
  f.read(buf, sizeof buf);  // a control file is one short line
  text.assign(buf, static_cast<size_t>(f.gcount()));
  return std::string(base::TrimSpace(text));
}

// The leading decimal code of a control text; a text without one counts
// as ERROR_INVALID_HANDLE.
uint32_t ControlCode(std::string_view text) {
  uint32_t code = 0;
  size_t i = 0;
  for (; i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i) {
    code = code * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return i == 0 || code == 0 ? kErrorInvalidHandle : code;
}

// Calls fn(line, offset just past it) for each complete line of `path`
// from byte `offset` on, until fn returns false; an unfinished last line
// is left for later.
template <typename F>
void ForEachLine(const std::string& path, int64_t offset, F fn) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return;
  f.seekg(offset);
  std::string line;
  while (std::getline(f, line)) {
    if (f.eof()) break;  // An unfinished last line waits for its line feed.
    offset += static_cast<int64_t>(line.size()) + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!fn(line, offset)) break;
  }
}

// Where a subscription after `record_id` starts reading: just past that
// record, or, when it is gone, past the record whose id is closest to it
// (the later one of two as close); the file's start when no record
// carries an id.
int64_t OffsetAfterRecord(const std::string& path, uint64_t record_id) {
  int64_t best_offset = 0;
  std::optional<uint64_t> best_distance;
  ForEachLine(path, 0, [&](const std::string& line, int64_t end) {
    std::optional<uint64_t> id = LineRecordID(line);
    if (!id) return true;
    uint64_t distance = *id > record_id ? *id - record_id : record_id - *id;
    if (!best_distance || distance <= *best_distance) {
      best_distance = distance;
      best_offset = end;
    }
    return distance != 0;
  });
  return best_offset;
}

class FileSubscription : public EventLogSubscription {
 public:
  FileSubscription(std::string path, std::string fault_path, QueryFilter filter,
                   std::optional<uint64_t> after)
      : path_(std::move(path)), fault_path_(std::move(fault_path)), filter_(std::move(filter)) {
    offset_ = after ? OffsetAfterRecord(path_, *after) : std::max<int64_t>(FileSize(path_), 0);
    fault_seen_ = ControlText(fault_path_);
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
    if (closed_) return EventLogError("EvtNext", "the handle is invalid", kErrorInvalidHandle);
    if (broken_ == 0) {
      // A fault written after this subscription was made breaks it for good.
      const std::string fault = ControlText(fault_path_);
      if (!fault.empty() && fault != fault_seen_) broken_ = ControlCode(fault);
    }
    if (broken_ != 0) return EventLogError("EvtNext", "the subscription is broken", broken_);
    size_t n = 0;
    if (HasNewData()) {
      ForEachLine(path_, offset_, [&](const std::string& line, int64_t end) {
        if (n >= slots.size()) return false;
        offset_ = end;
        if (base::TrimSpace(line).empty() || !Matches(filter_, line)) return true;
        EventRecordHandle h = ++last_handle_;
        records_[h] = line;
        slots[n++] = h;
        return true;
      });
    }
    return n;
  }

  EventRenderResult Render(EventRecordHandle record, std::span<char16_t> buffer) override {
    EventRenderResult r;
    auto it = records_.find(record);
    if (it == records_.end()) {
      r.error_code = kErrorInvalidHandle;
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
  // was cleared or replaced: reading starts again at its beginning.
  bool HasNewData() {
    int64_t size = FileSize(path_);
    if (size < 0) return false;
    if (size < offset_) offset_ = 0;
    return size > offset_;
  }

  const std::string path_;
  const std::string fault_path_;
  const QueryFilter filter_;
  int64_t offset_ = 0;
  std::string fault_seen_;  // the fault text when the subscription was made
  uint32_t broken_ = 0;     // the code every fetch answers once broken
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
    return subscribe(channel, query, std::nullopt);
  }

  base::Result<std::unique_ptr<EventLogSubscription>> SubscribeAfter(
      const std::string& channel, const std::string& query, uint64_t record_id) override {
    return subscribe(channel, query, record_id);
  }

  base::Result<std::vector<std::string>> QueryRecent(const std::string& channel,
                                                     const std::string& query,
                                                     size_t max_records) override {
    if (!ValidChannel(channel)) return base::Errorf("event log: invalid channel %q", channel);
    const QueryFilter filter = ParseQuery(query);
    // Keeps the newest max_records matches while reading forward.
    std::deque<std::string> kept;
    if (max_records > 0) {
      ForEachLine(FileChannelPath(dir_, channel), 0, [&](const std::string& line, int64_t) {
        if (base::TrimSpace(line).empty() || !Matches(filter, line)) return true;
        kept.push_back(line);
        if (kept.size() > max_records) kept.pop_front();
        return true;
      });
    }
    return std::vector<std::string>(kept.rbegin(), kept.rend());
  }

 private:
  base::Result<std::unique_ptr<EventLogSubscription>> subscribe(const std::string& channel,
                                                                const std::string& query,
                                                                std::optional<uint64_t> after) {
    if (!ValidChannel(channel)) return base::Errorf("event log: invalid channel %q", channel);
    const std::string down = ControlText(FileChannelPath(dir_, channel, ".subscribe-fault"));
    if (!down.empty()) {
      return EventLogError("EvtSubscribe " + channel, "the event log is unavailable",
                           ControlCode(down));
    }
    return std::unique_ptr<EventLogSubscription>(
        new FileSubscription(FileChannelPath(dir_, channel), FileChannelPath(dir_, channel, ".fault"),
                             ParseQuery(query), after));
  }

  const std::string dir_;
};

}  // namespace

bool StandInQueryMatches(std::string_view query, std::string_view record) {
  return Matches(ParseQuery(query), record);
}

std::string FileChannelPath(const std::string& dir, const std::string& channel,
                            std::string_view suffix) {
  if (!ValidChannel(channel)) return "";
  return JoinPath(dir, FileChannelName(channel) + std::string(suffix));
}

std::shared_ptr<EventLog> FileEventLog(std::string dir) {
  return std::make_shared<FileEventLogImpl>(std::move(dir));
}

}  // namespace kestrom::platform
