// Readers of rendered Event Log XML, the one place that knows its shape:
// one named data item, the insertion strings in order, one element's text.
// Rendered text is escaped, so a value can never open or close an element;
// the readers take the first match and never unescape.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrom::events {

// The text between <Data Name='name'> (or, when absent, <Data Name="name">)
// and the next </Data>, exactly as written (no trimming, no unescaping).
// Empty when the opening tag or the closing tag is missing.
std::string ExtractDataValue(std::string_view xml, std::string_view name);

// The contents of each <Data> element of the record, in order (an empty
// <Data/> as an empty text); an element cut off ends the list.
std::vector<std::string_view> DataElements(std::string_view xml);

// The trimmed text of the first <tag ...>...</tag> element; "" when absent,
// empty (<tag/>) or not closed.
std::string_view ElementText(std::string_view xml, std::string_view tag);

}  // namespace kestrom::events
