// Parsers of rendered Event Log records: a failed Remote Desktop or network
// logon (Security 4625), a failed Remote Desktop logon as the RDP stack
// reports it (RdpCoreTS Operational 140, the only record that names the
// client when Network Level Authentication leaves the 4625 without an
// address) and a failed SQL Server login (Application 18456).
//
// An accepted record carries exactly one address, in canonical text
// (strictly parsed, IPv6 in RFC 5952 form, IPv4-mapped IPv6 as IPv4), and
// that address is public and routable. Everything else - "-", "any",
// "localsubnet", ranges, lists, zones, stray quotes - is no event: the
// address later ends up on a firewall command line.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "events_core/event.h"

namespace kestrom::events {

// Turns a record's XML and the moment it was read (Unix seconds) into an
// Event, or nullopt to drop the record.
using eventParser = std::function<std::optional<Event>(std::string_view xml, int64_t ts)>;

// LogonType exactly "3" or "10", and an IpAddress that is one public
// routable address: Event {address, "rdp", 3 or 10, ts}.
std::optional<Event> ParseRDP4625(std::string_view xml, int64_t ts);

// The provider that writes event 140 to the RdpCoreTS Operational channel.
inline constexpr char kRDPCoreProvider[] = "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS";

// An event 140 ("a connection from the client computer with an IP address
// of ... failed because the user name or password is not correct") of the
// RdpCoreTS provider whose IPString is one public routable address:
// Event {address, "rdp", 3, ts} (NLA checks the credentials as a network
// logon, the type its 4625 carries). Every other event id of that channel
// (131 connection accepted, 139, 261 listener events, ...) is no failure
// and gives nothing, whatever the query let through.
std::optional<Event> ParseRDP140(std::string_view xml, int64_t ts);

// The text of the record's <EventID> element (attributes such as
// Qualifiers allowed), trimmed; "" when there is none.
std::string RecordEventID(std::string_view xml);

// The text of the record's <EventRecordID> element, trimmed; "" when there
// is none.
std::string RecordID(std::string_view xml);

// When the record was written: the SystemTime attribute of its
// <TimeCreated> element ("2026-12-15T20:01:54.1234567Z", either quote
// style), as the raw attribute text and as Unix milliseconds. Empty text
// and 0 when the element is missing or the time is not of that form (UTC,
// "Z", fraction optional, years 1970 to 9999).
struct RecordTime {
  std::string text;
  int64_t unix_ms = 0;
};
RecordTime RecordTimeCreated(std::string_view xml);

// The client address of an 18456 record, read only from the last <Data>
// element that holds a "[CLIENT:" marker (SQL Server's own insert comes
// after the user name and the reason, and a user name may read
// "[CLIENT: ...]" too): the text after the marker up to the next "]",
// trimmed; empty when there is none, it is blank, or it is SQL Server's
// local-machine marker ("<local machine>", raw or XML-escaped). Otherwise
// NormalizeIP of it.
std::string ExtractMSSQLClientIP(std::string_view xml);

// The record's provider is SQL Server: "MSSQLSERVER" (the default
// instance) or "MSSQL$<instance>", compared without regard to case.
bool IsMSSQLProvider(std::string_view xml);

// A record of SQL Server's provider whose client address is one public
// routable address: Event {address, "mssql", 0, ts}.
std::optional<Event> ParseMSSQL18456(std::string_view xml, int64_t ts);

// The canonical text of `text` when it is exactly one public routable
// address; "" otherwise.
std::string CanonicalRoutableIP(std::string_view text);

}  // namespace kestrom::events
