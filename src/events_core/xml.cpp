#include "events_core/xml.h"

#include "base/util.h"

namespace kestrom::events {

std::string ExtractDataValue(std::string_view xml, std::string_view name) {
  auto find_open = [&](char quote) -> size_t {
    std::string tag = "<Data Name=";
    tag += quote;
    tag += name;
    tag += quote;
    tag += '>';
    size_t at = xml.find(tag);
    return at == std::string_view::npos ? at : at + tag.size();
  };
  size_t start = find_open('\'');
  if (start == std::string_view::npos) start = find_open('"');
  if (start == std::string_view::npos) return "";
  size_t end = xml.find("</Data>", start);
  if (end == std::string_view::npos) return "";
  return std::string(xml.substr(start, end - start));
}

std::vector<std::string_view> DataElements(std::string_view xml) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t open = xml.find("<Data", pos);
    if (open == std::string_view::npos) break;
    size_t after = open + 5;
    if (after >= xml.size()) break;
    if (xml[after] != '>' && xml[after] != ' ') {  // another element, e.g. <DataItem>
      pos = after;
      continue;
    }
    size_t tag_end = xml.find('>', after);
    if (tag_end == std::string_view::npos) break;
    if (xml[tag_end - 1] == '/') {  // <Data/>: empty
      out.emplace_back();
      pos = tag_end + 1;
      continue;
    }
    size_t close = xml.find("</Data>", tag_end + 1);
    if (close == std::string_view::npos) break;
    out.push_back(xml.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 7;
  }
  return out;
}

std::string_view ElementText(std::string_view xml, std::string_view tag) {
  size_t pos = 0;
  for (;;) {
    size_t at = xml.find('<', pos);
    if (at == std::string_view::npos) return {};
    pos = at + 1;
    if (xml.substr(pos, tag.size()) != tag) continue;
    size_t after = pos + tag.size();
    if (after >= xml.size() || (xml[after] != '>' && xml[after] != ' ')) continue;
    size_t gt = xml.find('>', after);
    if (gt == std::string_view::npos || xml[gt - 1] == '/') return {};
    // The closing tag: "</", the name, ">".
    for (size_t end = xml.find("</", gt + 1); end != std::string_view::npos;
         end = xml.find("</", end + 2)) {
      std::string_view rest = xml.substr(end + 2);
      if (rest.substr(0, tag.size()) == tag && rest.size() > tag.size() && rest[tag.size()] == '>') {
        return base::TrimSpace(xml.substr(gt + 1, end - gt - 1));
      }
    }
    return {};
  }
}

}  // namespace kestrom::events
